// Live figures of a device context, read without a lock: every figure is an
// atomic the device thread or the ring keeps up to date.
#include "alsa/kel_alsa_probe.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "alsa/kel_alsa_context.h"
#include "alsa/kel_alsa_ring.h"
#include "kel_time.h"

// The delay and its stamp travel in one atomic, so a reader never pairs a
// delay with another one's time: the low half holds the frames, the high
// half the microseconds of the monotonic clock (wrapping every 71 minutes,
// far more than a pass takes), whose lowest bit says the card ran.
void KelALSAStoreCardDelay(KelALSAContext *ctx, int32_t frames, bool running) {
  const uint32_t stamp = (static_cast<uint32_t>(KelUpTicksUs()) & ~1u) | (running ? 1u : 0u);
  ctx->cardDelayFrames.store(frames, std::memory_order_relaxed);
  ctx->cardDelaySeen.store((static_cast<uint64_t>(stamp) << 32) | static_cast<uint32_t>(frames), std::memory_order_relaxed);
}

// A running card has played (or captured) since the delay was seen: its
// playback queue is shorter by that much, its capture queue longer.
static int32_t AgedCardDelay(const KelALSAContext *ctx) {
  const uint64_t seen = ctx->cardDelaySeen.load(std::memory_order_relaxed);
  const int32_t frames = static_cast<int32_t>(static_cast<uint32_t>(seen));
  const uint32_t stamp = static_cast<uint32_t>(seen >> 32);
  if ((stamp & 1u) == 0) return frames;
  const uint32_t elapsedUs = static_cast<uint32_t>(KelUpTicksUs()) - (stamp & ~1u);
  const int64_t moved = static_cast<int64_t>(elapsedUs) * ctx->rate / 1000000;
  const int64_t aged = ctx->stream == SND_PCM_STREAM_CAPTURE ? frames + moved : frames - moved;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(aged, 0), INT32_MAX));
}

void KelPCMALSAProbe(void *hctx, KelALSAProbe *out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  const KelALSAContext *ctx = static_cast<const KelALSAContext *>(hctx);
  if (ctx == nullptr) return;
  constexpr auto kRelaxed = std::memory_order_relaxed;
  out->state = ctx->deviceState.load(kRelaxed);
  out->error = ctx->deviceError.load(kRelaxed);
  out->xruns = ctx->xruns.load(kRelaxed);
  if (ctx->ringBuffer != nullptr) {
    out->ringBytes = KelALSARingHeld(ctx);
    out->ringCapacity = ctx->ringSize;
  }
  out->cardFrames = ctx->cardFrames.load(kRelaxed);
  out->stoppedUs = ctx->stoppedUs.load(kRelaxed);
  out->openTries = ctx->openTries.load(kRelaxed);
  out->realtime = ctx->realtime.load(kRelaxed);
  out->recoveries = ctx->recoveries.load(kRelaxed);
  out->cardDelayFrames = AgedCardDelay(ctx);
  out->heldFrames = ctx->heldFrames.load(kRelaxed);
  out->lostFrames = ctx->lostFrames.load(kRelaxed);
}
