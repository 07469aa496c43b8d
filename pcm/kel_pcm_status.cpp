// The stream status query: what a handle's stream and its devices are
// doing, from its record under the registry's short lock and from the
// devices' live figures, which need no lock.
#include <errno.h>
#include <string.h>

#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "pcm/kel_pcm_registry.h"

// The sizes of the status record this library knows: callers built
// against a later header pass a larger one, which it cannot fill.
static bool KelKnownStatusSize(uint32_t size) { return size == sizeof(KelPCMStreamStatus); }

static void KelFillStatus(const KelPCM *pcm, KelPCMStreamStatus *st) {
  memset(st, 0, sizeof(*st));
  if (pcm != nullptr && !KelRegistryStatus(pcm, st)) {
    memset(st, 0, sizeof(*st));
    st->state = KELPCM_STREAM_UNKNOWN;
  }
  st->size = sizeof(*st);
}

int KelPCMGetStatus(const KelPCM *pcm, KelPCMStreamStatus *out) {
  if (out == nullptr || !KelKnownStatusSize(out->size)) return -EINVAL;
  KelPCMStreamStatus st;
  KelFillStatus(pcm, &st);
  memcpy(out, &st, out->size);
  return 0;
}

int KelPCMGetCardStatus(const char *cardname, int direction, KelPCMStreamStatus *out) {
  if (cardname == nullptr || out == nullptr || !KelKnownStatusSize(out->size)) return -EINVAL;
  if (direction != KELPCM_PLAYBACK && direction != KELPCM_CAPTURE) return -EINVAL;
  const KelPCM *s = KelRegistryCardStream(cardname, direction);
  if (s == nullptr) {
    const uint32_t size = out->size;
    memset(out, 0, size);
    out->size = size;
    return -ENOENT;
  }
  return KelPCMGetStatus(s, out);
}
