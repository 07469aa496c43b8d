// The open-stream registry: the list of open streams under its lock, and
// what is known of every stream a request made, from its creation to its
// release: whether it is made, open or refused, which worker it was handed
// to and which worker runs it, the devices it opened, and the accessors
// that look a stream up.
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "kel_pcm.h"
#include "kel_thread.h"
#include "pcm/kel_pcm_internal.h"
#include "thread/kel_list.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

enum class KelStage {
  kMade,       // made; its worker has not taken it
  kOpen,       // in the open-stream list, run by `owner`
  kRefused,    // refused by its request or its worker; a pause releases it
  kReleasing,  // taken out by whoever releases it now
};

struct KelPCMDevice {
  void *hctx;         // the device handle once its open returned
  int32_t openError;  // the open's failure, else 0
};

struct KelPCMEntry {
  KelStage stage = KelStage::kMade;
  KelStage before = KelStage::kMade;  // the stage it is being released from
  bool pauseRequested = false;
  bool posted = false;               // its play message reached the worker's queue
  bool owned = false;
  pthread_t owner{};                 // the worker that runs or refused it
  char worker[kWorkerNameSize] = {};  // the worker a request handed it to
  int32_t playMode = 0;
  int32_t ringCapacity[2] = {0, 0};  // playback, capture
  KelPCMDevice device[2] = {};
  bool hasLast = false;
  KelPCMStreamStatus last{};  // figures at its removal from the list
};

using KelPCMEntries = std::unordered_map<const KelPCM *, KelPCMEntry>;
using KelCardKey = std::pair<std::string, int>;
using KelCardStreams = std::map<KelCardKey, const KelPCM *>;

// Released stream objects are kept this many releases before their memory
// is freed, so that a new stream does not take the address of one just
// released and a late pause or query of the old handle cannot reach it.
constexpr int kRetiredStreams = 16;

int DirectionIndex(int direction) { return direction == KELPCM_CAPTURE ? 1 : 0; }

const int kDirections[2] = {KELPCM_PLAYBACK, KELPCM_CAPTURE};

}  // namespace

static KelPCM *KelPCMOfLink(KelListHead *link) {
  return reinterpret_cast<KelPCM *>(reinterpret_cast<char *>(link) - offsetof(KelPCM, list));
}

static KelListHead pcm_open_device = {&pcm_open_device, &pcm_open_device};
static pthread_mutex_t pcm_open_device_mutex = PTHREAD_MUTEX_INITIALIZER;

// Never destroyed: workers may still look streams up while the process exits.
static KelPCMEntries &KelPCMRegistryEntries() {
  static KelPCMEntries *entries = new KelPCMEntries();
  return *entries;
}

static KelCardStreams &KelPCMCardStreams() {
  static KelCardStreams *streams = new KelCardStreams();
  return *streams;
}

static KelPCMEntry *KelPCMEntryNoLock(const KelPCM *s) {
  KelPCMEntries &entries = KelPCMRegistryEntries();
  auto it = entries.find(s);
  return it == entries.end() ? nullptr : &it->second;
}

static void KelBeginReleaseNoLock(KelPCMEntry *entry) {
  entry->before = entry->stage;
  entry->stage = KelStage::kReleasing;
}

static bool KelIsSelf(const KelPCMEntry &entry) { return entry.owned && pthread_equal(entry.owner, pthread_self()); }

static bool KelSameWorker(const KelPCMEntry &entry, const char *worker) {
  return entry.worker[0] != '\0' && strncmp(entry.worker, worker, kWorkerNameSize) == 0;
}

static void KelCaptureShape(KelPCMEntry *entry, const KelPCM *s) {
  entry->playMode = s->playMode;
  entry->ringCapacity[0] = s->playback.ringSize;
  entry->ringCapacity[1] = s->capture.ringSize;
}

// Records a made stream; false when the registry cannot grow. A stream made
// at an address that was released before replaces everything known of it.
bool KelTrackMadePCM(const KelPCM *s) {
  bool tracked = true;
  pthread_mutex_lock(&pcm_open_device_mutex);
  try {
    KelPCMEntry &entry = KelPCMRegistryEntries()[s];
    entry = KelPCMEntry{};
    KelCaptureShape(&entry, s);
  } catch (const std::bad_alloc &) {
    tracked = false;
  }
  KelForgetReleasedNoLock(s);
  KelCardStreams &cards = KelPCMCardStreams();
  for (auto it = cards.begin(); it != cards.end();) {
    it = it->second == s ? cards.erase(it) : std::next(it);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return tracked;
}

// The figures of a stream being released: those taken at its removal from
// the list, else (never opened) its shape alone.
static KelPCMStreamStatus KelReleasedStatusNoLock(const KelPCMEntry &entry) {
  KelPCMStreamStatus st = entry.last;
  if (!entry.hasLast) {
    memset(&st, 0, sizeof(st));
    st.playMode = entry.playMode;
    memcpy(st.worker, entry.worker, sizeof(st.worker));
    st.playback.ringCapacity = entry.ringCapacity[0];
    st.capture.ringCapacity = entry.ringCapacity[1];
  }
  st.state = KELPCM_STREAM_RELEASED;
  st.pauseCompleted = 1;
  return st;
}

// Called as a stream is freed: what was known of it becomes its record.
void KelForgetPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  if (entry != nullptr) {
    KelRememberReleasedNoLock(s, KelReleasedStatusNoLock(*entry));
    KelPCMRegistryEntries().erase(s);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

void KelRetirePCM(KelPCM *s) {
  static KelPCM *retired[kRetiredStreams] = {};
  static int next = 0;
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *oldest = retired[next];
  retired[next] = s;
  next = (next + 1) % kRetiredStreams;
  pthread_mutex_unlock(&pcm_open_device_mutex);
  free(oldest);
}

static KelPCM *KelFindPCMInListNoLock(const KelPCM *s) {
  for (KelListHead *at = pcm_open_device.next; at != &pcm_open_device; at = at->next) {
    KelPCM *e = KelPCMOfLink(at);
    if (e == s) return e;
  }
  return nullptr;
}

static bool KelSameCard(const char *a, const char *b) { return strncmp(a, b, 32) == 0; }

static KelPCM *KelFindNamePCMInListNoLock(const KelPCM *s) {
  for (KelListHead *at = pcm_open_device.next; at != &pcm_open_device; at = at->next) {
    KelPCM *e = KelPCMOfLink(at);
    if ((s->playMode & KELPCM_PLAYBACK) && KelSameCard(e->playback.cardname, s->playback.cardname)) return e;
    if ((s->playMode & KELPCM_CAPTURE) && KelSameCard(e->capture.cardname, s->capture.cardname)) return e;
    if (e == s) return e;
  }
  return nullptr;
}

static bool KelOwnedByCaller(const KelPCM *s) {
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  return entry != nullptr && entry->stage == KelStage::kOpen && KelIsSelf(*entry);
}

// Adds a made stream, owned by the calling worker, at the head of the list.
// An address that is not a made stream (already open, refused, released,
// or one whose pause came before its play) is reported as conflicting with
// itself and is not read.
KelPCM *KelAddPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  KelPCM *conflict = s;
  if (entry != nullptr && entry->stage == KelStage::kMade && !entry->pauseRequested) {
    conflict = KelFindNamePCMInListNoLock(s);
  }
  if (conflict == nullptr) {
    list_add(&s->list, &pcm_open_device);
    entry->stage = KelStage::kOpen;
    entry->owned = true;
    entry->owner = pthread_self();
    LOG_ERR("%s create %p", __func__, (void *)s);
  } else {
    LOG_ERR("%s find %p", __func__, (void *)s);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return conflict;
}

// The figures of an open stream as it leaves the list, for its record.
static void KelTakeLastFiguresNoLock(KelPCMEntry *entry, const KelPCM *s) {
  KelPCMStreamStatus &st = entry->last;
  memset(&st, 0, sizeof(st));
  st.playMode = entry->playMode;
  memcpy(st.worker, entry->worker, sizeof(st.worker));
  for (int direction : kDirections) {
    if (!(entry->playMode & direction)) continue;
    KelPCMDirectionStatus *d = direction == KELPCM_CAPTURE ? &st.capture : &st.playback;
    const KelPCMDevice &dev = entry->device[DirectionIndex(direction)];
    KelPCMFillDirectionNoLock(s, direction, dev.hctx, dev.openError, d);
    if (d->device != KELPCM_DEVICE_FAILED) d->device = KELPCM_DEVICE_CLOSED;
    d->deviceRingBytes = 0;
  }
  entry->hasLast = true;
  entry->device[0] = KelPCMDevice{};
  entry->device[1] = KelPCMDevice{};
}

static void KelUnlistNoLock(KelPCM *s, KelPCMEntry *entry) {
  list_del_init(&s->list);
  KelTakeLastFiguresNoLock(entry, s);
  KelBeginReleaseNoLock(entry);
}

KelPCM *KelDelPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelFindPCMInListNoLock(s);
  if (found != nullptr && KelOwnedByCaller(s)) {
    KelUnlistNoLock(found, KelPCMEntryNoLock(s));
    LOG_ERR("%s find %p", __func__, (void *)s);
  } else {
    found = nullptr;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return found;
}

// Membership for application threads (any open stream) or for the worker
// (only the streams it owns).
KelPCM *KelFindPCMInListAs(const KelPCM *s, bool ownerOnly) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelFindPCMInListNoLock(s);
  if (found != nullptr && ownerOnly && !KelOwnedByCaller(s)) found = nullptr;
  if (found == nullptr) LOG_ERR("Not Find pcm(%p).", (const void *)s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return found;
}

KelPCM *KelFindPCMInList(const KelPCM *s) { return KelFindPCMInListAs(s, false); }

// A made or refused stream whose pause was asked for before its worker
// played it is taken out for release.
bool KelTakeAbandonedPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  const bool abandoned = entry != nullptr && entry->pauseRequested &&
                         (entry->stage == KelStage::kMade || entry->stage == KelStage::kRefused);
  if (abandoned) KelBeginReleaseNoLock(entry);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return abandoned;
}

// A worker runs one stream at a time: a stream is handed to it only while
// no other stream handed to it waits or runs without a pause asked for.
// Otherwise its play message would reach a busy worker, which drops it. A
// made stream whose play message was posted to a worker that has gone
// since (its queue discarded) waits for nothing: it is refused, and its
// pause releases it.
static bool KelWorkerBusyNoLock(const KelPCM *s, const char *worker) {
  bool busy = false;
  for (auto &kv : KelPCMRegistryEntries()) {
    KelPCMEntry &e = kv.second;
    if (kv.first == s || !KelSameWorker(e, worker) || e.pauseRequested) continue;
    if (e.stage == KelStage::kMade && e.posted && KelGetThreadByName(worker) == nullptr) {
      e.stage = KelStage::kRefused;
      continue;
    }
    if (e.stage == KelStage::kMade || e.stage == KelStage::kOpen) busy = true;
  }
  return busy;
}

static void KelNoteCardStreamNoLock(const KelPCM *s) {
  try {
    for (int direction : kDirections) {
      if (!(s->playMode & direction)) continue;
      const KelPCMFormat *b = direction == KELPCM_CAPTURE ? &s->capture : &s->playback;
      // Not operator[]: it would export the standard library's piecewise tag.
      KelCardKey key(std::string(b->cardname, strnlen(b->cardname, sizeof(b->cardname))), direction);
      KelCardStreams &cards = KelPCMCardStreams();
      auto it = cards.find(key);
      if (it != cards.end()) {
        it->second = s;
      } else {
        cards.emplace(std::move(key), s);
      }
    }
  } catch (const std::bad_alloc &) {
    // The card's status then names the card's earlier stream.
  }
}

bool KelClaimWorkerPCM(const KelPCM *s, const char *worker) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  bool claimed = false;
  if (entry != nullptr && entry->stage == KelStage::kMade) {
    KelCaptureShape(entry, s);
    if (KelWorkerBusyNoLock(s, worker)) {
      entry->stage = KelStage::kRefused;
      LOG_ERR("%s %s is busy: %p refused", __func__, worker, (const void *)s);
    } else {
      memcpy(entry->worker, worker, kWorkerNameSize);
      entry->worker[kWorkerNameSize - 1] = '\0';
      KelNoteCardStreamNoLock(s);
      claimed = true;
    }
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return claimed;
}

void KelMarkPostedPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  if (entry != nullptr) entry->posted = true;
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

bool KelTakeUnplayedPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  const bool taken = entry != nullptr && (entry->stage == KelStage::kMade || entry->stage == KelStage::kRefused);
  if (taken) KelBeginReleaseNoLock(entry);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return taken;
}

KelPCMPauseRoute KelRoutePausePCM(const KelPCM *s, char worker[kWorkerNameSize]) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  KelPCMPauseRoute route = kKelPauseNothing;
  if (entry == nullptr || entry->stage == KelStage::kReleasing) {
    route = kKelPauseNothing;
  } else if (entry->stage == KelStage::kRefused) {
    // Nothing of a refused stream is used by its worker any more.
    KelBeginReleaseNoLock(entry);
    route = kKelPauseFreeHere;
  } else {
    entry->pauseRequested = true;
    if (entry->worker[0] != '\0') memcpy(worker, entry->worker, kWorkerNameSize);
    route = kKelPausePost;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return route;
}

static void KelClosePipeEnd(KelPCM *s) {
  if (s->pipeFd != 0) {
    close(s->pipeFd);
    s->pipeFd = 0;
  }
}

void KelFreeUnplayedPCM(KelPCM *s) {
  KelClosePipeEnd(s);
  KelPCMFree(&s);
}

void KelRefusePCM(KelPCM *s) {
  // The other half of a loop sees the pipe close instead of waiting on it.
  KelClosePipeEnd(s);
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  if (entry != nullptr && entry->stage == KelStage::kMade) {
    entry->stage = KelStage::kRefused;
    entry->owned = true;
    entry->owner = pthread_self();
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

KelPCM *KelTakeOwnedPCM(bool *open) {
  KelPCM *taken = nullptr;
  pthread_mutex_lock(&pcm_open_device_mutex);
  for (auto &kv : KelPCMRegistryEntries()) {
    KelPCMEntry &e = kv.second;
    if (!KelIsSelf(e) || (e.stage != KelStage::kOpen && e.stage != KelStage::kRefused)) continue;
    taken = const_cast<KelPCM *>(kv.first);
    *open = e.stage == KelStage::kOpen;
    if (*open) {
      KelUnlistNoLock(taken, &e);
    } else {
      KelBeginReleaseNoLock(&e);
    }
    break;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return taken;
}

int KelCountOpenForWorker(const char *worker) {
  int count = 0;
  pthread_mutex_lock(&pcm_open_device_mutex);
  for (const auto &kv : KelPCMRegistryEntries()) {
    const KelPCMEntry &e = kv.second;
    // A stream being released counts until it is freed.
    if (KelSameWorker(e, worker) && e.owned && (e.stage == KelStage::kOpen || e.stage == KelStage::kReleasing)) {
      ++count;
    }
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return count;
}

KelPCM *KelTakeMadeForWorker(const char *worker) {
  KelPCM *taken = nullptr;
  pthread_mutex_lock(&pcm_open_device_mutex);
  for (auto &kv : KelPCMRegistryEntries()) {
    KelPCMEntry &e = kv.second;
    if (e.stage != KelStage::kMade || !KelSameWorker(e, worker)) continue;
    KelBeginReleaseNoLock(&e);
    taken = const_cast<KelPCM *>(kv.first);
    break;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return taken;
}

void KelNoteDeviceOpenPCM(const KelPCM *s, int direction, void *hctx, int result) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  if (entry != nullptr && entry->stage == KelStage::kOpen) {
    entry->device[DirectionIndex(direction)] = KelPCMDevice{hctx, result};
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

// The status query.

static int32_t KelStreamStateOf(KelStage stage) {
  switch (stage) {
    case KelStage::kMade:
      return KELPCM_STREAM_MADE;
    case KelStage::kOpen:
      return KELPCM_STREAM_OPEN;
    case KelStage::kRefused:
      return KELPCM_STREAM_REFUSED;
    case KelStage::kReleasing:
      break;
  }
  return KELPCM_STREAM_RELEASED;
}

static void KelEntryStatusNoLock(const KelPCM *s, const KelPCMEntry &entry, KelPCMStreamStatus *out) {
  // A stream being released shows the stage it leaves until it is freed.
  if (entry.stage == KelStage::kReleasing && entry.hasLast) *out = entry.last;
  out->state = KelStreamStateOf(entry.stage == KelStage::kReleasing ? entry.before : entry.stage);
  out->pauseCompleted = 0;  // set once the release has completed
  out->playMode = entry.playMode;
  memcpy(out->worker, entry.worker, sizeof(out->worker));
  if (entry.stage == KelStage::kReleasing) return;
  for (int direction : kDirections) {
    if (!(entry.playMode & direction)) continue;
    const int i = DirectionIndex(direction);
    KelPCMDirectionStatus *d = direction == KELPCM_CAPTURE ? &out->capture : &out->playback;
    d->ringCapacity = entry.ringCapacity[i];
    if (entry.stage == KelStage::kOpen) {
      KelPCMFillDirectionNoLock(s, direction, entry.device[i].hctx, entry.device[i].openError, d);
    }
  }
}

bool KelRegistryStatus(const KelPCM *s, KelPCMStreamStatus *out) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  bool known = true;
  if (entry != nullptr) {
    KelEntryStatusNoLock(s, *entry, out);
  } else {
    known = KelFindReleasedNoLock(s, out);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return known;
}

const KelPCM *KelRegistryCardStream(const char *cardname, int direction) {
  const KelPCM *s = nullptr;
  pthread_mutex_lock(&pcm_open_device_mutex);
  try {
    const KelCardStreams &cards = KelPCMCardStreams();
    auto it = cards.find(KelCardKey(std::string(cardname, strnlen(cardname, kCardNameMax)), direction));
    if (it != cards.end()) s = it->second;
  } catch (const std::bad_alloc &) {
    s = nullptr;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return s;
}

// Accessors.

int KelPCMStatusChange(KelPCM *s, const KelPCMStatus *st) {
  if (st == nullptr) return -EINVAL;
  int ret = 0;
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
    const KelPCMFormat *b = (direction & KELPCM_CAPTURE) ? &s->capture : &s->playback;
    total = KelPCMLoadInt(&b->totalframeSize);
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return total;
}
