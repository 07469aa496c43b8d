// The pool of named thread records and their message queues.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kel_thread.h"
#include "thread/kel_list.h"
#include "thread/kel_thread_internal.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr int32_t kPoolSlots = 128;
constexpr int32_t kQueueWarnSize = 1024;
constexpr size_t kNameChars = KEL_THREAD_NAME_SIZE - 1;
// A by-name call looks again when the record it found changed hands before it
// was locked; after this many changes in a row it counts the name as gone.
constexpr int kLookups = 8;
// An idle worker also looks at its running flag this often, for a flag
// cleared by code that wrote the field itself and woke nobody; every stop
// request of the framework wakes it at once.
constexpr int64_t kIdleRecheckNs = 500000000;

// Slot pointers and record names; taken last, never held while taking another lock.
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
// Serialises filling a never-used slot, so two scans never allocate into the same one.
pthread_mutex_t alloc_mutex = PTHREAD_MUTEX_INITIALIZER;

class Lock {
 public:
  explicit Lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~Lock() { pthread_mutex_unlock(mutex_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  pthread_mutex_t *mutex_;
};
}  // namespace

KelThread *kelThreadPools[kPoolSlots];

static int32_t KelGetThreadPoolSize(void) { return kPoolSlots; }

static KelMsg *MsgOfLink(KelListHead *link) {
  return reinterpret_cast<KelMsg *>(reinterpret_cast<char *>(link) - offsetof(KelMsg, list));
}

// Copies at most 31 characters; the field's last byte stays zero.
static void CopyName(char *field, const char *name) {
  memset(field, 0, KEL_THREAD_NAME_SIZE);
  memcpy(field, name, strnlen(name, kNameChars));
}

// A zero-filled queue (never set up) counts as empty.
static void ReadyQueueNoLock(KelMsgQueue *queue) {
  if (queue->list.next == nullptr) INIT_LIST_HEAD(&queue->list);
}

static void FreeQueuedNoLock(KelMsgQueue *queue) {
  ReadyQueueNoLock(queue);
  while (!list_empty(&queue->list)) {
    KelMsg *msg = MsgOfLink(queue->list.next);
    list_del_init(&msg->list);
    KelFreeMsg(&msg);
  }
  INIT_LIST_HEAD(&queue->list);
}

// ---- Messages ----

static KelMsg *FillMsg(KelMsg *msg, const char *name, void *arg, int32_t item, int32_t system) {
  memset(msg, 0, sizeof(*msg));
  INIT_LIST_HEAD(&msg->list);
  CopyName(msg->name, name);
  msg->arg = arg;
  msg->item = item;
  strcpy(msg->type, system != 0 ? "SYSTEM" : "USER");
  return msg;
}

KelMsg *KelCreateMsg(const char *name, void *arg, int32_t item, int32_t system) {
  if (name == nullptr) return nullptr;
  KelMsg *msg = static_cast<KelMsg *>(malloc(sizeof(KelMsg)));
  if (msg == nullptr) return nullptr;
  return FillMsg(msg, name, arg, item, system);
}

KelMsg *KelFollowUpMsg(KelThread *thread, void *arg, int32_t item) {
  KelThreadWaiting *waiting = KelWaitingOf(thread);
  KelMsg *handled = waiting->reusable;
  if (handled == nullptr) return KelCreateMsg(thread->name, arg, item, 1);
  waiting->reusable = nullptr;
  return FillMsg(handled, thread->name, arg, item, 1);
}

int32_t KelFreeMsg(KelMsg **msg) {
  if (msg == nullptr || *msg == nullptr) return 0;
  free(*msg);
  *msg = nullptr;
  return 0;
}

bool IsKelMsgSystem(const KelMsg *msg) { return msg != nullptr && strncmp(msg->type, "SYSTEM", kNameChars) == 0; }

bool IsKelMsgUser(const KelMsg *msg) { return !IsKelMsgSystem(msg); }

// ---- Queues ----

int32_t KelInitMsgQueue(KelMsgQueue *queue) {
  if (queue == nullptr) return -EINVAL;
  Lock lock(&queue->mutex);
  ReadyQueueNoLock(queue);
  if (!list_empty(&queue->list)) return -EINVAL;
  queue->enable = 1;
  queue->size = 0;
  return 0;
}

int32_t KelUninitMsgQueue(KelMsgQueue *queue) {
  if (queue == nullptr) return -EINVAL;
  Lock lock(&queue->mutex);
  queue->size = 0;
  queue->enable = 0;
  FreeQueuedNoLock(queue);
  return 0;
}

// Both under the queue lock; they log as the by-name operations they serve.
static int32_t PutNoLock(KelMsgQueue *queue, KelMsg *msg) {
  ReadyQueueNoLock(queue);
  if (queue->size > kQueueWarnSize) LOG_ERR_AS("KelPutMsg", "Queue size (%d) is full!", queue->size);
  if (queue->enable == 0 && strncmp(msg->type, "USER", kNameChars) == 0) {
    KelFreeMsg(&msg);
    return -EINVAL;
  }
  queue->size++;
  list_add_tail(&msg->list, &queue->list);
  return 0;
}

static int32_t TakeNoLock(KelMsgQueue *queue, KelMsg **msg) {
  ReadyQueueNoLock(queue);
  if (list_empty(&queue->list)) return -EBUSY;
  KelMsg *oldest = MsgOfLink(queue->list.next);
  if (queue->size > 0) {
    queue->size--;
  } else {
    LOG_ERR_AS("KelGetMsg", "Queue size (%d) is error!", queue->size);
  }
  list_del_init(&oldest->list);
  *msg = oldest;
  return 0;
}

// A post to a pool record: its worker, asleep on an empty queue, wakes.
static int32_t PostNoLock(KelThread *thread, KelMsg *msg) {
  const int32_t result = PutNoLock(&thread->queue, msg);
  if (result == 0) pthread_cond_signal(&KelWaitingOf(thread)->posted);
  return result;
}

// A message that has no queue to go to is freed, as a refused post's is.
static int32_t NoQueue(KelMsg *msg) {
  KelFreeMsg(&msg);
  return -EINVAL;
}

int32_t KelPostToThread(KelThread *thread, KelMsg *msg) {
  if (msg == nullptr) return -EINVAL;
  if (thread == nullptr) return NoQueue(msg);
  Lock lock(&thread->queue.mutex);
  return PostNoLock(thread, msg);
}

void KelWakeWorker(KelThread *thread) {
  Lock lock(&thread->queue.mutex);
  pthread_cond_signal(&KelWaitingOf(thread)->posted);
}

static int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static struct timespec TimespecOfNs(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

int32_t KelTakeOrWait(KelThread *thread, KelMsg **msg, int64_t *waitedNs) {
  pthread_mutex_lock(&thread->queue.mutex);
  const int32_t taken = TakeNoLock(&thread->queue, msg);
  if (taken != 0) {
    // Whoever posts or clears the running flag needs the queue lock, which
    // the wait alone gives up: nothing slips in between the look and the wait.
    pthread_mutex_unlock(&thread->mutex);
    const int64_t start = MonotonicNs();
    const struct timespec deadline = TimespecOfNs(start + kIdleRecheckNs);
    pthread_cond_timedwait(&KelWaitingOf(thread)->posted, &thread->queue.mutex, &deadline);
    *waitedNs += MonotonicNs() - start;
  }
  pthread_mutex_unlock(&thread->queue.mutex);
  return taken;
}

// The pool record whose queue this is, or null for a queue of its own.
static KelThread *PoolRecordOfQueue(KelMsgQueue *queue) {
  KelThread *candidate = reinterpret_cast<KelThread *>(reinterpret_cast<char *>(queue) - offsetof(KelThread, queue));
  Lock lock(&pool_mutex);
  for (int32_t slot = 0; slot < KelGetThreadPoolSize(); ++slot) {
    if (kelThreadPools[slot] == candidate) return candidate;
  }
  return nullptr;
}

int32_t KelPutQueueMsg(KelMsgQueue *queue, KelMsg *msg) {
  if (msg == nullptr) return -EINVAL;
  if (queue == nullptr) return NoQueue(msg);
  KelThread *record = PoolRecordOfQueue(queue);
  if (record != nullptr) return KelPostToThread(record, msg);
  Lock lock(&queue->mutex);
  return PutNoLock(queue, msg);
}

int32_t KelTakeQueueMsg(KelMsgQueue *queue, KelMsg **msg) {
  if (queue == nullptr || msg == nullptr) return -EINVAL;
  Lock lock(&queue->mutex);
  return TakeNoLock(queue, msg);
}

// Whether the record still answers to `name` by the lookup's prefix rule.
static bool CarriesName(const KelThread *thread, const char *name) {
  const size_t length = strnlen(name, KEL_THREAD_NAME_SIZE);
  Lock lock(&pool_mutex);
  return strncmp(name, thread->name, length) == 0;
}

// Runs `operation` on the record of the thread named `name`, under the queue
// lock and only while the record still carries the name, so that a record
// torn down and claimed by another launch after the lookup is never used.
// -EINVAL when no record carries the name.
template <typename Operation>
static int32_t WithNamedQueue(const char *name, Operation operation) {
  if (name == nullptr) return -EINVAL;
  for (int lookup = 0; lookup < kLookups; ++lookup) {
    KelThread *thread = KelGetThreadByName(name);
    if (thread == nullptr) break;
    Lock lock(&thread->queue.mutex);
    if (CarriesName(thread, name)) return operation(thread);
  }
  return -EINVAL;
}

int32_t KelPutMsg(KelMsg *msg) {
  if (msg == nullptr) return -EINVAL;
  bool taken = false;
  const int32_t result = WithNamedQueue(msg->name, [&](KelThread *thread) {
    taken = true;
    return PostNoLock(thread, msg);
  });
  if (!taken) KelFreeMsg(&msg);
  return result;
}

int32_t KelGetMsg(const char *name, KelMsg **msg) {
  if (msg == nullptr) return -EINVAL;
  return WithNamedQueue(name, [msg](KelThread *thread) { return TakeNoLock(&thread->queue, msg); });
}

int32_t KelUserSendMsg(const KelMsg *msg) {
  if (msg == nullptr) return -EINVAL;
  if (msg->item != KEL_THREAD_PLAY && msg->item != KEL_THREAD_PAUSE) return -EINVAL;
  char name[KEL_THREAD_NAME_SIZE];
  CopyName(name, msg->name);
  return KelPutMsg(KelCreateMsg(name, msg->arg, msg->item, 0));
}

// ---- Pool ----

KelThread *KelGetThreadByName(const char *name) {
  if (name == nullptr) return nullptr;
  const size_t length = strnlen(name, KEL_THREAD_NAME_SIZE);
  Lock lock(&pool_mutex);
  for (int32_t slot = 0; slot < KelGetThreadPoolSize(); ++slot) {
    KelThread *thread = kelThreadPools[slot];
    if (thread != nullptr && strncmp(name, thread->name, length) == 0) return thread;
  }
  return nullptr;
}

int32_t KelCheckThreadDisable(const KelThread *thread) {
  if (thread == nullptr) return 0;
  Lock lock(&pool_mutex);
  return thread->name[0] == '\0' ? 1 : 0;
}

int32_t KelSetThreadDisable(KelThread *thread) {
  if (thread == nullptr) return 0;
  Lock lock(&pool_mutex);
  memset(thread->name, 0, sizeof(thread->name));
  return 0;
}

int32_t KelSetThreadEnable(KelThread *thread, const char *name) {
  if (thread == nullptr || name == nullptr) return -EINVAL;
  Lock lock(&pool_mutex);
  CopyName(thread->name, name);
  return 0;
}

static int32_t KelThreadInitNoLock(KelThread *thread) {
  if (thread == nullptr) return -EINVAL;
  KelSetThreadDisable(thread);
  thread->state.item = KEL_THREAD_STOP;
  thread->running = 0;
  memset(&thread->ops, 0, sizeof(thread->ops));
  Lock lock(&thread->queue.mutex);
  thread->queue.size = 0;
  // A free slot's queue is empty unless a "SYSTEM" message slipped in after
  // the teardown emptied it; free such stragglers rather than lose them.
  FreeQueuedNoLock(&thread->queue);
  return 0;
}

static int32_t KelThreadInit(KelThread *thread) {
  if (thread == nullptr) return -EINVAL;
  pthread_mutex_init(&thread->mutex, nullptr);
  pthread_mutex_init(&thread->queue.mutex, nullptr);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&KelWaitingOf(thread)->posted, &monotonic);
  pthread_condattr_destroy(&monotonic);
  return KelThreadInitNoLock(thread);
}

static KelThread *KelThreadAllocInit(void) {
  KelThreadRecord *record = static_cast<KelThreadRecord *>(calloc(1, sizeof(KelThreadRecord)));
  if (record == nullptr) return nullptr;
  KelThreadInit(&record->thread);
  return &record->thread;
}

static KelThread *SlotRecord(int32_t slot) {
  {
    Lock lock(&pool_mutex);
    if (kelThreadPools[slot] != nullptr) return kelThreadPools[slot];
  }
  Lock alloc(&alloc_mutex);
  KelThread *fresh = nullptr;
  {
    Lock lock(&pool_mutex);
    fresh = kelThreadPools[slot];
  }
  if (fresh != nullptr) return fresh;  // filled by another scan meanwhile
  fresh = KelThreadAllocInit();
  if (fresh != nullptr) {
    Lock lock(&pool_mutex);
    kelThreadPools[slot] = fresh;
  }
  return fresh;
}

KelThread *KelGetThreadEmptyPoolLocked(const char *name) {
  if (name == nullptr) return nullptr;
  for (int32_t slot = 0; slot < KelGetThreadPoolSize(); ++slot) {
    KelThread *thread = SlotRecord(slot);
    // Only a free record is waited for: whoever holds its lock (a teardown
    // finishing, a poll, a by-name call checking the name) lets go at once,
    // whereas a claimed record's lock may be held for a whole callback.
    if (thread == nullptr || !KelCheckThreadDisable(thread)) continue;
    pthread_mutex_lock(&thread->mutex);
    if (KelCheckThreadDisable(thread)) {
      KelThreadInitNoLock(thread);
      return thread;
    }
    pthread_mutex_unlock(&thread->mutex);
  }
  return nullptr;
}

KelThread *KelGetThreadEmptyPool(const char *name) {
  KelThread *thread = KelGetThreadEmptyPoolLocked(name);
  if (thread != nullptr) pthread_mutex_unlock(&thread->mutex);
  return thread;
}

int32_t KelGetThreadRunningByName(const char *name) {
  if (name == nullptr) return -EINVAL;
  for (int lookup = 0; lookup < kLookups; ++lookup) {
    KelThread *thread = KelGetThreadByName(name);
    if (thread == nullptr) break;
    if (pthread_mutex_trylock(&thread->mutex) != 0) return -EBUSY;
    const bool named = CarriesName(thread, name);
    const int32_t running = thread->running;
    pthread_mutex_unlock(&thread->mutex);
    if (named) return running;
  }
  return -EINVAL;
}

int32_t KelLockThreadByName(const char *name, KelThread **locked) {
  if (name == nullptr || locked == nullptr) return -EINVAL;
  for (int lookup = 0; lookup < kLookups; ++lookup) {
    KelThread *thread = KelGetThreadByName(name);
    if (thread == nullptr) break;
    const int err = pthread_mutex_lock(&thread->mutex);
    if (err != 0) return err;
    if (CarriesName(thread, name)) {
      *locked = thread;
      return 0;
    }
    pthread_mutex_unlock(&thread->mutex);
  }
  return -EINVAL;
}
