// Launch of a pool record's worker thread, its message loop and its teardown.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kel_thread.h"
#include "thread/kel_thread_internal.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
// The operations whose names the log lines carry, also where a helper logs.
constexpr const char *kLaunchOp = "KelLaunchThread";
constexpr const char *kWorkerOp = "KelThreadMsgHandler";
constexpr const char *kTeardownOp = "KelExitThreadByName";
constexpr const char *kDestroyOp = "KelDestroyThreadByName";

// A worker is off the processor at least this long between taking two
// messages, so the message rate of one worker stays bounded.
constexpr int64_t kYieldNs = 1000000;
// Two STOP transitions reach STOP from any valid state; the bound only
// matters for a state outside 0..4, which no transition can leave.
constexpr int kStopRounds = 4;

// Serialises the name check and the claim of launches, so that one name never
// claims two slots when two launches of it race.
pthread_mutex_t launch_mutex = PTHREAD_MUTEX_INITIALIZER;

// A message of the framework's own, handed to KelStateChange and never queued.
KelMsg LocalMsg(const KelThread *thread, int32_t item) {
  KelMsg msg;
  memset(&msg, 0, sizeof(msg));
  memcpy(msg.name, thread->name, sizeof(msg.name));
  strcpy(msg.type, "SYSTEM");
  msg.item = item;
  msg.list.next = &msg.list;
  msg.list.prev = &msg.list;
  return msg;
}

int32_t RunTransition(KelThread *thread, int32_t item) {
  const KelMsg msg = LocalMsg(thread, item);
  return KelStateChange(thread, &msg);
}

KelThread *RecordOfName(void *name) {
  return reinterpret_cast<KelThread *>(static_cast<char *>(name) - offsetof(KelThread, name));
}

// Time the worker spent waiting since its last message began: on its
// queue, or sleeping in a callback (as the pump does until its next step).
thread_local int64_t waitedNs = 0;

// The record whose worker this thread is, while it handles a message.
thread_local KelThread *handling = nullptr;

// Sleeps `ns` on the monotonic clock and counts the time as waited. A
// finished sleep lasted at least what it was asked, one a signal cut short
// that less what it left: counted so, a step reads no clock for it.
void SleepCounted(int64_t ns) {
  const struct timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  struct timespec left = {0, 0};
  const int err = clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &left);
  if (err == 0) waitedNs += ns;
  if (err == EINTR) waitedNs += ns - (static_cast<int64_t>(left.tv_sec) * 1000000000 + left.tv_nsec);
}

// The worker's yield between two messages: the waits since the last one
// began count towards it. Only waits count, not time the thread was merely
// preempted, so the yield is never cut short, and a step costs no read of
// the thread's processor clock.
class YieldBetweenMessages {
 public:
  void MessageBegins() {
    waitedNs = 0;
    marked_ = true;
  }
  // Sleeps what is left of the yield; nothing before the first message.
  void Complete() {
    if (marked_ && waitedNs < kYieldNs) SleepCounted(kYieldNs - waitedNs);
  }

 private:
  bool marked_ = false;
};
}  // namespace

// Where the system refuses real-time scheduling (no privilege for it: a
// user without the right, a container without the capability), the thread
// runs at the default priority rather than not at all.
int KelCreateThreadAtBestPriority(pthread_t *tid, const pthread_attr_t *attr, void *(*body)(void *), void *arg,
                                  const char *what) {
  int err = pthread_create(tid, attr, body, arg);
  if (err != EPERM) return err;
  pthread_attr_t plain;
  pthread_attr_init(&plain);
  err = pthread_create(tid, &plain, body, arg);
  pthread_attr_destroy(&plain);
  if (err == 0) LOG_WARN("%s: real-time scheduling refused, runs at normal priority", what);
  return err;
}

void KelThreadSleepInCallback(uint64_t us) {
  KelThread *thread = handling;
  if (thread != nullptr) pthread_mutex_unlock(&thread->mutex);
  SleepCounted(static_cast<int64_t>(us) * 1000);
  if (thread != nullptr) pthread_mutex_lock(&thread->mutex);
}

int32_t KelThreadSetPriority(pthread_attr_t *attr) {
  if (attr == nullptr) return EINVAL;  // as the thread library would answer
  pthread_attr_init(attr);
  struct sched_param param;
  memset(&param, 0, sizeof(param));
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  int inherit = 0;
  int err = pthread_attr_getinheritsched(attr, &inherit);
  if (err != 0) {
    LOG_ERR("pthread_attr_getinheritsched %s", strerror(err));
    return err;
  }
  if (inherit == PTHREAD_EXPLICIT_SCHED) {
    LOG_ERR("PTHREAD_EXPLICIT_SCHED");
  } else if (inherit == PTHREAD_INHERIT_SCHED) {
    LOG_ERR("PTHREAD_INHERIT_SCHED");
    inherit = PTHREAD_EXPLICIT_SCHED;
  }
  if ((err = pthread_attr_setinheritsched(attr, inherit)) != 0) {
    LOG_ERR("pthread_attr_setinheritsched %s", strerror(err));
    return err;
  }
  if ((err = pthread_attr_setschedpolicy(attr, SCHED_FIFO)) != 0) {
    LOG_ERR("pthread_attr_setschedpolicy %s", strerror(err));
    return err;
  }
  if ((err = pthread_attr_setschedparam(attr, &param)) != 0) {
    LOG_ERR("pthread_attr_setschedparam %s", strerror(err));
    return err;
  }
  return 0;
}

// ---- Teardown and destroy ----

static void StopStateMachine(KelThread *thread) {
  for (int round = 0; thread->state.item != KEL_THREAD_STOP && round < kStopRounds; ++round) {
    const int32_t result = RunTransition(thread, KEL_THREAD_STOP);
    if (result != 0) {
      LOG_ERR_AS(kTeardownOp, "%s KEL_THREAD_STOP != thread->state.item err (%s)", kTeardownOp,
                 KelErrorText(result));
    }
  }
}

// Run by the worker itself once its running flag is cleared.
static int32_t KelExitThread(KelThread *thread) {
  if (thread == nullptr) return -EINVAL;
  LOG_WARN_AS(kTeardownOp, "%s %s thread exit!!!", kTeardownOp, thread->name);
  pthread_mutex_lock(&thread->mutex);
  if (KelCheckThreadDisable(thread)) {
    LOG_ERR_AS(kTeardownOp, "%s %s KelCheckThreadDisable err!!!", kTeardownOp, thread->name);
    pthread_mutex_unlock(&thread->mutex);
    return -EINVAL;
  }
  KelUninitMsgQueue(&thread->queue);
  StopStateMachine(thread);
  pthread_attr_destroy(&thread->attr);
  if (thread->tref != 0) {
    LOG_ERR_AS(kTeardownOp, "%d Routine%s can't call KelDeregisterStateCallBack", thread->tref,
               thread->tref > 1 ? "s" : "");
    thread->tref = 0;
  }
  thread->tid = 0;
  memset(&thread->ops, 0, sizeof(thread->ops));
  KelSetThreadDisable(thread);
  pthread_mutex_unlock(&thread->mutex);
  return 0;
}

// Gives up one owner; the last one stops a live worker. The thread lock is held.
static void DestroyNoLock(KelThread *thread) {
  if (thread->tref > 0) thread->tref--;
  if (thread->tref == 0 && thread->running != 0 && thread->tid != 0) {
    const int32_t err = KelUninitMsgQueue(&thread->queue);
    if (err != 0) LOG_ERR_AS(kDestroyOp, "KelUninitMsgQueue failed(%d) ", err);
    thread->running = 0;
    KelWakeWorker(thread);
  } else {
    LOG_ERR_AS(kDestroyOp, "Can't destroy thread, thread ref count (%d)", thread->tref);
  }
}

int32_t KelDestroyThreadByName(const char *name) {
  KelThread *thread = nullptr;
  if (KelLockThreadByName(name, &thread) != 0) return -EINVAL;
  DestroyNoLock(thread);
  pthread_mutex_unlock(&thread->mutex);
  return 0;
}

int32_t KelDestroyUnlimitThreadByName(const char *name) {
  KelThread *thread = nullptr;
  if (KelLockThreadByName(name, &thread) != 0) return -EINVAL;
  thread->running = 0;
  KelWakeWorker(thread);
  pthread_mutex_unlock(&thread->mutex);
  return 0;
}

// ---- The worker ----

// Runs one taken message under the thread lock, which it releases. The
// message is freed unless the handler's follow-up reused it.
static void HandleMessageAndUnlock(KelThread *thread, KelMsg *msg, YieldBetweenMessages *yield) {
  if (msg->item != KEL_THREAD_CONTINUE) {
    LOG_ERR_AS(kWorkerOp, "%s KelThreadMsgHandler thread %p name %s state (%d) arg %p", kWorkerOp,
               static_cast<void *>(thread), thread->name, msg->item, msg->arg);
  }
  KelThreadWaiting *waiting = KelWaitingOf(thread);
  waiting->reusable = msg;
  yield->MessageBegins();
  handling = thread;
  const int32_t result = KelStateChange(thread, msg);
  handling = nullptr;
  KelMsg *unused = waiting->reusable;
  waiting->reusable = nullptr;
  pthread_mutex_unlock(&thread->mutex);
  if (result != 0) LOG_ERR_AS(kWorkerOp, "%s KelStateChange err (%s)", kWorkerOp, KelErrorText(result));
  KelFreeMsg(&unused);
}

// One message at a time, in order, until told to stop; sleeps while the
// queue is empty, until a post or a stop request wakes it.
static void *KelThreadMsgHandler(void *name) {
  // The argument is the record's own name field: the worker drives that
  // record even when a lower slot's name begins with the same characters.
  KelThread *thread = RecordOfName(name);
  YieldBetweenMessages yield;
  for (;;) {
    yield.Complete();
    // Waits out a launch, a registration or a state change in progress.
    pthread_mutex_lock(&thread->mutex);
    if (thread->running == 0) {
      pthread_mutex_unlock(&thread->mutex);
      LOG_ERR("%s running is stop ", __func__);
      const int32_t err = KelExitThread(thread);
      if (err != 0) LOG_ERR("%s KelExitThreadByName err (%s)", __func__, KelErrorText(err));
      return nullptr;
    }
    KelMsg *msg = nullptr;
    if (KelTakeOrWait(thread, &msg, &waitedNs) == 0) HandleMessageAndUnlock(thread, msg, &yield);
  }
}

// ---- Launch ----

// Names the worker, shortening the name until the system takes it:
// lengths 32, 16, 8, 6, 4 and 2.
static int NameWorker(KelThread *thread) {
  char shortened[KEL_THREAD_NAME_SIZE];
  memset(shortened, 0, sizeof(shortened));
  size_t length = sizeof(shortened);
  int err = 0;
  while (length != 0) {
    memcpy(shortened, thread->name, length);
    err = pthread_setname_np(thread->tid, shortened);
    if (err == 0) {
      LOG_ERR_AS(kLaunchOp, "%s pthread_setname_np name %s len %d", kLaunchOp, shortened,
                 static_cast<int>(length));
      return 0;
    }
    memset(shortened, 0, length);
    length = length > 15 ? length / 2 : (length >= 2 ? length - 2 : 0);
  }
  LOG_ERR_AS(kLaunchOp, "%s %s", kLaunchOp, strerror(err));
  return err;
}

// Claims a free slot under the name; it comes back with its thread lock held.
static int32_t ClaimSlot(const char *name, KelThread **claimed) {
  pthread_mutex_lock(&launch_mutex);
  int32_t result = 0;
  KelThread *thread = nullptr;
  if (KelGetThreadByName(name) != nullptr) {
    result = -EEXIST;
  } else if ((thread = KelGetThreadEmptyPoolLocked(name)) == nullptr) {
    LOG_ERR_AS(kLaunchOp, "thread pools is full.");
    result = -EINVAL;
  } else {
    KelSetThreadEnable(thread, name);
  }
  pthread_mutex_unlock(&launch_mutex);
  *claimed = thread;
  return result;
}

// Failure exits of a launch; both release the thread lock.

// No worker was created: the record goes back to the pool as the launch
// found it, free, with its queue emptied and disabled and no owner.
static int32_t ReleaseUnstarted(KelThread *thread, int32_t err) {
  KelUninitMsgQueue(&thread->queue);
  pthread_attr_destroy(&thread->attr);
  thread->tref = 0;
  thread->running = 0;
  thread->tid = 0;
  thread->state.item = KEL_THREAD_STOP;
  memset(&thread->ops, 0, sizeof(thread->ops));
  KelSetThreadDisable(thread);
  pthread_mutex_unlock(&thread->mutex);
  return err;
}

// A worker exists: giving up the launch's owner stops it, and it tears down.
static int32_t StopStarted(KelThread *thread, int32_t err) {
  DestroyNoLock(thread);
  pthread_mutex_unlock(&thread->mutex);
  return err;
}

// Creates the worker; the thread lock is held.
static int32_t CreateWorker(KelThread *thread) {
  int err = KelThreadSetPriority(&thread->attr);
  if (err != 0) {
    LOG_ERR_AS(kLaunchOp, "%s %s", kLaunchOp, strerror(err));
    return err;
  }
  thread->running = 1;
  pthread_t tid;
  if ((err = KelCreateThreadAtBestPriority(&tid, &thread->attr, KelThreadMsgHandler, thread->name, thread->name)) != 0) {
    LOG_ERR_AS(kLaunchOp, "%s %s", kLaunchOp, strerror(err));
    return err;
  }
  thread->tid = tid;
  return 0;
}

// Names and detaches the worker that CreateWorker started.
static int32_t NameAndDetachWorker(KelThread *thread) {
  const int32_t err = NameWorker(thread);
  pthread_detach(thread->tid);  // also when naming failed: the worker then ends unjoined
  return err;
}

int32_t KelLaunchThread(const char *name, KelThreadOps ops) {
  // An empty name would claim a slot that still reads as free.
  if (name != nullptr && name[0] == '\0') return -EINVAL;
  KelThread *thread = nullptr;
  const int32_t claimed = ClaimSlot(name, &thread);
  if (claimed != 0) return claimed;
  KelInitMsgQueue(&thread->queue);
  if (KelCheckThreadOpsEnable(&ops)) {
    thread->tref = 1;
    thread->ops = ops;
  }
  RunTransition(thread, KEL_THREAD_NEW);
  const int32_t created = CreateWorker(thread);
  if (created != 0) return ReleaseUnstarted(thread, created);
  const int32_t named = NameAndDetachWorker(thread);
  if (named != 0) return StopStarted(thread, named);
  RunTransition(thread, KEL_THREAD_PAUSE);
  // Messages posted to the name since the claim stay queued: the worker
  // handles them in order once the lock is released, after onNew and the
  // first onPause.
  pthread_mutex_unlock(&thread->mutex);
  return 0;
}

int32_t KelLaunchThreadSimple(const char *name) {
  KelThreadOps none;
  memset(&none, 0, sizeof(none));
  return KelLaunchThread(name, none);
}
