// The byte rings of streams without callbacks: the application puts
// playback bytes and gets capture bytes; the pump takes and gives chunks.
// A stream's rings exist from its creation, so bytes put between the play
// request's return and the stream's opening on its worker are kept.
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <functional>

#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"
#include "kel_time.h"
#include "pcm/kel_pcm_registry.h"
#include "pcm/kel_pcm_ring.h"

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

// Moves `len` held bytes, oldest first, to `dst`.
static void KelPCMRingConsume(KelPCMFormat *b, uint8_t *dst, int32_t len) {
  KelPCMRingRead(b, b->readPos, dst, len);
  b->readPos = (b->readPos + len) % b->ringSize;
  KelPCMStoreInt(&b->dataSize, b->dataSize - len);
}

// A ring still filling up starts once it holds more than its start
// threshold, or once its oldest byte has waited as long as the threshold
// lasts, so an application that keeps only a few chunks queued is heard.
static bool KelPCMRingStarts(const KelPCMRecord *r, const KelPCMFormat *b, bool playback) {
  if (b->dataSize > b->startThreshold) return true;
  if (!playback || r->ringFirstByteUs == 0) return false;
  const uint64_t thresholdChunks = static_cast<uint64_t>(b->startThreshold / b->bufferSize);
  return KelUpTicksUs() - r->ringFirstByteUs >= thresholdChunks * kChunkPeriodUs;
}

static int KelPCMRingGet(const KelPCMRecord *r, KelPCMFormat *b, bool playback, uint8_t *dst, int32_t len) {
  if (len >= b->ringSize) {
    // A request for the whole ring or more takes everything held, oldest
    // first; the rest of the destination stays silent.
    KelPCMRingRead(b, b->readPos, dst, b->dataSize);
    if (b->dataSize > 0) b->startThreshold = 0;
    b->readPos = 0;
    KelPCMStoreInt(&b->dataSize, 0);
    return b->ringSize;
  }
  if (b->dataSize >= len && (b->startThreshold == 0 || KelPCMRingStarts(r, b, playback))) {
    KelPCMRingConsume(b, dst, len);
    b->startThreshold = 0;
  }
  return len;
}

// Blocking calls wait on one condition for every ring, woken when a ring
// moves or closes; those moves wake it only while someone waits.
namespace {

struct KelRingWaiters {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t moved;
  std::atomic<int> count{0};
  KelRingWaiters() {
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&moved, &monotonic);
    pthread_condattr_destroy(&monotonic);
  }
};

KelRingWaiters &Waiters() {
  static KelRingWaiters *waiters = new KelRingWaiters();  // never destroyed: workers outlive exit
  return *waiters;
}

}  // namespace

void KelPCMWakeRingWaiters() {
  KelRingWaiters &w = Waiters();
  if (w.count.load() == 0) return;
  pthread_mutex_lock(&w.mutex);
  pthread_cond_broadcast(&w.moved);
  pthread_mutex_unlock(&w.mutex);
}

bool KelPCMWaitRings(const std::function<bool()> &done, uint64_t deadlineUs) {
  KelRingWaiters &w = Waiters();
  pthread_mutex_lock(&w.mutex);
  w.count++;
  bool met = done();
  while (!met) {
    const uint64_t now = KelUpTicksUs();
    if (deadlineUs != 0 && now >= deadlineUs) break;
    if (deadlineUs == 0) {
      pthread_cond_wait(&w.moved, &w.mutex);
    } else {
      const timespec at = {static_cast<time_t>(deadlineUs / 1000000), static_cast<long>(deadlineUs % 1000000) * 1000};
      pthread_cond_timedwait(&w.moved, &w.mutex, &at);
    }
    met = done();
  }
  w.count--;
  pthread_mutex_unlock(&w.mutex);
  return met;
}

void KelPCMCloseRings(KelPCM *s) {
  KelPCMRecord *r = KelRecordOf(s);
  for (int direction : {KELPCM_PLAYBACK, KELPCM_CAPTURE}) {
    KelPCMFormat *b = KelPCMRingBlock(s, direction);
    pthread_mutex_lock(&b->mutex);
    r->ringOpen[KelDirectionIndex(direction)] = false;
    pthread_mutex_unlock(&b->mutex);
  }
  KelPCMWakeRingWaiters();
}

int KelPCMRingGive(KelPCM *s, int direction, const void *src, int len) {
  if (src == nullptr || len <= 0) return 0;
  KelPCMRecord *r = KelRecordOf(s);
  KelPCMFormat *b = KelPCMRingBlock(s, direction);
  pthread_mutex_lock(&b->mutex);
  int ret = 0;
  // A direction the stream does not have, or one released, has no ring.
  if (b->ringBuffer != nullptr) {
    if (direction == KELPCM_PLAYBACK && b->dataSize == 0 && b->startThreshold > 0) r->ringFirstByteUs = KelUpTicksUs();
    ret = KelPCMRingPut(b, static_cast<const uint8_t *>(src), len);
  }
  pthread_mutex_unlock(&b->mutex);
  if (ret > 0) KelPCMWakeRingWaiters();
  return ret;
}

int KelPCMRingTake(KelPCM *s, int direction, void *dst, int len) {
  if (dst == nullptr || len <= 0) return 0;
  memset(dst, 0, static_cast<size_t>(len));
  KelPCMFormat *b = KelPCMRingBlock(s, direction);
  pthread_mutex_lock(&b->mutex);
  const int held = b->dataSize;
  const int ret =
      b->ringBuffer != nullptr ? KelPCMRingGet(KelRecordOf(s), b, direction == KELPCM_PLAYBACK, static_cast<uint8_t *>(dst), len) : 0;
  const bool moved = b->dataSize != held;
  pthread_mutex_unlock(&b->mutex);
  if (moved) KelPCMWakeRingWaiters();
  return ret;
}

int KelPCMRingTakeTail(KelPCM *s, void *dst, int len) {
  KelPCMFormat *b = &s->playback;
  pthread_mutex_lock(&b->mutex);
  int taken = 0;
  if (b->ringBuffer != nullptr && b->dataSize > 0 && b->dataSize < len) {
    taken = b->dataSize;
    memset(dst, 0, static_cast<size_t>(len));
    KelPCMRingConsume(b, static_cast<uint8_t *>(dst), taken);
  }
  pthread_mutex_unlock(&b->mutex);
  if (taken > 0) KelPCMWakeRingWaiters();
  return taken;
}

int KelPCMRingWriteSome(KelPCM *s, const uint8_t *src, int len, bool *open) {
  KelPCMFormat *b = &s->playback;
  KelPCMRecord *r = KelRecordOf(s);
  pthread_mutex_lock(&b->mutex);
  *open = r->ringOpen[0] && b->ringBuffer != nullptr;
  int taken = 0;
  if (*open) {
    const int room = b->ringSize - b->dataSize;
    taken = len < room ? len : room;
    if (taken > 0 && b->dataSize == 0 && b->startThreshold > 0) r->ringFirstByteUs = KelUpTicksUs();
    if (taken > 0) KelPCMRingPut(b, src, taken);
  }
  pthread_mutex_unlock(&b->mutex);
  return taken;
}

int KelPCMRingReadSome(KelPCM *s, uint8_t *dst, int len, int frameBytes, bool *open) {
  KelPCMFormat *b = &s->capture;
  pthread_mutex_lock(&b->mutex);
  *open = KelRecordOf(s)->ringOpen[1] && b->ringBuffer != nullptr;
  int taken = 0;
  if (*open) {
    const int held = b->dataSize < len ? b->dataSize : len;
    taken = held - held % frameBytes;
    if (taken > 0) KelPCMRingConsume(b, dst, taken);
  }
  pthread_mutex_unlock(&b->mutex);
  return taken;
}

int KelPCMRingHeld(KelPCM *s, int direction) {
  KelPCMFormat *b = KelPCMRingBlock(s, direction);
  pthread_mutex_lock(&b->mutex);
  const int held = KelRecordOf(s)->ringOpen[KelDirectionIndex(direction)] ? b->dataSize : -1;
  pthread_mutex_unlock(&b->mutex);
  return held;
}

// A handle that is no made or open stream stores and delivers nothing; one
// released meanwhile has no ring left, and its record stays until the call
// is done.
int KelPCMPutData(KelPCM *s, int direction, const void *src, int len) {
  if (!KelEnterPCMRing(s)) return 0;
  const int ret = KelPCMRingGive(s, direction & KELPCM_PLAYBACK ? KELPCM_PLAYBACK : KELPCM_CAPTURE, src, len);
  KelLeavePCMRing(s);
  return ret;
}

int KelPCMGetData(KelPCM *s, int direction, void *dst, int len) {
  if (!KelEnterPCMRing(s)) return 0;
  const int ret = KelPCMRingTake(s, direction & KELPCM_PLAYBACK ? KELPCM_PLAYBACK : KELPCM_CAPTURE, dst, len);
  KelLeavePCMRing(s);
  return ret;
}
