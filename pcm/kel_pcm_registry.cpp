// The open-stream registry: the list of open streams under its lock, what
// is known of made streams that have not reached it, which worker owns each
// open stream, and the accessors that look a stream up.
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <new>
#include <unordered_map>

#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"
#include "thread/kel_list.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

// What the registry knows about a stream beyond the open-stream list: made
// streams that have not reached the list yet, and the worker that owns an
// open stream, so that a message left over for a released address never
// acts on another worker's stream that happens to reuse it.
struct KelPCMEntry {
  bool open;
  bool pauseRequested;
  pthread_t owner;
};

using KelPCMEntries = std::unordered_map<const KelPCM *, KelPCMEntry>;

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


void KelForgetPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMRegistryEntries().erase(s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
}

// Records a made stream; false when the registry cannot grow.
bool KelTrackMadePCM(const KelPCM *s) {
  bool tracked = true;
  pthread_mutex_lock(&pcm_open_device_mutex);
  try {
    KelPCMRegistryEntries()[s] = KelPCMEntry{false, false, pthread_t{}};
  } catch (const std::bad_alloc &) {
    tracked = false;
  }
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return tracked;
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

static KelPCMEntry *KelPCMEntryNoLock(const KelPCM *s) {
  KelPCMEntries &entries = KelPCMRegistryEntries();
  auto it = entries.find(s);
  return it == entries.end() ? nullptr : &it->second;
}

static bool KelOwnedByCaller(const KelPCM *s) {
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  return entry != nullptr && entry->open && pthread_equal(entry->owner, pthread_self());
}

// Adds a made stream, owned by the calling worker, at the head of the list.
// An address that is not a made stream (already open, or released) is
// reported as conflicting with itself and is not read.
KelPCM *KelAddPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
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

KelPCM *KelDelPCMInList(KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelFindPCMInListNoLock(s);
  if (found != nullptr && KelOwnedByCaller(s)) {
    list_del_init(&found->list);
    KelPCMRegistryEntries().erase(s);  // released next: no longer a stream for the rings either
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

// Membership for the rings, which exist from a stream's creation: a made
// stream not yet on the list is found as well as an open one.
KelPCM *KelFindRingPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCM *found = KelPCMEntryNoLock(s) != nullptr ? const_cast<KelPCM *>(s) : nullptr;
  if (found == nullptr) LOG_ERR("Not Find pcm(%p).", (const void *)s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return found;
}

// A made stream whose pause was requested before it reached the list (its
// play message was refused by a busy worker) is taken out for release.
bool KelTakeAbandonedPCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  const KelPCMEntry *entry = KelPCMEntryNoLock(s);
  const bool abandoned = entry != nullptr && !entry->open && entry->pauseRequested;
  if (abandoned) KelPCMRegistryEntries().erase(s);
  pthread_mutex_unlock(&pcm_open_device_mutex);
  return abandoned;
}

void KelMarkPausePCM(const KelPCM *s) {
  pthread_mutex_lock(&pcm_open_device_mutex);
  KelPCMEntry *entry = KelPCMEntryNoLock(s);
  if (entry != nullptr && !entry->open) entry->pauseRequested = true;
  pthread_mutex_unlock(&pcm_open_device_mutex);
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
