// The stream status query: what a handle's stream and its devices are
// doing, from its record under the registry's short lock and from the
// devices' live figures, which need no lock.
#include <errno.h>
#include <string.h>

#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "pcm/kel_pcm_registry.h"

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
