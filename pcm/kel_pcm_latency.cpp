// Streams of a latency the application chose: what the stream itself scales
// (the wait before its playback card opens, the pre-fill of its rings); the
// device scales its card buffer and cushions at its open.
#include "kel_pcm_latency.h"

#include <errno.h>

#include <algorithm>

#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_record.h"

namespace {
constexpr int kDefaultLatencyMs = KELPCM_LATENCY_MAX_MS;
// Below this the playback card opens at once: the wait would be a large
// part of the latency asked for.
constexpr int kStartWaitFromMs = 100;
}  // namespace

// A ring-fed stream's pre-fill in proportion: 4 chunks at the default, at
// least one so that an application that puts chunk by chunk is not caught
// short by its first step.
static int32_t KelPrefillChunksFor(int latencyMs) {
  return std::clamp(kPrefillChunks * latencyMs / kDefaultLatencyMs, 1, kPrefillChunks);
}

void KelPCMApplyLatency(KelPCM *s, int latencyMs) {
  KelRecordOf(s)->latencyMs = latencyMs;
  s->startLatencyMs = latencyMs >= kStartWaitFromMs ? kDefaultStartLatencyMs * latencyMs / kDefaultLatencyMs : 0;
  for (KelPCMFormat *b : {&s->playback, &s->capture}) b->startThreshold = KelPrefillChunksFor(latencyMs) * b->bufferSize;
}

KelPCM *KelPCMPlayWithLatency(const KelPCMConfig *cfg, int latencyMs) {
  if (latencyMs < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Out of range, the nearest latency the library keeps: asking for less
  // than 20 ms gives 20, more than 150 gives the default's 150.
  const int ms = latencyMs == 0 ? 0 : std::clamp(latencyMs, KELPCM_LATENCY_MIN_MS, KELPCM_LATENCY_MAX_MS);
  return KelPCMRequestPlay(cfg, ms);
}
