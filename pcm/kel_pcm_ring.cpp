// The byte rings of streams without callbacks: the application puts
// playback bytes and gets capture bytes; the pump takes and gives chunks.
// A stream's rings exist from its creation, so bytes put between the play
// request's return and the stream's opening on its worker are kept.
#include <pthread.h>
#include <string.h>

#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_registry.h"

static KelPCMFormat *KelPCMRingBlock(KelPCM *s, int direction) {
  return (direction & KELPCM_PLAYBACK) ? &s->playback : &s->capture;
}

// Copies `len` bytes into the ring at `pos`, wrapping at its end.
static void KelPCMRingWrite(KelPCMFormat *b, int32_t pos, const uint8_t *src, int32_t len) {
  const int32_t first = len < b->ringSize - pos ? len : b->ringSize - pos;
  memcpy(b->ringBuffer + pos, src, first);
  memcpy(b->ringBuffer, src + first, len - first);
}

static void KelPCMRingRead(const KelPCMFormat *b, int32_t pos, uint8_t *dst, int32_t len) {
  const int32_t first = len < b->ringSize - pos ? len : b->ringSize - pos;
  memcpy(dst, b->ringBuffer + pos, first);
  memcpy(dst + first, b->ringBuffer, len - first);
}

static int KelPCMRingPut(KelPCMFormat *b, const uint8_t *src, int32_t len) {
  if (len >= b->ringSize) {
    memcpy(b->ringBuffer, src + (len - b->ringSize), b->ringSize);
    b->readPos = 0;
    KelPCMStoreInt(&b->dataSize, b->ringSize);
    return b->ringSize;
  }
  KelPCMRingWrite(b, (b->readPos + b->dataSize) % b->ringSize, src, len);
  if (len > b->ringSize - b->dataSize) {
    b->readPos = (b->readPos + b->dataSize + len - b->ringSize) % b->ringSize;
    KelPCMStoreInt(&b->dataSize, b->ringSize);
  } else {
    KelPCMStoreInt(&b->dataSize, b->dataSize + len);
  }
  return len;
}

static int KelPCMRingGet(KelPCMFormat *b, uint8_t *dst, int32_t len) {
  if (len >= b->ringSize) {
    // A request for the whole ring or more takes everything held, oldest
    // first; the rest of the destination stays silent.
    KelPCMRingRead(b, b->readPos, dst, b->dataSize);
    if (b->dataSize > 0) b->startThreshold = 0;
    b->readPos = 0;
    KelPCMStoreInt(&b->dataSize, 0);
    return b->ringSize;
  }
  if (b->dataSize >= len && b->dataSize > b->startThreshold) {
    KelPCMRingRead(b, b->readPos, dst, len);
    b->readPos = (b->readPos + len) % b->ringSize;
    KelPCMStoreInt(&b->dataSize, b->dataSize - len);
    b->startThreshold = 0;
  }
  return len;
}

int KelPCMRingGive(KelPCMFormat *b, const void *src, int len) {
  if (src == nullptr || len <= 0) return 0;
  pthread_mutex_lock(&b->mutex);
  // A direction the stream does not have, or one released, has no ring.
  const int ret = b->ringBuffer != nullptr ? KelPCMRingPut(b, static_cast<const uint8_t *>(src), len) : 0;
  pthread_mutex_unlock(&b->mutex);
  return ret;
}

int KelPCMRingTake(KelPCMFormat *b, void *dst, int len) {
  if (dst == nullptr || len <= 0) return 0;
  memset(dst, 0, static_cast<size_t>(len));
  pthread_mutex_lock(&b->mutex);
  const int ret = b->ringBuffer != nullptr ? KelPCMRingGet(b, static_cast<uint8_t *>(dst), len) : 0;
  pthread_mutex_unlock(&b->mutex);
  return ret;
}

// A handle that is no made or open stream stores and delivers nothing; one
// released meanwhile has no ring left, and its record stays until the call
// is done.
int KelPCMPutData(KelPCM *s, int direction, const void *src, int len) {
  if (!KelEnterPCMRing(s)) return 0;
  const int ret = KelPCMRingGive(KelPCMRingBlock(s, direction), src, len);
  KelLeavePCMRing(s);
  return ret;
}

int KelPCMGetData(KelPCM *s, int direction, void *dst, int len) {
  if (!KelEnterPCMRing(s)) return 0;
  const int ret = KelPCMRingTake(KelPCMRingBlock(s, direction), dst, len);
  KelLeavePCMRing(s);
  return ret;
}
