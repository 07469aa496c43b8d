// The five-state machine of a pool record and its owners' callbacks.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kel_thread.h"
#include "thread/kel_thread_internal.h"
#include "time/kel_log.h"

// Turns a message into a state transition: KelStateChange picks a handler by the message's item
// and the record's current state, and the handler stores the new state and then calls the owner's
// callback for it. Playing keeps itself going, because a successful step posts a CONTINUE message
// to the thread's own queue and the worker's next round picks it up. Transitions run with the
// thread lock held, and the queue lock is taken inside it. Registration finds the record by name
// and takes the same thread lock, so a callback table is not swapped in the middle of a
// transition.
KEL_DEFINE_LOG()

namespace {
// Sizes both the callback slots and the square handler table, so another state needs a new slot, a
// new row and one more column in each existing row.
constexpr int32_t kStateItems = 5;
constexpr int32_t kMaxOwners = 32;

// The table's members in item order.
KelThreadCallback KelThreadOps::*const kOpsSlots[kStateItems] = {
    &KelThreadOps::onStop, &KelThreadOps::onNew, &KelThreadOps::onPause, &KelThreadOps::onPlay,
    &KelThreadOps::onContinue};

using StateHandler = int32_t (*)(KelThread *thread, void *arg);

// The unsigned cast folds both bounds into one comparison: -1 becomes 4294967295 and fails just as
// 5 does.
bool IsStateItem(int32_t item) { return static_cast<uint32_t>(item) < static_cast<uint32_t>(kStateItems); }
}  // namespace

// ---- Handlers ----

static int32_t EnterState(KelThread *thread, void *arg, int32_t item) {
  if (thread == nullptr) return -EINVAL;
  // Stored before the callback runs and not rolled back if it fails, so after a failed play the
  // state is PLAY and the PAUSE posted next is looked up from there.
  thread->state.item = item;
  return KelThreadCallingCallback(thread, arg, item);
}

static int32_t KelStateNew(KelThread *thread, void *arg) { return EnterState(thread, arg, KEL_THREAD_NEW); }
static int32_t KelStatePause(KelThread *thread, void *arg) { return EnterState(thread, arg, KEL_THREAD_PAUSE); }
static int32_t KelStatePlay(KelThread *thread, void *arg) { return EnterState(thread, arg, KEL_THREAD_PLAY); }
static int32_t KelStateContinue(KelThread *thread, void *arg) {
  return EnterState(thread, arg, KEL_THREAD_CONTINUE);
}

static int32_t KelStateStop(KelThread *thread, void *arg) {
  const int32_t result = EnterState(thread, arg, KEL_THREAD_STOP);
  if (thread != nullptr) {
    // Cleared whatever the callback returned, and before the wake. The wake needs the queue lock,
    // which a worker about to sleep holds until it is really waiting, so the signal is not lost.
    thread->running = 0;  // the worker tears down once it looks again
    KelWakeWorker(thread);
  }
  return result;
}

static int32_t KelStateAllSignalStop(KelThread *thread, void *arg) {
  const int32_t paused = KelStatePause(thread, arg);
  // A failed pause callback ends the stop here, with the worker still running and the state at
  // PAUSE. Another STOP then goes straight to KelStateStop.
  if (paused != 0) return paused;
  return KelStateStop(thread, arg);
}

// Follow-ups go straight to the thread's own queue, as "SYSTEM" messages.
static int32_t PostToSelf(KelThread *thread, void *arg, int32_t item) {
  // If no message could be allocated, the post gets null and returns -EINVAL. The new message
  // joins the tail, so a PAUSE already queued is handled before the next CONTINUE.
  return KelPostToThread(thread, KelFollowUpMsg(thread, arg, item));
}

// `op` is the handler that failed, named in the line.
static void PostPauseAfterFailure(KelThread *thread, void *arg, const char *op) {
  const int32_t posted = PostToSelf(thread, arg, KEL_THREAD_PAUSE);
  if (posted != 0) LOG_ERR_AS(op, "%s %s err put Msg %d ", op, thread->name, posted);
}

static int32_t KelStatePauseSignalPlay(KelThread *thread, void *arg) {
  if (thread == nullptr) return -EINVAL;
  const int32_t played = KelStatePlay(thread, arg);
  // Continuing is posted rather than called, which lets the worker handle other messages between
  // steps.
  if (played == 0) return PostToSelf(thread, arg, KEL_THREAD_CONTINUE);
  PostPauseAfterFailure(thread, arg, __func__);
  return played;
}

// One step of the continue chain: the next CONTINUE on success, PAUSE on
// failure, nothing on -ENODATA.
static int32_t ContinueStep(KelThread *thread, void *arg, bool reportPost, const char *op) {
  if (thread == nullptr) return -EINVAL;
  const int32_t result = KelStateContinue(thread, arg);
  // Running out of data counts as success but ends the chain, leaving the state at CONTINUE. PLAY
  // has no handler there, so playing resumes through another CONTINUE, or a PAUSE followed by
  // PLAY.
  if (result == -ENODATA) {
    LOG_ERR_AS(op, "NoData arg %d ", static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return 0;
  }
  if (result != 0) {
    PostPauseAfterFailure(thread, arg, op);
    return result;
  }
  const int32_t posted = PostToSelf(thread, arg, KEL_THREAD_CONTINUE);
  // The first step, entered from PLAY, reports a failed post; later steps return 0 even though the
  // chain has then ended.
  return reportPost ? posted : 0;
}

static int32_t KelStatePlaySignalContinue(KelThread *thread, void *arg) {
  return ContinueStep(thread, arg, true, __func__);
}

static int32_t KelStateContinueSignalContinue(KelThread *thread, void *arg) {
  return ContinueStep(thread, arg, false, __func__);
}

// Row: message item; column: current state.
static const StateHandler state_funcs[kStateItems * kStateItems] = {
    // STOP
    nullptr, KelStateAllSignalStop, KelStateStop, KelStateAllSignalStop, KelStateAllSignalStop,
    // NEW
    KelStateNew, nullptr, nullptr, nullptr, nullptr,
    // PAUSE
    nullptr, KelStatePause, KelStatePause, KelStatePause, KelStatePause,
    // PLAY
    nullptr, nullptr, KelStatePauseSignalPlay, nullptr, nullptr,
    // CONTINUE
    nullptr, nullptr, KelStatePause, KelStatePlaySignalContinue, KelStateContinueSignalContinue,
};

// ---- Transitions ----

int32_t KelStateChange(KelThread *thread, const KelMsg *msg) {
  if (thread == nullptr || msg == nullptr) return -EINVAL;
  // The caller must already hold the thread lock. If trylock succeeds nobody held it, so the lock
  // is released again and the message refused.
  if (pthread_mutex_trylock(&thread->mutex) == 0) {
    LOG_ERR("%s %s thread pthread_mutex_lock exit(%s)!!!", __func__, thread->name, strerror(0));
    pthread_mutex_unlock(&thread->mutex);
    return -EINVAL;
  }
  // Both values are copied first because the handler overwrites the state and may refill a handled
  // message for its follow-up; the failure log below still shows the original pair.
  const int32_t item = msg->item;
  const int32_t state = thread->state.item;
  if (!IsStateItem(state) || !IsStateItem(item)) {
    LOG_ERR("%s %s thread state operation %d %d!!!", __func__, thread->name, item, state);
    return -EINVAL;
  }
  // Leaves out the self-posting chain, which would otherwise log a line for each step.
  if (item != KEL_THREAD_CONTINUE && state != KEL_THREAD_CONTINUE) {
    LOG_ERR("'%s state(%d , %d) ", __func__, item, state);
  }
  // PLAY (3) arriving in PAUSE (2) gives 3 * 5 + 2 = 17, KelStatePauseSignalPlay. The range check
  // above keeps the index within 0 to 24.
  const StateHandler handler = state_funcs[item * kStateItems + state];
  if (handler == nullptr) {
    LOG_ERR("%s %s thread NONE operation %d %d!!!", __func__, thread->name, item, state);
    // A pair without a handler is ignored and reported as success, for example NEW while playing.
    return 0;
  }
  const int32_t result = handler(thread, msg->arg);
  if (result < 0) LOG_ERR("%s %s thread NONE operation %d %d!!!", __func__, thread->name, item, state);
  return result;
}

int32_t KelThreadCallingCallback(KelThread *thread, void *arg, int32_t item) {
  if (thread == nullptr || !IsStateItem(item)) {
    LOG_ERR("%s thread %p , item %d ", __func__, static_cast<void *>(thread), item);
    return -EINVAL;
  }
  const KelThreadCallback callback = thread->ops.*kOpsSlots[item];
  // A state without a callback is still entered, and counts as successful.
  if (callback == nullptr) return 0;
  // Within a transition this runs under the thread lock, so a callback must not register or
  // deregister on its own thread, which would take that lock again.
  const int32_t result = callback(arg);
  if (result != 0) LOG_DEBUG("%s item %d: %s", thread->name, item, KelErrorText(result));
  return result;
}

// ---- Callback tables ----

int32_t KelCheckThreadOpsDisable(const KelThreadOps *ops) {
  if (ops == nullptr) return 1;
  for (const auto slot : kOpsSlots) {
    if (ops->*slot != nullptr) return 0;
  }
  return 1;
}

int32_t KelCheckThreadOpsEnable(const KelThreadOps *ops) { return KelCheckThreadOpsDisable(ops) ? 0 : 1; }

static int32_t KelCheckThreadOpsExist(const KelThread *thread, const KelThreadOps *ops) {
  // An empty table matches nothing, not even another empty one.
  if (thread == nullptr || ops == nullptr || KelCheckThreadOpsDisable(&thread->ops)) return 0;
  for (const auto slot : kOpsSlots) {
    if (thread->ops.*slot != ops->*slot) return 0;
  }
  return 1;
}

// Installs the table when the thread has none and counts one more owner.
static int32_t RegisterNoLock(KelThread *thread, const char *name, const KelThreadOps &ops) {
  // Must come before the next check, which would answer 0 for a repeated table instead of -EEXIST.
  if (KelCheckThreadOpsExist(thread, &ops)) {
    LOG_ERR_AS("KelRegisterStateCallBack", "operation has been existed!!!!(%s)", name);
    return -EEXIST;
  }
  if (!KelCheckThreadOpsDisable(&thread->ops)) return 0;  // another owner's table stays
  thread->ops = ops;
  // At 32 the count stops rising, but the table is installed and the call succeeds all the same.
  if (thread->tref < kMaxOwners) {
    thread->tref++;
  } else {
    LOG_ERR_AS("KelRegisterStateCallBack", "thread tref is add err.");
  }
  return 0;
}

// The record of `name` with its thread lock held, as the registration calls
// take it; otherwise logs what went wrong (a missing thread only when
// `reportMissing`) and gives the call's result.
static int32_t LockForRegistration(const char *name, const char *op, bool reportMissing, KelThread **thread) {
  const int32_t err = KelLockThreadByName(name, thread);
  // Lookup failure is a negative code while pthread_mutex_lock returns positive ones, so the two
  // cannot be confused. On 0 the caller must unlock the record.
  if (err == -EINVAL) {
    if (reportMissing) LOG_ERR_AS(op, "No thread(%s)", name);
  } else if (err != 0) {
    LOG_ERR_AS(op, "%s %s thread pthread_mutex_lock exit(%s)!!!", op, name, strerror(err));
  }
  return err;
}

int32_t KelRegisterStateCallBack(const char *name, KelThreadOps ops) {
  if (name == nullptr) return -EINVAL;
  KelThread *thread = nullptr;
  const int32_t err = LockForRegistration(name, __func__, true, &thread);
  if (err != 0) return err;
  int32_t result = -EINVAL;
  // An empty name finds a free slot; it has no thread to own.
  if (KelCheckThreadDisable(thread)) {
    LOG_ERR("No thread(%s)", name);
  } else {
    result = RegisterNoLock(thread, name, ops);
  }
  pthread_mutex_unlock(&thread->mutex);
  return result;
}

int32_t KelDeregisterStateCallBack(const char *name, KelThreadOps ops) {
  if (name == nullptr) return -EINVAL;
  KelThread *thread = nullptr;
  const int32_t err = LockForRegistration(name, __func__, false, &thread);
  if (err != 0) return err;
  // Only an identical table is removed; with a different one nothing changes, and the result is
  // still 0.
  if (KelCheckThreadOpsExist(thread, &ops)) memset(&thread->ops, 0, sizeof(thread->ops));
  pthread_mutex_unlock(&thread->mutex);
  return 0;
}
