// The stream status query: what a handle's stream and its devices are
// doing, from its record under the registry's short lock and from the
// devices' live figures, which need no lock.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "pcm/kel_pcm_registry.h"

// The record as callers built before `recoveries` and `delayUs` know it.
struct KelPCMDirectionStatusV1 {
  int32_t device, error;
  uint32_t xruns;
  int32_t ringBytes, ringCapacity, deviceRingBytes, deviceRingCapacity, correctionPpm;
  uint64_t cardFrames;
  int32_t openTries, realtime;
};
struct KelPCMStreamStatusV1 {
  uint32_t size;
  int32_t state, pauseCompleted;
  KelPCMDirectionStatusV1 playback, capture;
  int32_t playMode;
  char worker[32];
  int32_t dataEnded;
};

static_assert(offsetof(KelPCMDirectionStatus, recoveries) == sizeof(KelPCMDirectionStatusV1),
              "the new direction fields follow the old ones");

// The sizes of the status record this library knows: callers built
// against a later header pass a larger one, which it cannot fill.
static bool KelKnownStatusSize(uint32_t size) {
  return size == sizeof(KelPCMStreamStatus) || size == sizeof(KelPCMStreamStatusV1);
}

static void KelCopyDirectionV1(const KelPCMDirectionStatus &from, KelPCMDirectionStatusV1 *to) {
  memcpy(to, &from, sizeof(*to));  // the first fields, in the same order
}

static void KelCopyStatusV1(const KelPCMStreamStatus &from, KelPCMStreamStatusV1 *to) {
  to->size = sizeof(*to);
  to->state = from.state;
  to->pauseCompleted = from.pauseCompleted;
  KelCopyDirectionV1(from.playback, &to->playback);
  KelCopyDirectionV1(from.capture, &to->capture);
  to->playMode = from.playMode;
  memcpy(to->worker, from.worker, sizeof(to->worker));
  to->dataEnded = from.dataEnded;
}

static void KelDeliverStatus(const KelPCMStreamStatus &st, KelPCMStreamStatus *out) {
  if (out->size == sizeof(KelPCMStreamStatus)) {
    memcpy(out, &st, sizeof(st));
    return;
  }
  KelPCMStreamStatusV1 old;
  KelCopyStatusV1(st, &old);
  memcpy(out, &old, sizeof(old));
}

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
  KelDeliverStatus(st, out);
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
