// The registry of stream records: live records, the open-stream list and
// the released records kept for the status query, under one lock, and the
// accessors that look a stream up.
#include "pcm/kel_pcm_registry.h"

#include "pcm/kel_pcm_release.h"
#include "pcm/kel_pcm_ring.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <new>
#include <unordered_set>

#include "kel_pcm.h"
#include "kel_thread.h"
#include "thread/kel_list.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

using KelLiveRecords = std::unordered_set<const KelPCMRecord *>;

const int kDirections[2] = {KELPCM_PLAYBACK, KELPCM_CAPTURE};

}  // namespace

static KelListHead pcm_open_device = {&pcm_open_device, &pcm_open_device};
static pthread_mutex_t pcm_open_device_mutex = PTHREAD_MUTEX_INITIALIZER;
static KelPCMRecord *newestReleased = nullptr;
static uint32_t handedCount = 0;

class KelRegistryLock {
 public:
  KelRegistryLock() { pthread_mutex_lock(&pcm_open_device_mutex); }
  ~KelRegistryLock() { pthread_mutex_unlock(&pcm_open_device_mutex); }
  KelRegistryLock(const KelRegistryLock &) = delete;
  KelRegistryLock &operator=(const KelRegistryLock &) = delete;
};

// Never destroyed: workers may still look streams up while the process exits.
static KelLiveRecords &KelLive() {
  static KelLiveRecords *live = new KelLiveRecords();
  return *live;
}

static KelPCMRecord *KelLiveRecordNoLock(const KelPCM *s) {
  if (s == nullptr) return nullptr;
  const KelPCMRecord *r = KelRecordOf(s);
  return KelLive().count(r) != 0 ? const_cast<KelPCMRecord *>(r) : nullptr;
}

static KelPCM *KelPCMOfLink(KelListHead *link) {
  return reinterpret_cast<KelPCM *>(reinterpret_cast<char *>(link) - offsetof(KelPCM, list));
}

static bool KelListed(const KelPCMRecord *r) {
  return r->stage == KelStreamStage::kOpen || r->stage == KelStreamStage::kPausing;
}

static bool KelIsSelf(const KelPCMRecord *r) { return r->owned && pthread_equal(r->owner, pthread_self()); }

static bool KelSameWorker(const KelPCMRecord *r, const char *worker) {
  return r->worker[0] != '\0' && strncmp(r->worker, worker, kWorkerNameSize) == 0;
}

static void KelCaptureShape(KelPCMRecord *r) {
  r->playMode = r->pcm.playMode;
  r->ringCapacity[0] = r->pcm.playback.ringSize;
  r->ringCapacity[1] = r->pcm.capture.ringSize;
}

bool KelRegisterMadePCM(KelPCMRecord *r) {
  KelRegistryLock lock;
  try {
    KelLive().insert(r);
  } catch (const std::bad_alloc &) {
    return false;
  }
  r->stage = KelStreamStage::kMade;
  KelCaptureShape(r);
  return true;
}

// The figures of an open stream as it leaves the list, for its record.
static void KelTakeLastFiguresNoLock(KelPCMRecord *r);

static bool KelRingLive(const KelStreamStage stage) {
  return stage == KelStreamStage::kMade || stage == KelStreamStage::kHanded || stage == KelStreamStage::kOpen;
}

static KelStreamAction KelStepNoLock(KelPCMRecord *r, KelStreamEvent event) {
  const KelStreamStep step = KelStreamTransition(r->stage, event);
  // Blocking calls waiting on its rings return at once.
  if (KelRingLive(r->stage) && !KelRingLive(step.next)) KelPCMCloseRings(&r->pcm);
  if (step.next == KelStreamStage::kClosing && r->stage != KelStreamStage::kClosing) r->before = r->stage;
  if (step.action == KelStreamAction::kCloseAndFree) {
    list_del_init(&r->pcm.list);  // no longer a stream for the rings and accessors either
    KelTakeLastFiguresNoLock(r);
    LOG_ERR_AS("KelDelPCMInList", "%s find %p", "KelDelPCMInList", (void *)&r->pcm);
  }
  r->stage = step.next;
  return step.action;
}

// A worker runs one stream at a time: a stream is handed to it only while
// no other stream handed to it waits or runs without a pause asked for. A
// handed stream whose play message went to a worker that has gone since
// (its queue discarded) waits for nothing: it is refused, and the caller
// drops its buffers; its pause releases it.
constexpr int kOrphansAtOnce = 8;

struct KelOrphans {
  KelPCM *streams[kOrphansAtOnce];
  int count;
};

static bool KelWorkerBusyNoLock(const KelPCMRecord *self, const char *worker, KelOrphans *orphans) {
  bool busy = false;
  for (const KelPCMRecord *found : KelLive()) {
    if (found == self || !KelSameWorker(found, worker)) continue;
    KelPCMRecord *r = const_cast<KelPCMRecord *>(found);
    const bool orphaned = r->stage == KelStreamStage::kHanded && r->posted && KelGetThreadByName(worker) == nullptr;
    if (orphaned && orphans->count < kOrphansAtOnce) {
      KelStepNoLock(r, KelStreamEvent::kRefused);
      orphans->streams[orphans->count++] = &r->pcm;
    } else if (r->stage == KelStreamStage::kOpen || (r->stage == KelStreamStage::kHanded && !orphaned)) {
      busy = true;
    }
  }
  return busy;
}

static bool KelHandNoLock(KelPCM *s, const char *worker, KelStreamAction *action, KelOrphans *orphans) {
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  *action = KelStreamAction::kNone;
  if (r == nullptr || r->stage != KelStreamStage::kMade) return false;
  KelCaptureShape(r);
  // A refused stream names the worker that refused it.
  memcpy(r->worker, worker, kWorkerNameSize);
  r->worker[kWorkerNameSize - 1] = '\0';
  r->handedSeq = ++handedCount;
  if (KelWorkerBusyNoLock(r, worker, orphans)) {
    LOG_ERR_AS("KelClaimWorkerPCM", "%s %s is busy: %p refused", "KelClaimWorkerPCM", worker, (const void *)s);
    *action = KelStepNoLock(r, KelStreamEvent::kRefused);
    return true;
  }
  KelStepNoLock(r, KelStreamEvent::kHanded);
  return true;
}

bool KelHandPCMToWorker(KelPCM *s, const char *worker, KelStreamAction *action) {
  KelOrphans orphans{{}, 0};
  bool handed = false;
  {
    KelRegistryLock lock;
    handed = KelHandNoLock(s, worker, action, &orphans);
  }
  for (int i = 0; i < orphans.count; ++i) KelCarryOutPCMAction(orphans.streams[i], KelStreamAction::kDrop, worker);
  return handed;
}

void KelMarkPostedPCM(const KelPCM *s) {
  KelRegistryLock lock;
  if (KelPCMRecord *r = KelLiveRecordNoLock(s)) r->posted = true;
}

static KelPCM *KelFindNamePCMInListNoLock(const KelPCM *s) {
  for (KelListHead *at = pcm_open_device.next; at != &pcm_open_device; at = at->next) {
    KelPCM *e = KelPCMOfLink(at);
    if ((s->playMode & KELPCM_PLAYBACK) && strncmp(e->playback.cardname, s->playback.cardname, 32) == 0) return e;
    if ((s->playMode & KELPCM_CAPTURE) && strncmp(e->capture.cardname, s->capture.cardname, 32) == 0) return e;
    if (e == s) return e;
  }
  return nullptr;
}

KelStreamAction KelPlayPCM(KelPCM *s) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  const bool opens = r != nullptr && (r->stage == KelStreamStage::kMade || r->stage == KelStreamStage::kHanded);
  if (r != nullptr && !opens) {
    // Its pause came first (released now), or its own worker plays it again.
    const bool own = KelListed(r) && KelIsSelf(r);
    if (own || r->stage == KelStreamStage::kAbandoned) return KelStepNoLock(r, KelStreamEvent::kPlayed);
  }
  if (!opens || KelFindNamePCMInListNoLock(s) != nullptr) {
    LOG_ERR_AS("KelAddPCMInList", "%s find %p", "KelAddPCMInList", (void *)s);
    if (!opens) return KelStreamAction::kNone;
    r->owned = true;
    r->owner = pthread_self();
    return KelStepNoLock(r, KelStreamEvent::kRefused);
  }
  KelCaptureShape(r);
  list_add(&s->list, &pcm_open_device);
  r->owned = true;
  r->owner = pthread_self();
  LOG_ERR_AS("KelAddPCMInList", "%s create %p", "KelAddPCMInList", (void *)s);
  return KelStepNoLock(r, KelStreamEvent::kPlayed);
}

static void KelCopyWorker(const KelPCMRecord *r, char worker[kWorkerNameSize]) {
  if (worker != nullptr && r->worker[0] != '\0') memcpy(worker, r->worker, kWorkerNameSize);
}

KelStreamAction KelApplyPCMEvent(KelPCM *s, KelStreamEvent event, char worker[kWorkerNameSize]) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr) return KelStreamAction::kNone;
  KelCopyWorker(r, worker);
  return KelStepNoLock(r, event);
}

KelStreamAction KelPCMWorkerGone(KelPCM *s) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr || KelListed(r)) return KelStreamAction::kNone;
  return KelStepNoLock(r, KelStreamEvent::kWorkerStopped);
}

KelStreamAction KelPausePCMFromWorker(KelPCM *s, KelStreamEvent ownEvent, bool *own, char worker[kWorkerNameSize]) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  *own = false;
  if (r == nullptr) return KelStreamAction::kNone;
  // A stream abandoned before its worker played it is released by the
  // first pause that reaches that worker: its play message is not behind.
  const bool ownAbandoned = r->stage == KelStreamStage::kAbandoned && KelSameWorker(r, worker);
  KelCopyWorker(r, worker);
  *own = ownAbandoned || (KelIsSelf(r) && (KelListed(r) || r->stage == KelStreamStage::kRefused));
  return KelStepNoLock(r, *own ? ownEvent : KelStreamEvent::kPauseAsked);
}

static bool KelConcernsStopNoLock(const KelPCMRecord *r, const char *worker, uint32_t handedBefore) {
  if (worker == nullptr) return KelIsSelf(r) && (KelListed(r) || r->stage == KelStreamStage::kRefused);
  if (!KelSameWorker(r, worker) || r->handedSeq >= handedBefore) return false;
  return r->stage == KelStreamStage::kHanded || r->stage == KelStreamStage::kAbandoned ||
         r->stage == KelStreamStage::kRefused;
}

KelPCM *KelTakePCMForStop(const char *worker, uint32_t handedBefore, KelStreamAction *action) {
  KelRegistryLock lock;
  for (const KelPCMRecord *found : KelLive()) {
    if (!KelConcernsStopNoLock(found, worker, handedBefore)) continue;
    KelPCMRecord *r = const_cast<KelPCMRecord *>(found);
    *action = KelStepNoLock(r, KelStreamEvent::kWorkerStopped);
    return &r->pcm;
  }
  return nullptr;
}

uint32_t KelPCMHandedSoFar() {
  KelRegistryLock lock;
  return handedCount + 1;
}

int KelCountOpenForWorker(const char *worker) {
  KelRegistryLock lock;
  int count = 0;
  for (const KelPCMRecord *r : KelLive()) {
    const bool closing = r->stage == KelStreamStage::kClosing && r->owned;  // counts until it is released
    if (KelSameWorker(r, worker) && (KelListed(r) || closing)) ++count;
  }
  return count;
}

// Lets the oldest kept records go once more than kKeptReleasedRecords are kept;
// one still in a put or get stays until a later release.
static void KelLetOldReleasedGoNoLock() {
  int kept = 0;
  for (KelPCMRecord **at = &newestReleased; *at != nullptr;) {
    KelPCMRecord *r = *at;
    if (++kept <= kKeptReleasedRecords || r->ringUsers.load(std::memory_order_acquire) != 0) {
      at = &r->olderReleased;
      continue;
    }
    *at = r->olderReleased;
    KelLive().erase(r);
    KelPCMDeleteRecord(r);
  }
}

void KelFinishReleasePCM(KelPCMRecord *r) {
  KelRegistryLock lock;
  if (KelLive().count(r) == 0) {
    KelPCMDeleteRecord(r);
    return;
  }
  if (KelStepNoLock(r, KelStreamEvent::kReleased) != KelStreamAction::kRetain) return;
  r->releaseDone.store(true);
  KelPCMWakeRingWaiters();
  r->olderReleased = newestReleased;
  newestReleased = r;
  KelLetOldReleasedGoNoLock();
}

void KelNoteDeviceOpenPCM(KelPCM *s, int direction, void *hctx, int result) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr || !KelListed(r)) return;
  const int i = KelDirectionIndex(direction);
  r->hctx[i] = hctx;
  r->openError[i] = result;
}

void KelNoteClosedFiguresPCM(KelPCM *s, int direction, const KelPCMDeviceFigures &last) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr || !r->hasLast || last.state == 0) return;
  KelPCMDirectionStatus &d = r->last[KelDirectionIndex(direction)];
  d.xruns = last.xruns;
  d.cardFrames = last.cardFrames;
  if (last.error != 0) d.error = last.error;
}

bool KelFindOwnPCMInList(const KelPCM *s) {
  KelRegistryLock lock;
  const KelPCMRecord *r = KelLiveRecordNoLock(s);
  const bool found = r != nullptr && KelListed(r) && KelIsSelf(r);
  if (!found) LOG_ERR_AS("KelFindPCMInList", "Not Find pcm(%p).", (const void *)s);
  return found;
}

bool KelEnterPCMRing(const KelPCM *s) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr || !KelRingLive(r->stage)) {
    LOG_ERR_AS("KelFindPCMInList", "Not Find pcm(%p).", (const void *)s);
    return false;
  }
  r->ringUsers.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool KelPinPCM(const KelPCM *s) {
  KelRegistryLock lock;
  KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr) return false;
  r->ringUsers.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void KelLeavePCMRing(const KelPCM *s) {
  const_cast<KelPCMRecord *>(KelRecordOf(s))->ringUsers.fetch_sub(1, std::memory_order_release);
}

// The status query.

static int32_t KelDeviceStateOf(int32_t probed) {
  switch (probed) {
    case kKelALSARunning:
      return KELPCM_DEVICE_RUNNING;
    case kKelALSAFailed:
      return KELPCM_DEVICE_FAILED;
    case kKelALSAClosed:
      return KELPCM_DEVICE_CLOSED;
    case kKelALSAStalled:
      return KELPCM_DEVICE_STALLED;
    case kKelALSASuspended:
      return KELPCM_DEVICE_SUSPENDED;
    case kKelALSADisconnected:
      return KELPCM_DEVICE_DISCONNECTED;
    case kKelALSAFailing:
      return KELPCM_DEVICE_FAILING;
    default:
      return KELPCM_DEVICE_OPENING;
  }
}

struct KelSideFormat {
  int32_t rate;
  int32_t frameBytes;
};

// The application's side of a block and the card's: a playback block
// converts from its plain group to its re group, a capture block the other
// way; a block without conversion has one format for both.
static KelSideFormat KelApplicationSide(const KelPCMFormat *b, int direction) {
  const bool re = direction == KELPCM_CAPTURE && b->reSampleRate != 0;
  return re ? KelSideFormat{b->reSampleRate, b->reFramePerBytes} : KelSideFormat{b->sampleRate, b->framePerBytes};
}

static KelSideFormat KelCardSide(const KelPCMFormat *b, int direction) {
  const bool re = direction == KELPCM_PLAYBACK && b->reSampleRate != 0;
  return re ? KelSideFormat{b->reSampleRate, b->reFramePerBytes} : KelSideFormat{b->sampleRate, b->framePerBytes};
}

static int64_t KelFramesUs(int64_t frames, int32_t rate) { return rate > 0 ? frames * 1000000 / rate : 0; }

// What a frame handed over now waits for until the card plays it, or a
// frame the card takes in now until it is delivered: everything queued
// ahead of it, in the application ring, the device ring, the chunk in the
// device thread's hand and the card itself.
static int32_t KelDelayUs(const KelPCMFormat *b, int direction, const KelPCMDirectionStatus &d,
                          const KelPCMDeviceFigures &f) {
  const KelSideFormat app = KelApplicationSide(b, direction);
  const KelSideFormat card = KelCardSide(b, direction);
  if (app.frameBytes <= 0 || card.frameBytes <= 0) return 0;
  const int64_t cardFrames = static_cast<int64_t>(f.ringBytes) / card.frameBytes + f.heldFrames + f.cardDelayFrames;
  const int64_t us = KelFramesUs(d.ringBytes / app.frameBytes, app.rate) + KelFramesUs(cardFrames, card.rate);
  return static_cast<int32_t>(std::min<int64_t>(us, INT32_MAX));
}

// One direction of a listed stream: the ring's fill, and the device's
// live figures from its probe, which takes no lock.
static void KelFillDirectionNoLock(const KelPCMRecord *r, int direction, KelPCMDirectionStatus *out) {
  const KelPCMFormat *b = direction == KELPCM_CAPTURE ? &r->pcm.capture : &r->pcm.playback;
  const int i = KelDirectionIndex(direction);
  out->ringBytes = KelPCMLoadInt(&b->dataSize);
  out->ringCapacity = r->ringCapacity[i];
  out->correctionPpm = KelPCMGridCorrectionPpm(&r->pcm, direction);
  if (r->openError[i] != 0) {
    out->device = KELPCM_DEVICE_FAILED;
    out->error = r->openError[i];
    return;
  }
  if (r->hctx[i] == nullptr || r->device == nullptr || r->device->probe == nullptr) {
    out->device = KELPCM_DEVICE_OPENING;  // its open has not returned yet
    return;
  }
  KelPCMDeviceFigures figures;
  r->device->probe(r->hctx[i], &figures);
  out->device = KelDeviceStateOf(figures.state);
  out->error = figures.error;
  out->openTries = figures.openTries;
  out->realtime = figures.realtime != 0 && r->workerRealtime ? 1 : 0;
  out->xruns = figures.xruns;
  out->deviceRingBytes = figures.ringBytes;
  out->deviceRingCapacity = figures.ringCapacity;
  out->cardFrames = figures.cardFrames;
  out->recoveries = figures.recoveries;
  out->delayUs = KelDelayUs(b, direction, *out, figures);
}

static void KelShapeStatusNoLock(const KelPCMRecord *r, KelPCMStreamStatus *out) {
  out->playMode = r->playMode;
  memcpy(out->worker, r->worker, sizeof(out->worker));
  out->playback.ringCapacity = r->ringCapacity[0];
  out->capture.ringCapacity = r->ringCapacity[1];
}

static void KelTakeLastFiguresNoLock(KelPCMRecord *r) {
  for (int direction : kDirections) {
    KelPCMDirectionStatus *d = &r->last[KelDirectionIndex(direction)];
    memset(d, 0, sizeof(*d));
    if (!(r->playMode & direction)) continue;
    KelFillDirectionNoLock(r, direction, d);
    if (d->device != KELPCM_DEVICE_FAILED) d->device = KELPCM_DEVICE_CLOSED;
    d->deviceRingBytes = 0;
    d->delayUs = 0;
  }
  r->hasLast = true;
  for (int i = 0; i < 2; ++i) {
    r->hctx[i] = nullptr;
    r->openError[i] = 0;
  }
}

static int32_t KelStreamStateOf(KelStreamStage stage) {
  switch (stage) {
    case KelStreamStage::kMade:
    case KelStreamStage::kHanded:
    case KelStreamStage::kAbandoned:
      return KELPCM_STREAM_MADE;
    case KelStreamStage::kOpen:
    case KelStreamStage::kPausing:
      return KELPCM_STREAM_OPEN;
    case KelStreamStage::kRefused:
      return KELPCM_STREAM_REFUSED;
    case KelStreamStage::kClosing:
    case KelStreamStage::kReleased:
      break;
  }
  return KELPCM_STREAM_RELEASED;
}

static void KelRecordStatusNoLock(const KelPCMRecord *r, KelPCMStreamStatus *out) {
  const bool ending = r->stage == KelStreamStage::kClosing || r->stage == KelStreamStage::kReleased;
  if (ending && r->hasLast) {
    out->playback = r->last[0];
    out->capture = r->last[1];
  }
  KelShapeStatusNoLock(r, out);
  // A stream being released shows the stage it leaves until it is done.
  out->state = KelStreamStateOf(r->stage == KelStreamStage::kClosing ? r->before : r->stage);
  out->pauseCompleted = r->stage == KelStreamStage::kReleased ? 1 : 0;
  out->dataEnded = __atomic_load_n(&r->dataEnded, __ATOMIC_RELAXED) ? 1 : 0;
  if (ending) return;
  for (int direction : kDirections) {
    if (!(r->playMode & direction)) continue;
    KelPCMDirectionStatus *d = direction == KELPCM_CAPTURE ? &out->capture : &out->playback;
    if (KelListed(r)) {
      KelFillDirectionNoLock(r, direction, d);
    } else {
      // The rings exist from the stream's creation: puts before its worker
      // opens it are held, and an application pacing by the fill sees them.
      const KelPCMFormat *b = direction == KELPCM_CAPTURE ? &r->pcm.capture : &r->pcm.playback;
      d->ringBytes = KelPCMLoadInt(&b->dataSize);
    }
  }
}

bool KelRegistryStatus(const KelPCM *s, KelPCMStreamStatus *out) {
  KelRegistryLock lock;
  const KelPCMRecord *r = KelLiveRecordNoLock(s);
  if (r == nullptr) return false;
  KelRecordStatusNoLock(r, out);
  return true;
}

// The last stream handed out for the card in that direction, open or
// released, while its record is kept.
const KelPCM *KelRegistryCardStream(const char *cardname, int direction) {
  KelRegistryLock lock;
  const KelPCMRecord *latest = nullptr;
  for (const KelPCMRecord *r : KelLive()) {
    if (r->handedSeq == 0 || !(r->playMode & direction)) continue;
    const KelPCMFormat *b = direction == KELPCM_CAPTURE ? &r->pcm.capture : &r->pcm.playback;
    if (strncmp(b->cardname, cardname, kCardNameMax) != 0) continue;
    if (latest == nullptr || r->handedSeq > latest->handedSeq) latest = r;
  }
  return latest != nullptr ? &latest->pcm : nullptr;
}

// Accessors: they act on open streams only.

static KelPCM *KelFindListedNoLock(KelPCM *s) {
  const KelPCMRecord *r = KelLiveRecordNoLock(s);
  return r != nullptr && KelListed(r) ? s : nullptr;
}

int KelPCMStatusChange(KelPCM *s, const KelPCMStatus *st) {
  if (st == nullptr) return -EINVAL;
  KelRegistryLock lock;
  if (KelFindListedNoLock(s) == nullptr) {
    LOG_ERR("find %p status %p", (void *)nullptr, (const void *)st);
    return -ENOMEM;
  }
  __atomic_store_n(&s->status.mute, st->mute, __ATOMIC_RELAXED);
  __atomic_store_n(&s->status.reserved, st->reserved, __ATOMIC_RELAXED);
  return 0;
}

void KelPCMSetPrivateData(KelPCM *s, void *p) {
  if (s == nullptr) return;
  KelRegistryLock lock;
  if (KelFindListedNoLock(s) != nullptr) KelPCMStorePrivate(s, p);
}

void *KelPCMGetPrivateData(KelPCM *s) {
  if (s == nullptr) return nullptr;
  KelRegistryLock lock;
  return KelFindListedNoLock(s) != nullptr ? KelPCMLoadPrivate(s) : nullptr;
}

int KelPCMTotalSize(KelPCM *s, int direction) {
  if (s == nullptr) return 0;
  KelRegistryLock lock;
  if (KelFindListedNoLock(s) == nullptr) return 0;
  const KelPCMFormat *b = (direction & KELPCM_CAPTURE) ? &s->capture : &s->playback;
  return KelPCMLoadInt(&b->totalframeSize);
}
