// Live figures of a device context, read without a lock: every figure is an
// atomic the device thread or the ring keeps up to date.
#include "alsa/kel_alsa_probe.h"

#include <cstring>

#include "alsa/kel_alsa_context.h"
#include "alsa/kel_alsa_ring.h"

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
  out->cardDelayFrames = ctx->cardDelayFrames.load(kRelaxed);
  out->lostFrames = ctx->lostFrames.load(kRelaxed);
}
