// PCM stream engine: stream objects and the open-stream registry, stream
// open and close, the worker callbacks with the 10 ms data pump, and the
// application's request interface.
#include "kel_pcm.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stddef.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <unordered_map>

#include "kel_alsa.h"
#include "kel_convert.h"
#include "kel_thread.h"
#include "kel_time.h"
#include "time/kel_log.h"

// Turns play and pause requests into streams whose audio moves in 10 ms chunks on named worker
// threads. A play request checks the description, makes the stream, launches or reuses the worker
// named after the card and posts the stream to it. The worker lists the stream, opens the card,
// and its continue callback moves one chunk per call, capture before playback. A pause travels the
// same way, and the worker then unlinks, closes and frees. One mutex guards the open list and the
// entries map; ring contents have a mutex per direction, while mute, private data and totals are
// atomics.
KEL_DEFINE_LOG()

namespace {

constexpr uint64_t kChunkPeriodUs = 10000;  // one chunk per step
// The ring spans 320 ms of plain-group audio: at 48000 Hz, two channels and 2-byte samples, a
// chunk is 1920 bytes and the ring 61440. KelPCMChunkBytes divides by this count too, which keeps
// the ring size within an int32_t.
constexpr int kRingChunks = 32;
// The first read must find more than four chunks held, so with whole chunks the fifth one starts
// it. KelPCMRingGet then clears the threshold.
constexpr int kPrefillChunks = 4;
constexpr int kDefaultStartLatencyMs = 50;
// One less than the 32-byte cardname field, leaving room for the terminator.
constexpr int kCardNameMax = 31;
constexpr int kWorkerNameSize = 32;

// What the registry knows about a stream beyond the open-stream list: made
// streams that have not reached the list yet, and the worker that owns an
// open stream, so that a message left over for a released address never
// acts on another worker's stream that happens to reuse it.
struct KelPCMEntry {
  // False from creation until a worker lists the stream, and false again once it is unlinked for
  // release.
  bool open;
  // Set only while the stream is not open; an open one is found in the list, so its pause needs no
  // mark.
  bool pauseRequested;
  // Meaningful only while open is true; a made stream has a zeroed value here.
  pthread_t owner;
};

using KelPCMEntries = std::unordered_map<const KelPCM *, KelPCMEntry>;

}  // namespace

// ---------------------------------------------------------------------------
// Intrusive list helpers.

static void INIT_LIST_HEAD(KelListHead *list) {
  list->next = list;
  list->prev = list;
}

static void __list_add(KelListHead *entry, KelListHead *prev, KelListHead *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

static void list_add(KelListHead *entry, KelListHead *head) { __list_add(entry, head, head->next); }

static void __list_del(KelListHead *prev, KelListHead *next) {
  next->prev = prev;
  prev->next = next;
}

static void __list_del_entry(KelListHead *entry) { __list_del(entry->prev, entry->next); }

// Joins the neighbours, then points the entry at itself, so that unlinking it a second time would
// touch nothing but the entry.
static void list_del_init(KelListHead *entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

// The link is embedded in the stream, so subtracting its offset gives the stream's address. The
// list head is a bare link outside any stream, so a loop must stop at it before converting.
static KelPCM *KelPCMOfLink(KelListHead *link) {
  return reinterpret_cast<KelPCM *>(reinterpret_cast<char *>(link) - offsetof(KelPCM, list));
}

// ---------------------------------------------------------------------------
// Process-wide state.

static KelListHead pcm_open_device = {&pcm_open_device, &pcm_open_device};
// Guards the list and the entries map together. It is not recursive: code that already holds it
// must use the NoLock helpers, as KelFindPCMInList would deadlock.
static pthread_mutex_t pcm_open_device_mutex = PTHREAD_MUTEX_INITIALIZER;

// Never destroyed: workers may still look streams up while the process exits.
static KelPCMEntries &KelPCMRegistryEntries() {
  static KelPCMEntries *entries = new KelPCMEntries();
  return *entries;
}

// ---------------------------------------------------------------------------
// Fields that application threads write while the worker reads them.

static int32_t KelPCMLoadMute(const KelPCM *s) { return __atomic_load_n(&s->status.mute, __ATOMIC_RELAXED); }

// Pairs with the release store below: a thread that loads a new pointer also sees what the storing
// thread had written behind it.
static void *KelPCMLoadPrivate(const KelPCM *s) { return __atomic_load_n(&s->privatebuffer, __ATOMIC_ACQUIRE); }

static void KelPCMStorePrivate(KelPCM *s, void *p) { __atomic_store_n(&s->privatebuffer, p, __ATOMIC_RELEASE); }

static int32_t KelPCMLoadInt(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// Counts one step's frames on both sides of the converter, 480 for a 48000 Hz side. Relaxed order
// is enough because no other data depends on these totals.
static void KelPCMAddFrames(KelPCMFormat *b) {
  __atomic_fetch_add(&b->totalframeSize, b->frames, __ATOMIC_RELAXED);
  __atomic_fetch_add(&b->reTotalframeSize, b->reFrames, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Printing.

void KElKelPCMFormatPrint(const KelPCMFormat *b) {
  if (b == nullptr) return;
  // The precision in %.32s bounds the read: this also prints blocks straight from a caller's
  // description, whose 32-byte name may lack a terminator.
  LOG_INFO("PCMFormat %p sampleRate %d channels %d framePerBytes %d frames %d cardname %.32s bufferSize %d \n"
           "buffer %p format %d dbVolume %d save.fd %d",
           (const void *)b, b->sampleRate, b->channels, b->framePerBytes, b->frames, b->cardname, b->bufferSize,
           (void *)b->buffer, b->format, b->dbVolume, b->save.fd);
  if (b->reSampleRate != 0) {
    LOG_INFO("PCM reSampleRate %d reBuffer %p reFrames %d reTotalframeSize %d reBufferSize %d reFormat %d "
             "redbVolume %d",
             b->reSampleRate, (void *)b->reBuffer, b->reFrames, KelPCMLoadInt(&b->reTotalframeSize),
             b->reBufferSize, b->reFormat, b->redbVolume);
  }
}

static void KelPCMPrintMode(int32_t mode) {
  switch (mode) {
    case KELPCM_PLAYBACK:
      LOG_INFO("KELPCM_PLAYBACK !!!");
      break;
    case KELPCM_CAPTURE:
      LOG_INFO("KELPCM_CAPTURE !!!");
      break;
    case KELPCM_PLAYBACK | KELPCM_CAPTURE:
      LOG_INFO("KELPCM_PLAYBACK | KELPCM_CAPTURE !!!");
      break;
    case KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP:
      LOG_INFO("KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP !!!");
      break;
    default:
      LOG_INFO("PlayMode Error(%d)!!!", mode);
      break;
  }
}

void KelPCMPrint(const KelPCM *s) {
  if (s == nullptr) return;
  LOG_INFO("PCM %p startLatencyMs %d privatebuffer %p pcmOps %p ", (const void *)s, s->startLatencyMs,
           KelPCMLoadPrivate(s), (const void *)s->pcmOps);
  KelPCMPrintMode(s->playMode);
  if (s->playMode & KELPCM_PLAYBACK) {
    LOG_INFO("KELPCM_PLAYBACK:");
    KElKelPCMFormatPrint(&s->playback);
  }
  if (s->playMode & KELPCM_CAPTURE) {
    LOG_INFO("KELPCM_CAPTURE:");
    KElKelPCMFormatPrint(&s->capture);
  }
}

// ---------------------------------------------------------------------------
// Stream objects.

// Bytes in 10 ms of `rate` frames of `frameBytes` bytes, or 0 when that is
// not a whole, positive size that a ring of 32 chunks can hold.
static int32_t KelPCMChunkBytes(int32_t rate, int32_t frameBytes) {
  // The product is taken in 64 bits so that a large rate cannot overflow before the range test.
  // For 48000 Hz and 4-byte frames it is 1920000, which gives 1920 bytes; for 16000 Hz and 2-byte
  // frames, 320.
  const int64_t n = static_cast<int64_t>(rate) * 10 * frameBytes;
  if (n <= 0 || n % 1000 != 0 || n / 1000 > INT32_MAX / kRingChunks) return 0;
  return static_cast<int32_t>(n / 1000);
}

static int32_t KelPCMBytesPerSample(int32_t format) {
  // A format ALSA does not know has a negative width. With a positive channel count that makes the
  // frame size negative, KelPCMChunkBytes yields 0 and creation ends with -EINVAL.
  return snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format)) / 8;
}

static int KelPCMFormatInitPlain(KelPCMFormat *dst, const KelPCMFormat *src) {
  dst->sampleRate = src->sampleRate;
  dst->channels = src->channels;
  dst->format = src->format;
  dst->bytesPerSample = KelPCMBytesPerSample(dst->format);
  dst->framePerBytes = dst->channels * dst->bytesPerSample;
  // At most 31 characters are taken and the terminator is set separately, so the stream's copy is
  // bounded even when the caller filled all 32 bytes.
  memcpy(dst->cardname, src->cardname, kCardNameMax);
  dst->cardname[kCardNameMax] = '\0';
  dst->bufferSize = KelPCMChunkBytes(dst->sampleRate, dst->framePerBytes);
  if (dst->bufferSize == 0) return -EINVAL;
  dst->buffer = static_cast<uint8_t *>(calloc(2, dst->bufferSize));
  if (dst->buffer == nullptr) {
    LOG_ERR(" Can't alloc buffer");
    return -ENOMEM;
  }
  dst->frames = dst->bufferSize / dst->framePerBytes;
  dst->totalframeSize = 0;
  dst->dbVolume = src->dbVolume;
  return 0;
}

static bool KelPCMWantsConversion(const KelPCMFormat *src) {
  // When this is false, reSampleRate stays 0 in the stream, which is what the open and pump code
  // tests. Equal rates with reChannels set still convert, while a differing rate with reChannels 0
  // gives an empty frame and fails in KelPCMFormatInitRe.
  return src->reSampleRate != 0 && (src->reSampleRate != src->sampleRate || src->reChannels != 0);
}

static int KelPCMFormatInitRe(KelPCMFormat *dst, const KelPCMFormat *src) {
  dst->reSampleRate = src->reSampleRate;
  dst->reChannels = src->reChannels;
  dst->reFormat = src->reFormat;
  dst->reBytesPerSample = KelPCMBytesPerSample(dst->reFormat);
  dst->reFramePerBytes = dst->reBytesPerSample * dst->reChannels;
  dst->reBufferSize = KelPCMChunkBytes(dst->reSampleRate, dst->reFramePerBytes);
  if (dst->reBufferSize == 0) {
    LOG_ERR(" Can't count pcm reBufferSize");
    return -EINVAL;
  }
  dst->reBuffer = static_cast<uint8_t *>(calloc(2, dst->reBufferSize));
  if (dst->reBuffer == nullptr) {
    LOG_ERR(" Can't count pcm reBufferSize");
    return -EINVAL;
  }
  dst->reFrames = dst->reBufferSize / dst->reFramePerBytes;
  dst->reTotalframeSize = 0;
  dst->redbVolume = src->redbVolume;
  return 0;
}

static void KelPCMSetDevOps(KelPCMFormat *dst, int deviceType) {
  // With an empty table, later close and release code finds null pointers and calls nothing.
  // KelPCMFormatInit then refuses the type with -EINVAL.
  if (deviceType == 1 || deviceType == 2) {
    dst->devOps = KelPCMDevOps{};
    return;
  }
  dst->devOps = KelPCMDevOps{KelPCMALSAOpen,  KelPCMALSAClose,     KelPCMALSARead,
                             KelPCMALSAWrite, KelPCMALSAConnected, KelPCMALSAFlush};
}

static int KelPCMFormatInit(KelPCMFormat *dst, const KelPCMFormat *src, int deviceType) {
  int ret = KelPCMFormatInitPlain(dst, src);
  if (ret != 0) return ret;
  if (KelPCMWantsConversion(src)) {
    ret = KelPCMFormatInitRe(dst, src);
    if (ret != 0) return ret;
  }
  dst->ringSize = kRingChunks * dst->bufferSize;
  dst->startThreshold = kPrefillChunks * dst->bufferSize;
  dst->ringBuffer = static_cast<uint8_t *>(calloc(1, dst->ringSize));
  // A stream without its ring could not run: creation fails as for any buffer.
  if (dst->ringBuffer == nullptr) {
    LOG_ERR(" Can't alloc buffer");
    return -ENOMEM;
  }
  dst->dataSize = 0;
  dst->readPos = 0;
  // Initialised only once the ring exists: KelPCMFormatRelease takes a non-null ringBuffer as the
  // sign that there is a mutex to destroy.
  pthread_mutex_init(&dst->mutex, nullptr);
  KelPCMSetDevOps(dst, deviceType);
  if (deviceType == 1 || deviceType == 2) {
    LOG_ERR("%s NOT SUPPORT INTO ALSA.", __func__);
    return -EINVAL;
  }
  return 0;
}

// Closes a block's device if it is still open and frees its buffers; the
// block is left as it was otherwise.
static void KelPCMFormatRelease(KelPCMFormat *b) {
  // A stream that fails during creation has no handle yet, and one being paused has been through
  // KelPCMCloseBlock, which passes the same handle address to the close operation. A handle
  // already null is not closed again.
  if (b->hctx != nullptr) {
    if (b->devOps.close != nullptr) b->devOps.close(&b->hctx);
    b->hctx = nullptr;
  }
  free(b->buffer);
  free(b->reBuffer);
  if (b->ringBuffer != nullptr) {
    free(b->ringBuffer);
    pthread_mutex_destroy(&b->mutex);
  }
  b->buffer = nullptr;
  b->reBuffer = nullptr;
  b->ringBuffer = nullptr;
}

static void KelForgetPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMRegistryEntries().erase(s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

static int KelPCMFree(KelPCM **pp) {
  if (pp == nullptr) return -EINVAL;
  KelPCM *s = *pp;
  if (s == nullptr) return 0;
  KelPCMPrint(s);
  KelPCMFormatRelease(&s->capture);
  KelPCMFormatRelease(&s->playback);
  // The entry must go before free(): the allocator may give the same address to a new stream at
  // once, and erasing afterwards would remove that stream's entry.
  KelForgetPCM(s);
  free(s);
  *pp = nullptr;
  return 0;
}

// Records a made stream; false when the registry cannot grow.
static bool KelTrackMadePCM(const KelPCM *s) {
  bool tracked = true;
  pthread_mutex_lock(&pcm_open_device_mutex);
  // Inserting may allocate. Catching the failure here lets the mutex be unlocked and turns it into
  // a plain false, which KelPCMCreate reports as -ENOMEM.
  try {
    KelPCMRegistryEntries()[s] = KelPCMEntry{false, false, pthread_t{}};
  } catch (const std::bad_alloc &) {
    tracked = false;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return tracked;
}

// On failure the whole stream is freed, including a direction built earlier. The pointer is passed
// by value, so the caller's copy then dangles and the caller must return at once.
static int KelPCMCreateBlock(KelPCM *s, KelPCMFormat *dst, const KelPCMFormat *src, int deviceType) {
  const int ret = KelPCMFormatInit(dst, src, deviceType);
  if (ret < 0) {
    KelPCMFree(&s);
    return ret;
  }
  if (src->save.fd > 0) dst->save.fd = src->save.fd;
  return 0;
}

int KelPCMCreate(KelPCM **out, const KelPCMConfig *cfg) {
  if (out == nullptr) return -EINVAL;
  *out = nullptr;
  if (cfg == nullptr) return -EINVAL;
  // Zeroed memory is relied on throughout: null buffers and handles mark what need not be
  // released, pipeFd 0 means no pipe, and baseTimeUs 0 makes the first step start the time grid.
  KelPCM *s = static_cast<KelPCM *>(calloc(1, sizeof(KelPCM)));
  if (s == nullptr) return -ENOMEM;
  INIT_LIST_HEAD(&s->list);
  int ret = 0;
  if (cfg->playMode & KELPCM_CAPTURE) {
    ret = KelPCMCreateBlock(s, &s->capture, &cfg->capture, cfg->deviceType);
    if (ret < 0) return ret;
  }
  if (cfg->playMode & KELPCM_PLAYBACK) {
    ret = KelPCMCreateBlock(s, &s->playback, &cfg->playback, cfg->deviceType);
    if (ret < 0) return ret;
  }
  s->privatebuffer = cfg->privatebuffer;
  // The table is kept by pointer, not copied, so it must stay valid for as long as the stream
  // exists.
  s->pcmOps = cfg->pcmOps;
  s->playMode = cfg->playMode;
  s->startLatencyMs = kDefaultStartLatencyMs;
  // Comes after the fields are filled, because the entry is what makes the address acceptable to
  // KelAddPCMInList.
  if (!KelTrackMadePCM(s)) {
    KelPCMFree(&s);
    return -ENOMEM;
  }
  KelPCMPrint(s);
  *out = s;
  return 0;
}

// ---------------------------------------------------------------------------
// The open-stream registry. Every function here holds the list lock.

static KelPCM *KelFindPCMInListNoLock(const KelPCM *s) {
  for (KelListHead *at = pcm_open_device.next; at != &pcm_open_device; at = at->next) {
    KelPCM *e = KelPCMOfLink(at);
    if (e == s) return e;
  }
  return nullptr;
}

static bool KelSameCard(const char *a, const char *b) { return strncmp(a, b, 32) == 0; }

// Names are compared per direction, so one card can carry a playback stream and a separate capture
// stream at once. A stream with both directions conflicts if either is taken. A listed stream
// without a direction has an empty name there.
static KelPCM *KelFindNamePCMInListNoLock(const KelPCM *s) {
  for (KelListHead *at = pcm_open_device.next; at != &pcm_open_device; at = at->next) {
    KelPCM *e = KelPCMOfLink(at);
    if ((s->playMode & KELPCM_PLAYBACK) && KelSameCard(e->playback.cardname, s->playback.cardname)) return e;
    if ((s->playMode & KELPCM_CAPTURE) && KelSameCard(e->capture.cardname, s->capture.cardname)) return e;
    if (e == s) return e;
  }
  return nullptr;
}

static KelPCMEntry *KelPCMEntryNoLock(const KelPCM *s) {
  KelPCMEntries &entries = KelPCMRegistryEntries();
  auto it = entries.find(s);
  return it == entries.end() ? nullptr : &it->second;
}

// Requires the list lock, like the entry lookup it uses. The entry must be open, since owner has
// no meaning before that.
static bool KelOwnedByCaller(const KelPCM *s) {
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  return entry != nullptr && entry->open && pthread_equal(entry->owner, pthread_self());
}

// Adds a made stream, owned by the calling worker, at the head of the list.
// An address that is not a made stream (already open, or released) is
// reported as conflicting with itself and is not read.
static KelPCM *KelAddPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  // The result has three meanings: null when the stream was added, the stream itself when its
  // address is not a waiting made stream, and another stream when the card is taken. KelPCMPlay
  // frees the newcomer only in the last case.
  KelPCM *conflict = s;
  if (entry != nullptr && !entry->open) conflict = KelFindNamePCMInListNoLock(s);
  if (conflict == nullptr) {
    list_add(&s->list, &pcm_open_device);
    *entry = KelPCMEntry{true, false, pthread_self()};
    LOG_ERR("%s create %p", __func__, (void *)s);
  } else {
    LOG_ERR("%s find %p", __func__, (void *)s);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return conflict;
}

static KelPCM *KelDelPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelFindPCMInListNoLock(s);
  if (found != nullptr && KelOwnedByCaller(s)) {
    list_del_init(&found->list);
    // The entry itself stays in the map until KelPCMFree erases it; clearing open already stops
    // ownership checks from accepting it.
    KelPCMEntryNoLock(s)->open = false;
    LOG_ERR("%s find %p", __func__, (void *)s);
  } else {
    found = nullptr;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return found;
}

// Membership for application threads (any open stream) or for the worker
// (only the streams it owns).
static KelPCM *KelFindPCMInListAs(const KelPCM *s, bool ownerOnly) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelFindPCMInListNoLock(s);
  // For the owning worker a positive answer stays true after the lock is dropped, because
  // KelDelPCMInList unlinks a stream only on its owner's thread. KelPCMContinue relies on this for
  // the whole step.
  if (found != nullptr && ownerOnly && !KelOwnedByCaller(s)) found = nullptr;
  if (found == nullptr) LOG_ERR("Not Find pcm(%p).", (const void *)s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return found;
}

static KelPCM *KelFindPCMInList(const KelPCM *s) { return KelFindPCMInListAs(s, false); }

// A made stream whose pause was requested before it reached the list (its
// play message was refused by a busy worker) is taken out for release.
static bool KelTakeAbandonedPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  const bool abandoned = entry != nullptr && !entry->open && entry->pauseRequested;
  // Erasing under the same lock as the test means that a second pause for this address finds no
  // entry and frees nothing.
  if (abandoned) KelPCMRegistryEntries().erase(s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return abandoned;
}

static void KelMarkPausePCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  // If the play message is still handled, KelAddPCMInList clears this mark and the later pause
  // finds the stream open. The mark matters when that play never ran.
  if (entry != nullptr && !entry->open) entry->pauseRequested = true;
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

// ---------------------------------------------------------------------------
// Accessors.

int KelPCMStatusChange(KelPCM *s, const KelPCMStatus *st) {
  if (st == nullptr) return -EINVAL;
  int ret = 0;
  // Held across lookup and store, since a worker needs this lock to unlink the stream before
  // freeing it. A stream that is not open, even one just made, gives -ENOMEM and keeps its old
  // status.
  pthread_mutex_lock(&pcm_open_device_mutex);
  if (KelFindPCMInListNoLock(s) != nullptr) {
    __atomic_store_n(&s->status.mute, st->mute, __ATOMIC_RELAXED);
    __atomic_store_n(&s->status.reserved, st->reserved, __ATOMIC_RELAXED);
  } else {
    LOG_ERR("find %p status %p", (void *)nullptr, (const void *)st);
    ret = -ENOMEM;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return ret;
}

void KelPCMSetPrivateData(KelPCM *s, void *p) {
  if (s == nullptr) return;
  pthread_mutex_lock(&pcm_open_device_mutex);
  // A stream not in the open list keeps the pointer from its description, and the call has no
  // effect on it.
  if (KelFindPCMInListNoLock(s) != nullptr) KelPCMStorePrivate(s, p);
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

void *KelPCMGetPrivateData(KelPCM *s) {
  if (s == nullptr) return nullptr;
  void *p = nullptr;
  pthread_mutex_lock(&pcm_open_device_mutex);
  if (KelFindPCMInListNoLock(s) != nullptr) p = KelPCMLoadPrivate(s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return p;
}

int KelPCMTotalSize(KelPCM *s, int direction) {
  if (s == nullptr) return 0;
  int total = 0;
  pthread_mutex_lock(&pcm_open_device_mutex);
  if (KelFindPCMInListNoLock(s) != nullptr) {
    // The capture bit is tested first here, while KelPCMRingBlock tests the playback bit first, so
    // a value with both bits picks different blocks. The total counts frames of the plain group,
    // not bytes.
    const KelPCMFormat *b = (direction & KELPCM_CAPTURE) ? &s->capture : &s->playback;
    total = KelPCMLoadInt(&b->totalframeSize);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return total;
}

// ---------------------------------------------------------------------------
// Stream open and close.

void sighandler_pipe(int n) { LOG_ERR("\n\n\nsig %d\n\n\n", n); }

static void KelPCMStartLatency(const KelPCM *s) {
  // Sleeps on the worker before a playback card opens. Values outside 1 to 99 mean no wait; the
  // default of 50 gives 50000 microseconds. Capture-only streams go straight on.
  if (!(s->playMode & KELPCM_PLAYBACK) || s->startLatencyMs < 1 || s->startLatencyMs > 99) return;
  const int us = s->startLatencyMs * 1000;
  LOG_ERR("startLatencyMs start %d ", us);
  usleep(static_cast<useconds_t>(us));
  LOG_ERR("startLatencyMs  end  %d ", us);
}

static void KelPCMBuildConverter(KelPCMFormat *b) {
  const int ret = KelPCMConverterInit(b);
  if (b->scd == nullptr) LOG_ERR("%s KelPCMConverterInit failed(%d)", "KelPCMdoOpen", ret);
}

// Opens one direction's device with the group that faces the card.
static int KelPCMOpenDevice(KelPCMFormat *b, int direction, bool reGroupFacesCard) {
  if (b->reSampleRate != 0) KelPCMBuildConverter(b);
  // The plain group is the converter's input. For playback the input comes from the application
  // and the re group goes to the card; for capture the card supplies the plain group, so
  // KelPCMdoOpen passes false.
  const int channels = reGroupFacesCard ? b->reChannels : b->channels;
  const int rate = reGroupFacesCard ? b->reSampleRate : b->sampleRate;
  const int ret = b->devOps.open(&b->hctx, b->cardname, channels, direction, rate);
  if (ret != 0) LOG_ERR("OPEN %s err %d", "KelPCMdoOpen", ret);
  return ret;
}

static int KelPCMdoOpen(KelPCM *s) {
  // By default SIGPIPE ends the process. With a handler in place, writing to a loop pipe or dump
  // whose reader has gone returns an error to the caller instead.
  signal(SIGPIPE, sighandler_pipe);
  if (s == nullptr) return -EINVAL;
  LOG_DEBUG("%s %p", __func__, (void *)s);
  KelPCMStartLatency(s);
  // Remains the result when no requested direction has an open operation.
  int ret = -EINVAL;
  if ((s->playMode & KELPCM_PLAYBACK) && s->playback.devOps.open != nullptr) {
    ret = KelPCMOpenDevice(&s->playback, KELPCM_PLAYBACK, s->playback.reSampleRate != 0);
  }
  if ((s->playMode & KELPCM_CAPTURE) && s->capture.devOps.open != nullptr) {
    ret = KelPCMOpenDevice(&s->capture, KELPCM_CAPTURE, false);
  }
  LOG_ERR("err %d ", ret);
  return ret;
}

// A direction the stream lacks is all zeros, so both tests fail and the incoming ret passes
// through. That is how KelPCMdoClose carries one direction's result past an absent other.
static int KelPCMCloseBlock(KelPCMFormat *b, int ret) {
  if (b->scd != nullptr) {
    ret = KelPCMConverterDestroy(b);
    if (ret < 0) LOG_ERR("KelPCMConverterDestroy failed.");
    b->scd = nullptr;
  }
  if (b->devOps.close != nullptr) {
    // Flushes the file system holding the dump file. The descriptor is left open, as it belongs to
    // the caller who supplied it.
    if (b->save.fd != 0) syncfs(b->save.fd);
    ret = b->devOps.close(&b->hctx);
    if (ret != 0) LOG_ERR("Close %s err %d", "KelPCMdoClose", ret);
  }
  return ret;
}

static int KelPCMdoClose(KelPCM *s) {
  LOG_ERR("%s", __func__);
  if (s == nullptr) return -EINVAL;
  int ret = -EINVAL;
  ret = KelPCMCloseBlock(&s->capture, ret);
  ret = KelPCMCloseBlock(&s->playback, ret);
  // Closing the capture half's write end lets the playback half read end-of-file from the pipe.
  // Zero marks the descriptor as gone.
  if (s->pipeFd != 0) {
    close(s->pipeFd);
    s->pipeFd = 0;
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Ring operations.

static KelPCMFormat *KelPCMRingBlock(KelPCM *s, int direction) {
  return (direction & KELPCM_PLAYBACK) ? &s->playback : &s->capture;
}

// Copies `len` bytes into the ring at `pos`, wrapping at its end.
static void KelPCMRingWrite(KelPCMFormat *b, int32_t pos, const uint8_t *src, int32_t len) {
  // Needs len no larger than the ring and pos inside it. In a 61440-byte ring, 1920 bytes at
  // position 60480 split into 960 up to the end and 960 from the start; without a wrap the second
  // copy has length 0.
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
  // Input as large as the ring or larger replaces its contents: the newest ringSize bytes are kept
  // from position 0, and that size, not len, is returned.
  if (len >= b->ringSize) {
    memcpy(b->ringBuffer, src + (len - b->ringSize), b->ringSize);
    b->readPos = 0;
    b->dataSize = b->ringSize;
    return b->ringSize;
  }
  KelPCMRingWrite(b, (b->readPos + b->dataSize) % b->ringSize, src, len);
  if (len > b->ringSize - b->dataSize) {
    // The new bytes have overwritten the oldest, so reading must move past them. With 60480 of
    // 61440 bytes held and 1920 written, 960 were lost and readPos advances by 960. The write
    // above uses the old readPos and dataSize, so it has to come first.
    b->readPos = (b->readPos + b->dataSize + len - b->ringSize) % b->ringSize;
    b->dataSize = b->ringSize;
  } else {
    b->dataSize += len;
  }
  return len;
}

static int KelPCMRingGet(KelPCMFormat *b, uint8_t *dst, int32_t len) {
  if (len >= b->ringSize) {
    // A request for the whole ring or more takes everything held, oldest
    // first; the rest of the destination stays silent.
    KelPCMRingRead(b, b->readPos, dst, b->dataSize);
    // Real data has now been handed over, so the start cushion no longer applies; an empty ring
    // keeps its threshold.
    if (b->dataSize > 0) b->startThreshold = 0;
    b->readPos = 0;
    b->dataSize = 0;
    return b->ringSize;
  }
  // Gives a full request or nothing. With 1920-byte chunks and a threshold of 7680, four held
  // chunks are not more than the threshold and yield silence; the fifth releases the first. Later
  // shortages leave the partial data in place, and len is still returned so the pump does not take
  // silence for the end.
  if (b->dataSize >= len && b->dataSize > b->startThreshold) {
    KelPCMRingRead(b, b->readPos, dst, len);
    b->readPos = (b->readPos + len) % b->ringSize;
    b->dataSize -= len;
    b->startThreshold = 0;
  }
  return len;
}

int KelPCMPutData(KelPCM *s, int direction, const void *src, int len) {
  // A handle that is not open counts as having taken the data, although nothing is stored.
  if (KelFindPCMInList(s) == nullptr) return len;
  KelPCMFormat *b = KelPCMRingBlock(s, direction);
  // A direction the stream does not have has no ring and takes nothing.
  if (b->ringBuffer == nullptr || src == nullptr || len <= 0) return 0;
  pthread_mutex_lock(&b->mutex);
  const int ret = KelPCMRingPut(b, static_cast<const uint8_t *>(src), len);
  pthread_mutex_unlock(&b->mutex);
  return ret;
}

int KelPCMGetData(KelPCM *s, int direction, void *dst, int len) {
  if (KelFindPCMInList(s) == nullptr) return len;
  if (dst == nullptr || len <= 0) return 0;
  // KelPCMRingGet copies nothing when the ring holds too little, so the silence has to be in place
  // before it runs.
  memset(dst, 0, static_cast<size_t>(len));
  KelPCMFormat *b = KelPCMRingBlock(s, direction);
  if (b->ringBuffer == nullptr) return 0;
  pthread_mutex_lock(&b->mutex);
  const int ret = KelPCMRingGet(b, static_cast<uint8_t *>(dst), len);
  pthread_mutex_unlock(&b->mutex);
  return ret;
}

// ---------------------------------------------------------------------------
// The data pump.

static void KelPCMDump(int fd, const uint8_t *buf, int32_t len) {
  // Zero is the unset value and 1 and 2 are the standard streams, so none of them is taken as a
  // dump file.
  if (fd <= 2) return;
  if (write(fd, buf, static_cast<size_t>(len)) < 0) {
    // A dump is best effort; the stream goes on without it.
  }
}

// `looped`: the loop copy has already filled the buffer this step.
static int KelPCMInputData(KelPCM *s, KelPCM *handle, uint8_t *buf, int32_t len, bool looped) {
  if (s == nullptr) return 0;
  int ret;
  if (s->pcmOps != nullptr && s->pcmOps->inputData != nullptr) {
    ret = s->pcmOps->inputData(handle, buf, len);
    // The callback still runs while muted, so its source keeps advancing and sound resumes at the
    // current position, not where muting began.
    if (KelPCMLoadMute(s) != 0) memset(buf, 0, static_cast<size_t>(len));
  } else if (looped) {
    ret = len;  // the looped chunk is what plays, not the idle playback ring
  } else {
    ret = KelPCMGetData(s, KELPCM_PLAYBACK, buf, len);
  }
  // In loop mode a 0 from the callback must not stop the stream, because the pump reads 0 as the
  // end of data.
  if (s->playMode & KELPCM_LOOP) ret = len;
  // A stream that also captures has counted this step in its delivery.
  if (!(s->playMode & KELPCM_CAPTURE)) s->times++;
  KelPCMAddFrames(&s->playback);
  return ret;
}

static int KelPCMOutputData(KelPCM *s, KelPCM *handle, uint8_t *buf, int32_t len) {
  if (s == nullptr) return 0;
  // Counted even when the delivery below takes nothing, so that the wait after this step aims at
  // the next 10 ms tick.
  s->times++;
  int ret;
  if (s->pcmOps != nullptr && s->pcmOps->outputData != nullptr) {
    ret = s->pcmOps->outputData(handle, buf, len);
    // The callback has already received the real audio. Clearing the chunk afterwards silences
    // what is made from the same buffer later in the step: the dump and the loop copy.
    if (ret > 0 && KelPCMLoadMute(s) != 0) memset(buf, 0, static_cast<size_t>(ret < len ? ret : len));
  } else {
    ret = KelPCMPutData(s, KELPCM_CAPTURE, buf, len);
  }
  if (s->playMode & KELPCM_LOOP) ret = len;
  KelPCMAddFrames(&s->capture);
  return ret;
}

static int KelPCMPumpCapture(KelPCM *s) {
  KelPCMFormat *b = &s->capture;
  if (b->devOps.read != nullptr) b->devOps.read(b->hctx, b->buffer, b->bufferSize, b->framePerBytes);
  uint8_t *chunk = b->buffer;
  int32_t size = b->bufferSize;
  if (b->reSampleRate != 0) {
    const int ret = KelPCMConverterProcess_F(b);
    if (ret != 0) LOG_ERR("KelResamplerProcess capture: %s", snd_strerror(ret));
    chunk = b->reBuffer;
    size = b->reBufferSize;
  }
  const int delivered = KelPCMOutputData(s, s, chunk, size);
  KelPCMDump(b->save.fd, chunk, size);
  // Only 0 ends the data; a negative result lets the step go on. -ENODATA also skips the loop copy
  // and playback of this step, and tells the worker to stop continuing the stream.
  if (delivered == 0) {
    LOG_ERR("pcm->inputData Full");
    return -ENODATA;
  }
  return 0;
}

static bool KelPCMSameShape(int32_t channels, int32_t rate, int32_t bytes, const KelPCMFormat *to) {
  return channels == to->channels && rate == to->sampleRate && bytes == to->bufferSize;
}

// Offers the captured application-side chunk to the playback side; true
// when it was copied.
static bool KelPCMLoopCopy(KelPCM *s) {
  const KelPCMFormat *cap = &s->capture;
  KelPCMFormat *ply = &s->playback;
  const uint8_t *from = nullptr;
  // With a converter the application-side chunk is in reBuffer, otherwise in buffer. The chunk is
  // copied as it is, so channels, rate and byte size must match the playback's plain group; if
  // they differ, playback takes its data from the callback or ring.
  if (cap->scd != nullptr) {
    if (KelPCMSameShape(cap->reChannels, cap->reSampleRate, cap->reBufferSize, ply)) from = cap->reBuffer;
  } else if (KelPCMSameShape(cap->channels, cap->sampleRate, cap->bufferSize, ply)) {
    from = cap->buffer;
  }
  if (from == nullptr || ply->buffer == nullptr) return false;
  memcpy(ply->buffer, from, static_cast<size_t>(ply->bufferSize));
  return true;
}

static int KelPCMPumpPlayback(KelPCM *s, bool looped) {
  KelPCMFormat *b = &s->playback;
  LOG_DEBUG("write start id %lu %s %d %d", (unsigned long)pthread_self(), b->cardname, b->bufferSize,
            b->bufferSize / b->framePerBytes);
  // After a loop copy the buffer already holds the captured chunk, so an inputData callback
  // receives it and can change it in place.
  const int fetched = KelPCMInputData(s, s, b->buffer, b->bufferSize, looped);
  LOG_DEBUG("write end id %lu %s %d %d", (unsigned long)pthread_self(), b->cardname, b->bufferSize,
            b->bufferSize / b->framePerBytes);
  // Leaves before converting or writing, so a step that ends the data sends no chunk to the card.
  if (fetched == 0) {
    LOG_ERR("pcm->outputData Full");
    return -ENODATA;
  }
  uint8_t *chunk = b->buffer;
  int32_t size = b->bufferSize;
  int32_t frameBytes = b->framePerBytes;
  if (b->reSampleRate != 0) {
    const int ret = KelPCMConverterProcess_F(b);
    if (ret != 0) LOG_ERR("KelResamplerProcess playback: %s", snd_strerror(ret));
    chunk = b->reBuffer;
    size = b->reBufferSize;
    frameBytes = b->reFramePerBytes;
  }
  if (b->devOps.write != nullptr) b->devOps.write(b->hctx, chunk, size, frameBytes);
  KelPCMDump(b->save.fd, chunk, size);
  return 0;
}

static int KelPCMCountDelay(KelPCM *s) {
  if (s == nullptr) return -EINVAL;
  LOG_DEBUG("%s %p", __func__, (void *)s);
  // Tick n lies at baseTimeUs plus n times 10000. With a base of 1000000, times 3 and the clock at
  // 1026000, the tick is at 1030000 and the wait is 4000. Aiming at fixed ticks keeps small delays
  // from adding up.
  const int32_t d = KelCountWaitTimeUs(s->baseTimeUs, kChunkPeriodUs, s->times);
  LOG_DEBUG("KelCountWaitTimeUs baseTimeUs %llu times %llu  nowTicks %llu delayTimeUs %ld",
            (unsigned long long)s->baseTimeUs, (unsigned long long)s->times, (unsigned long long)KelUpTicksUs(),
            (long)d);
  if (d > 0) {
    usleep(static_cast<useconds_t>(d));
    return 0;
  }
  if (d == 0) return 0;
  // Gives whole periods of lateness: 25000 microseconds late is 2, and 9999 is 0, which counts as
  // on time. Widening before the negation keeps the lowest int32_t value from overflowing.
  return static_cast<int>(-static_cast<int64_t>(d) / static_cast<int64_t>(kChunkPeriodUs));
}

// ---------------------------------------------------------------------------
// Worker callbacks.

static int32_t KelPCMStop(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  return 0;
}

static int32_t KelPCMNew(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  return 0;
}

static int32_t KelPCMPlay(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  KelPCM *s = static_cast<KelPCM *>(arg);
  if (s == nullptr) return -EINVAL;
  // Must come before any use of the stream: the address came through a queue and may have been
  // released meanwhile, and this lookup checks it without reading it.
  KelPCM *conflict = KelAddPCMInList(s);
  int ret;
  if (conflict == nullptr) {
    s->times = 0;
    ret = KelPCMdoOpen(s);
  } else {
    ret = -EINVAL;
  }
  if (ret < 0) LOG_ERR("%s PCM %p open failed!", __func__, arg);
  // A made stream refused for a busy card never runs: release it now.
  if (conflict != nullptr && conflict != s) KelPCMFree(&s);
  return ret;
}

static int32_t KelPCMPause(void *arg) {
  KelPCM *s = static_cast<KelPCM *>(arg);
  if (s == nullptr) return -EINVAL;
  LOG_ERR("%s %p", __func__, arg);
  // Unlinking comes first so that lookups by other threads stop finding the stream before its
  // device and buffers go. An address this worker neither owns nor finds abandoned is left unread,
  // and the result is still 0.
  if (KelDelPCMInList(s) != nullptr) {
    s->times = 0;
    KelPCMdoClose(s);
    KelPCMFree(&s);
  } else if (KelTakeAbandonedPCM(s)) {
    KelPCMFree(&s);
  }
  return 0;
}

static int32_t KelPCMContinue(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  KelPCM *s = static_cast<KelPCM *>(arg);
  if (s == nullptr) return -EINVAL;
  // A continue may still arrive for a stream already paused. It ends here with -ENODATA before the
  // stream is read.
  if (KelFindPCMInListAs(s, true) == nullptr) {
    LOG_ERR("pcm %p has been removed.", arg);
    return -ENODATA;
  }
  // Zero means no grid yet: this is the first step, or the previous one fell a full period behind.
  // The current time becomes tick 0.
  if (s->baseTimeUs == 0) {
    s->baseTimeUs = KelUpTicksUs();
    LOG_ERR("%s", __func__);
  }
  int ret = 0;
  bool looped = false;
  // Capture runs first so that a chunk taken from the card can be looped and played in the same
  // step. An error in one stage skips the later ones and the wait.
  if (s->playMode & KELPCM_CAPTURE) ret = KelPCMPumpCapture(s);
  if (ret == 0 && (s->playMode & KELPCM_LOOP)) looped = KelPCMLoopCopy(s);
  if (ret == 0 && (s->playMode & KELPCM_PLAYBACK)) ret = KelPCMPumpPlayback(s, looped);
  if (ret != 0) {
    LOG_ERR("failed: %s", snd_strerror(ret));
    return ret;
  }
  const int late = KelPCMCountDelay(s);
  // After a delay of one period or more the grid is dropped and restarted at the next step, so the
  // missed steps are not run in a burst. A smaller delay keeps the grid, and the next wait is
  // simply shorter.
  if (late != 0) {
    LOG_ERR("KelPCMCountDelay count(%d).", late);
    s->baseTimeUs = 0;
    s->times = 0;
  }
  LOG_DEBUG("end");
  return 0;
}

// The initialiser is positional and must follow the field order of KelThreadOps, where pause comes
// before play.
static const KelThreadOps pcm_thread_ops = {KelPCMStop, KelPCMNew, KelPCMPause, KelPCMPlay, KelPCMContinue};

// ---------------------------------------------------------------------------
// Request interface.

static bool KelIsRate(int32_t rate) { return rate == 8000 || rate == 16000 || rate == 24000 || rate == 48000; }

static bool KelIsChannels(int32_t channels) { return channels == 1 || channels == 2; }

static int KelCheckKelPCMFormat(const KelPCMFormat *b) {
  // The four accepted rates are multiples of 100, so 10 ms is a whole number of frames: 80 at 8000
  // Hz, 480 at 48000 Hz. A format of 0 counts as not set.
  if (!KelIsRate(b->sampleRate) || !KelIsChannels(b->channels) || b->format == 0) return -EINVAL;
  if (b->reSampleRate != 0 && (!KelIsRate(b->reSampleRate) || !KelIsChannels(b->reChannels) || b->reFormat == 0)) {
    return -EINVAL;
  }
  if (b->cardname[0] == '\0') return -EINVAL;
  return 0;
}

static int KelCheckKelPCMFormatStruct(const KelPCMConfig *cfg) {
  if (cfg == nullptr) return -EINVAL;
  // Stays the result when neither direction has a sample rate. A direction counts as described by
  // its rate, not by playMode, so one that is filled in but not requested must still be valid.
  int ret = -EINVAL;
  if (cfg->capture.sampleRate != 0) {
    ret = KelCheckKelPCMFormat(&cfg->capture);
    if (ret != 0) {
      LOG_ERR("CAPTURE FORMAT ERROR.");
      KElKelPCMFormatPrint(&cfg->capture);
      return ret;
    }
  }
  if (cfg->playback.sampleRate != 0) {
    ret = KelCheckKelPCMFormat(&cfg->playback);
    if (ret != 0) {
      LOG_ERR("PLAYBACK FORMAT ERROR.");
      KElKelPCMFormatPrint(&cfg->playback);
      return ret;
    }
  }
  return ret;
}

// Formats a worker name into its 32-byte buffer; longer names are cut.
__attribute__((format(printf, 2, 3))) static void KelPCMFormatName(char name[kWorkerNameSize], const char *fmt,
                                                                    ...) {
  // Clearing all 32 bytes matters because KelPCMPostRequest copies the entire array, not just the
  // text.
  memset(name, 0, kWorkerNameSize);
  va_list args;
  va_start(args, fmt);
  vsnprintf(name, kWorkerNameSize, fmt, args);
  va_end(args);
}

static void KelPCMWorkerName(const KelPCMConfig *cfg, char name[kWorkerNameSize]) {
  // The order decides who runs a mixed stream: without the loop bit, one with both directions goes
  // to the playback card's worker. Card "hw:0" gives "hw:0_ply". A pause must describe the same
  // mode and cards as the play, or it reaches another worker.
  if (cfg->playMode & KELPCM_LOOP) {
    KelPCMFormatName(name, "%.32s_%.32s_loop", cfg->capture.cardname, cfg->playback.cardname);
  } else if (cfg->playMode & KELPCM_PLAYBACK) {
    KelPCMFormatName(name, "%.32s_ply", cfg->playback.cardname);
  } else if (cfg->playMode & KELPCM_CAPTURE) {
    KelPCMFormatName(name, "%.32s_cap", cfg->capture.cardname);
  } else {
    memset(name, 0, kWorkerNameSize);
  }
}

// Yields the same names as KelPCMWorkerName does for single-direction streams, so both request
// forms share one worker per card and direction.
static void KelPCMDirectionWorkerName(const KelPCMFormat *b, const char *suffix, char name[kWorkerNameSize]) {
  KelPCMFormatName(name, "%.32s_%s", b->cardname, suffix);
}

static int KelPCMPostRequest(const char name[kWorkerNameSize], KelPCM *s, int32_t item) {
  static_assert(sizeof(KelMsg::name) == kWorkerNameSize, "worker names fill a message's name");
  KelMsg msg;
  memset(&msg, 0, sizeof(msg));
  memcpy(msg.name, name, sizeof(msg.name));
  msg.name[sizeof(msg.name) - 1] = '\0';
  msg.arg = s;
  msg.item = item;
  return KelUserSendMsg(&msg);
}

// Hands a made stream to its worker; a stream no worker will ever run is
// released instead, and the result is then null.
static KelPCM *KelPCMHandToWorker(const char name[kWorkerNameSize], KelPCM *s) {
  // Once posted, the stream belongs to the worker, which may already have released it if the card
  // was busy; callers should treat the result as a handle. On failure KelPCMFree also clears s,
  // which makes the returned value null.
  if (KelPCMThreadStart(name) != 0 || KelPCMPostRequest(name, s, KEL_THREAD_PLAY) != 0) {
    KelPCMFree(&s);
  }
  return s;
}

static void KelPCMRequestPause(const char name[kWorkerNameSize], KelPCM *s) {
  // The mark has to be set before the message is posted, or the worker could handle the pause
  // without seeing it and leave an unopened stream behind. Clearing the private data means
  // callbacks still running read null from then on.
  KelMarkPausePCM(s);
  KelPCMSetPrivateData(s, nullptr);
  KelPCMPostRequest(name, s, KEL_THREAD_PAUSE);
}

KelPCM *KelPCMSendMsg(KelPCMConfig *cfg, int code) {
  if (cfg == nullptr) return nullptr;
  char name[kWorkerNameSize];
  KelPCMWorkerName(cfg, name);
  // Without a direction there is no worker to address: the empty name
  // would reach whatever thread sits in the first pool slot.
  if (name[0] == '\0') return nullptr;
  if (code == KEL_THREAD_PLAY) {
    if (KelCheckKelPCMFormatStruct(cfg) != 0) return nullptr;
    KelPCM *s = nullptr;
    if (KelPCMCreate(&s, cfg) == 0) s = KelPCMHandToWorker(name, s);
    LOG_ERR("%s PLAY %p ", __func__, (void *)s);
    return s;
  }
  if (code == KEL_THREAD_PAUSE) {
    // The handle is treated as a bare address: it is looked up in the registry before anything
    // behind it is read.
    KelPCM *handle = static_cast<KelPCM *>(cfg->privatebuffer);
    if (handle != nullptr) {
      LOG_ERR("%s PAUSE  %p", __func__, (void *)handle);
      KelPCMRequestPause(name, handle);
    }
  }
  return nullptr;
}

// Keeps only one direction of a stream made from a whole description.
static void KelPCMKeepDirection(KelPCM *s, int direction) {
  KelPCMFormat *other = direction == KELPCM_CAPTURE ? &s->playback : &s->capture;
  // Release destroys the ring mutex and frees the buffers; the memset then leaves a direction that
  // close and print code skips. It must happen before the hand-over, while no worker can use the
  // block. Setting playMode also drops the loop bit, since the pipe now joins the halves.
  KelPCMFormatRelease(other);
  memset(other, 0, sizeof(*other));
  s->playMode = direction;
}

struct KelPCMSubRequest {
  int direction;
  const char *suffix;
  KelPCM **out;
  int *pipeEnd;  // the loop pipe end this sub-stream takes, or 0
};

static void KelPCMPlaySubStream(KelPCMConfig *cfg, const KelPCMSubRequest &req) {
  const KelPCMFormat *b = req.direction == KELPCM_CAPTURE ? &cfg->capture : &cfg->playback;
  char name[kWorkerNameSize];
  KelPCMDirectionWorkerName(b, req.suffix, name);
  KelPCM *s = nullptr;
  if (KelPCMCreate(&s, cfg) == 0) {
    // A pipe end replaces the caller's callbacks with the loop pair: the capture half writes the
    // pipe and the playback half reads it.
    if (*req.pipeEnd != 0) {
      s->pipeFd = *req.pipeEnd;
      s->pcmOps = &pcm_loop_ops;
    }
    KelPCMKeepDirection(s, req.direction);
    s = KelPCMHandToWorker(name, s);
    // Ownership of the end passes only on success. KelPCMFree does not close pipeFd, so after a
    // failed hand-over the end stays nonzero and KelPCMSendMsg2 closes it once.
    if (s != nullptr) {
      *req.pipeEnd = 0;  // the sub-stream's now, closed at its pause
      *req.out = s;
    }
  }
  LOG_ERR("%s PLAY ", "KelPCMSendMsg2");
}

static void KelPCMPauseSubStream(KelPCMConfig *cfg, const KelPCMSubRequest &req) {
  // For a pause, out is an input holding the handle from the play request; a null handle means
  // that half was not started.
  if (req.out == nullptr || *req.out == nullptr) return;
  const KelPCMFormat *b = req.direction == KELPCM_CAPTURE ? &cfg->capture : &cfg->playback;
  char name[kWorkerNameSize];
  KelPCMDirectionWorkerName(b, req.suffix, name);
  LOG_ERR("%s PAUSE ", "KelPCMSendMsg2");
  KelPCMRequestPause(name, *req.out);
}

static int KelPCMSubRequestRun(KelPCMConfig *cfg, const KelPCMSubRequest &req, int code, bool bothOut) {
  if (!(cfg->playMode & req.direction)) return 0;
  if (code == KEL_THREAD_PLAY) {
    // Both halves are tested against the same description, so a bad format or missing result
    // pointer stops the request at the first half, before a worker starts. A failed creation still
    // gives 0 and leaves the caller's handle unwritten, so handles should be null beforehand.
    if (KelCheckKelPCMFormatStruct(cfg) != 0 || !bothOut) return -EINVAL;
    KelPCMPlaySubStream(cfg, req);
  } else if (code == KEL_THREAD_PAUSE) {
    KelPCMPauseSubStream(cfg, req);
  }
  return 0;
}

int KelPCMSendMsg2(KelPCMConfig *cfg, KelPCM **capOut, KelPCM **plyOut, int code) {
  if (cfg == nullptr) return -EINVAL;
  int ends[2] = {0, 0};  // read end, write end
  // Only a play request makes a pipe: nothing would ever close one made
  // for a pause.
  if ((cfg->playMode & KELPCM_LOOP) && code == KEL_THREAD_PLAY && pipe(ends) != 0) {
    ends[0] = 0;
    ends[1] = 0;
  }
  const bool bothOut = capOut != nullptr && plyOut != nullptr;
  // The capture half takes the write end and the playback half the read end. Playback is not tried
  // when the capture request is refused.
  int ret = KelPCMSubRequestRun(cfg, {KELPCM_CAPTURE, "cap", capOut, &ends[1]}, code, bothOut);
  if (ret == 0) ret = KelPCMSubRequestRun(cfg, {KELPCM_PLAYBACK, "ply", plyOut, &ends[0]}, code, bothOut);
  // Ends that no sub-stream took (a refused request, a failed creation).
  for (int end : ends) {
    if (end != 0) close(end);
  }
  if (ret != 0) return ret;
  LOG_ERR("State %d ply %p cap %p", code, plyOut ? (void *)*plyOut : nullptr, capOut ? (void *)*capOut : nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// Loop pipe callbacks.

int32_t pcm_loop_outputData(KelPCM *s, void *buf, int32_t len) {
  LOG_DEBUG("%s %p", __func__, (void *)s);
  if (s == nullptr) return -EINVAL;
  if (s->pipeFd == 0) {
    LOG_ERR("LOOP WRITE PIPE LINE failed!!!!");
    return -EINVAL;
  }
  // A failed write gives -1, which the pump does not take as the end of data. The pipe is in
  // blocking mode, so a full one makes the capture worker wait.
  return static_cast<int32_t>(write(s->pipeFd, buf, static_cast<size_t>(len)));
}

int32_t pcm_loop_inputData(KelPCM *s, void *buf, int32_t len) {
  LOG_DEBUG("%s %p", __func__, (void *)s);
  if (s == nullptr) return -EINVAL;
  if (s->pipeFd == 0) {
    LOG_ERR("LOOP WRITE PIPE LINE failed!!!!");
    return -EINVAL;
  }
  memset(buf, 0, static_cast<size_t>(len));
  // Waits while the pipe is empty and its write end open. Fewer bytes than asked leave the rest
  // silent, and end-of-file leaves the chunk silent; len is returned either way, so this half
  // keeps running until its pause.
  if (read(s->pipeFd, buf, static_cast<size_t>(len)) < 0) {
    // A failed read leaves the chunk silent.
  }
  return len;
}

const KelPCMOps pcm_loop_ops = {pcm_loop_inputData, pcm_loop_outputData};

// ---------------------------------------------------------------------------
// Worker start and stop.

int KelPCMThreadStart(const char *name) {
  LOG_ERR("name (%s)", name);
  const int ret = KelLaunchThread(name, pcm_thread_ops);
  if (ret == 0) return 0;
  LOG_ERR("KelLaunchThreadSimple: %s", snd_strerror(ret < 0 ? -ret : ret));
  // An existing worker counts as success, which lets a second play request for the same card reuse
  // it. On other errors what the launch left is torn down, and the launch error is returned, not
  // the teardown's.
  if (ret == -EEXIST) return 0;
  KelPCMThreadStop(name);
  return ret;
}

int KelPCMThreadStop(const char *name) {
  LOG_ERR("");
  // The callbacks are taken off before the thread is destroyed. A failure here is logged and
  // teardown still goes ahead; its result is the one returned.
  int ret = KelDeregisterStateCallBack(name, pcm_thread_ops);
  if (ret != 0) LOG_ERR("KelDeregisterStateCallBack: %s", snd_strerror(ret));
  ret = KelDestroyThreadByName(name);
  if (ret != 0) LOG_ERR("KelDestroyThreadByName: %s", snd_strerror(ret));
  return ret;
}
