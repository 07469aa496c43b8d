// Live figures of a device context, read without a lock.
#include "alsa/kel_alsa_probe.h"

#include <cstring>

#include "alsa/kel_alsa_context.h"

void KelPCMALSAProbe(void *hctx, KelALSAProbe *out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  const KelALSAContext *ctx = static_cast<const KelALSAContext *>(hctx);
  if (ctx == nullptr) return;
  out->state = ctx->exited.load() ? kKelALSAClosed : kKelALSAOpening;
  out->ringCapacity = ctx->ringSize;
}
