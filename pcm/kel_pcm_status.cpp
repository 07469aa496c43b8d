// The stream status query: what a handle's stream and its devices are
// doing, read under the registry's short lock and from the devices' live
// figures, which need no lock; and the last figures of released handles.
#include <errno.h>
#include <string.h>

#include "alsa/kel_alsa_probe.h"
#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "pcm/kel_pcm_internal.h"

namespace {

// Released handles remembered, oldest forgotten first.
constexpr int kReleasedRecords = 64;

struct KelReleasedRecord {
  const KelPCM *pcm;
  KelPCMStreamStatus status;
};

KelReleasedRecord released[kReleasedRecords];
int nextReleased = 0;

int32_t KelDeviceStateOf(int32_t probed) {
  switch (probed) {
    case kKelALSARunning:
      return KELPCM_DEVICE_RUNNING;
    case kKelALSAFailed:
      return KELPCM_DEVICE_FAILED;
    case kKelALSAClosed:
      return KELPCM_DEVICE_CLOSED;
    default:
      return KELPCM_DEVICE_OPENING;
  }
}

}  // namespace

void KelPCMFillDirectionNoLock(const KelPCM *s, int direction, void *hctx, int openError,
                               KelPCMDirectionStatus *out) {
  const KelPCMFormat *b = direction == KELPCM_CAPTURE ? &s->capture : &s->playback;
  out->ringBytes = KelPCMLoadInt(&b->dataSize);
  out->ringCapacity = b->ringSize;
  out->correctionPpm = KelPCMGridCorrectionPpm(s, direction);
  if (openError != 0) {
    out->device = KELPCM_DEVICE_FAILED;
    out->error = openError;
    return;
  }
  if (hctx == nullptr) {
    out->device = KELPCM_DEVICE_OPENING;  // its open has not returned yet
    return;
  }
  KelALSAProbe probe;
  KelPCMALSAProbe(hctx, &probe);
  out->device = KelDeviceStateOf(probe.state);
  out->error = probe.error;
  out->xruns = probe.xruns;
  out->deviceRingBytes = probe.ringBytes;
  out->deviceRingCapacity = probe.ringCapacity;
  out->cardFrames = probe.cardFrames;
}

void KelRememberReleasedNoLock(const KelPCM *s, const KelPCMStreamStatus &last) {
  KelForgetReleasedNoLock(s);
  released[nextReleased] = KelReleasedRecord{s, last};
  nextReleased = (nextReleased + 1) % kReleasedRecords;
}

void KelForgetReleasedNoLock(const KelPCM *s) {
  for (KelReleasedRecord &r : released) {
    if (r.pcm == s) r.pcm = nullptr;
  }
}

bool KelFindReleasedNoLock(const KelPCM *s, KelPCMStreamStatus *out) {
  for (const KelReleasedRecord &r : released) {
    if (r.pcm != nullptr && r.pcm == s) {
      *out = r.status;
      return true;
    }
  }
  return false;
}

int KelPCMGetStatus(const KelPCM *pcm, KelPCMStreamStatus *out) {
  if (out == nullptr) return -EINVAL;
  memset(out, 0, sizeof(*out));
  if (pcm == nullptr) return 0;
  if (!KelRegistryStatus(pcm, out)) {
    memset(out, 0, sizeof(*out));
    out->state = KELPCM_STREAM_UNKNOWN;
  }
  return 0;
}

int KelPCMGetCardStatus(const char *cardname, int direction, KelPCMStreamStatus *out) {
  if (cardname == nullptr || out == nullptr) return -EINVAL;
  if (direction != KELPCM_PLAYBACK && direction != KELPCM_CAPTURE) return -EINVAL;
  memset(out, 0, sizeof(*out));
  const KelPCM *s = KelRegistryCardStream(cardname, direction);
  if (s == nullptr) return -ENOENT;
  return KelPCMGetStatus(s, out);
}
