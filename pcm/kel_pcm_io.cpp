// Blocking writes, reads and the drain: they wait on the rings' own
// progress, and a stream's pause or release wakes them at once.
#include "kel_pcm_io.h"

#include <errno.h>
#include <string.h>

#include "kel_pcm_status.h"
#include "kel_time.h"
#include "pcm/kel_pcm_record.h"
#include "pcm/kel_pcm_registry.h"
#include "pcm/kel_pcm_ring.h"

namespace {

// 0: no limit.
uint64_t DeadlineOf(int timeoutMs) {
  if (timeoutMs < 0) return 0;
  return KelUpTicksUs() + static_cast<uint64_t>(timeoutMs) * 1000 + (timeoutMs == 0 ? 1 : 0);
}

int Unmoved(bool open, int timeoutMs) {
  if (!open) return -ENODEV;
  return timeoutMs == 0 ? -EAGAIN : -ETIMEDOUT;
}

// Moves `bytes` through `some` (which reports whether the rings are still
// open), waiting for the ring between tries; the bytes moved, or the code
// of why none were.
template <typename Some>
int MoveWaiting(KelPCM *pcm, int bytes, int timeoutMs, Some some) {
  if (!KelEnterPCMRing(pcm)) return -ENODEV;
  const uint64_t deadline = DeadlineOf(timeoutMs);
  int moved = 0;
  bool open = true;
  KelPCMWaitRings(
      [&] {
        moved += some(moved, &open);
        return moved == bytes || !open;
      },
      deadline);
  KelLeavePCMRing(pcm);
  return moved > 0 ? moved : Unmoved(open, timeoutMs);
}

int CaptureFrameBytes(const KelPCM *pcm) {
  const KelPCMFormat &b = pcm->capture;
  return b.reSampleRate != 0 ? b.reFramePerBytes : b.framePerBytes;
}

}  // namespace

int KelPCMWrite(KelPCM *pcm, const void *buf, int bytes, int timeoutMs) {
  if (buf == nullptr || bytes < 0) return -EINVAL;
  const uint8_t *src = static_cast<const uint8_t *>(buf);
  return MoveWaiting(pcm, bytes, timeoutMs, [&](int done, bool *open) {
    return KelPCMRingWriteSome(pcm, src + done, bytes - done, open);
  });
}

int KelPCMRead(KelPCM *pcm, void *buf, int bytes, int timeoutMs) {
  if (buf == nullptr || bytes < 0) return -EINVAL;
  uint8_t *dst = static_cast<uint8_t *>(buf);
  return MoveWaiting(pcm, bytes, timeoutMs, [&](int done, bool *open) {
    const int frameBytes = CaptureFrameBytes(pcm);
    if (frameBytes <= 0) {
      *open = false;  // no capture direction
      return 0;
    }
    // A request of whole frames is served whole; the rest of a frame never.
    const int want = (bytes - done) - (bytes - done) % frameBytes;
    if (want == 0) return 0;
    return KelPCMRingReadSome(pcm, dst + done, want, frameBytes, open);
  });
}

// The playback ring holds no whole chunk any more: the pump has taken what
// it could; the pause plays the rest.
static bool PlayedOut(KelPCM *pcm) {
  if (!(pcm->playMode & KELPCM_PLAYBACK)) return true;
  const int held = KelPCMRingHeld(pcm, KELPCM_PLAYBACK);
  return held < 0 || held < pcm->playback.bufferSize;
}

int KelPCMDrain(KelPCM *pcm, int timeoutMs) {
  if (!KelPinPCM(pcm)) return -ENODEV;
  const uint64_t deadline = DeadlineOf(timeoutMs);
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  KelPCMGetStatus(pcm, &st);
  const bool refused = st.state == KELPCM_STREAM_REFUSED;
  int ret = 0;
  if (!KelPCMWaitRings([&] { return PlayedOut(pcm); }, deadline)) ret = -ETIMEDOUT;
  if (ret == 0) {
    KelPCMConfig pause;
    memset(&pause, 0, sizeof(pause));
    pause.privatebuffer = pcm;
    KelPCMSendMsg(&pause, KEL_THREAD_PAUSE);
    KelPCMRecord *r = KelRecordOf(pcm);
    if (!KelPCMWaitRings([&] { return r->releaseDone.load(); }, deadline)) ret = -ETIMEDOUT;
  }
  KelLeavePCMRing(pcm);
  return ret == 0 && refused ? -EBUSY : ret;
}
