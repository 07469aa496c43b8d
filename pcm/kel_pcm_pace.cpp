// The capture side of a loop across two cards, paced to the grid: a
// follower on the capture device ring, a few frames held back between
// steps, and a fractional resampler.
#include "pcm/kel_pcm_pace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "convert/kel_drift_resampler.h"

namespace {
// Frames held back between steps, so that the resampler always has the
// frames its next chunk needs whatever its fractional position.
constexpr uint32_t kHeldFrames = 8;
}  // namespace

struct KelPCMCapturePace {
  KelPCMClockFollower follower;
  KelDriftResampler *resampler = nullptr;
  uint32_t chunkFrames = 0;
  uint32_t frameBytes = 0;
  uint32_t channels = 0;
  std::vector<int16_t> held;  // frames read and not yet resampled, then room for one read
  uint32_t heldFrames = 0;
  double ppm = 0;
};

bool KelPCMLoopsAcrossCards(const KelPCM *s) {
  constexpr int kLoop = KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP;
  if (s == nullptr || (s->playMode & kLoop) != kLoop) return false;
  return strncmp(s->capture.cardname, s->playback.cardname, sizeof(s->capture.cardname)) != 0;
}

KelPCMCapturePace *KelPCMCapturePaceNew(const KelPCMFormat *capture) {
  if (capture == nullptr || capture->frames <= 0 || capture->channels <= 0 || capture->buffer == nullptr ||
      capture->bufferSize != capture->frames * capture->channels * static_cast<int32_t>(sizeof(int16_t))) {
    return nullptr;
  }
  KelPCMCapturePace *pace = new (std::nothrow) KelPCMCapturePace();
  if (pace == nullptr) return nullptr;
  pace->chunkFrames = static_cast<uint32_t>(capture->frames);
  pace->channels = static_cast<uint32_t>(capture->channels);
  pace->frameBytes = pace->channels * sizeof(int16_t);
  pace->resampler = KelDriftResamplerNew(capture->channels, capture->sampleRate);
  // Two chunks: what is held back, and one read of a chunk and a little more.
  const size_t samples = 2 * (static_cast<size_t>(pace->chunkFrames) + kHeldFrames) * pace->channels;
  pace->held.assign(samples, 0);  // allocated here, once: the steps allocate nothing
  if (pace->resampler == nullptr) KelPCMCapturePaceFree(&pace);
  return pace;
}

void KelPCMCapturePaceFree(KelPCMCapturePace **pace) {
  if (pace == nullptr || *pace == nullptr) return;
  KelDriftResamplerFree(&(*pace)->resampler);
  delete *pace;
  *pace = nullptr;
}

// The frames to read: a chunk at the ratio, and whatever brings the frames
// held back to their mark again.
static uint32_t FramesToRead(const KelPCMCapturePace *pace) {
  const double wanted = pace->chunkFrames * (1 + pace->ppm * 1e-6) + kHeldFrames - pace->heldFrames;
  const uint32_t room = static_cast<uint32_t>(pace->held.size() / pace->channels) - pace->heldFrames;
  return static_cast<uint32_t>(std::clamp(std::lround(wanted), 0L, static_cast<long>(room)));
}

int KelPCMCapturePaceRead(KelPCMCapturePace *pace, KelPCMFormat *capture) {
  const uint32_t frames = FramesToRead(pace);
  int16_t *tail = pace->held.data() + static_cast<size_t>(pace->heldFrames) * pace->channels;
  const int ret = capture->devOps.read(capture->hctx, tail, static_cast<int>(frames * pace->frameBytes),
                                       static_cast<int>(pace->frameBytes));
  if (ret == -EAGAIN) return ret;  // nothing came: what is held waits for the next step
  pace->heldFrames += frames;
  uint32_t consumed = pace->heldFrames;
  uint32_t produced = pace->chunkFrames;
  auto *out = reinterpret_cast<int16_t *>(capture->buffer);
  if (KelDriftResamplerProcess(pace->resampler, pace->held.data(), &consumed, out, &produced) != 0) {
    consumed = 0;
    produced = 0;
  }
  // A chunk the resampler could not fill is made whole with silence.
  if (produced < pace->chunkFrames) {
    memset(out + static_cast<size_t>(produced) * pace->channels, 0,
           static_cast<size_t>(pace->chunkFrames - produced) * pace->frameBytes);
  }
  pace->heldFrames -= consumed;
  memmove(pace->held.data(), pace->held.data() + static_cast<size_t>(consumed) * pace->channels,
          static_cast<size_t>(pace->heldFrames) * pace->frameBytes);
  return ret;
}

double KelPCMCapturePaceFollow(KelPCMCapturePace *pace, const KelPCMClockSample &sample) {
  pace->ppm = pace->follower.Step(sample);
  KelDriftResamplerSetPpm(pace->resampler, pace->ppm);
  return pace->ppm;
}

void KelPCMCapturePaceReanchored(KelPCMCapturePace *pace) { pace->follower.Reanchored(); }
