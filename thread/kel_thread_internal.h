// What the three thread units share. Not exported.
//
// Locks, outermost first: a record's thread lock, then its queue lock; the
// pool lock (slot pointers and record names) is always taken last and held
// for a few instructions only.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "kel_thread.h"

// The process-wide pool of records; a null slot has never been used.
extern KelThread *kelThreadPools[];

// Record names, written under the pool lock (and the record's thread lock).
int32_t KelSetThreadEnable(KelThread *thread, const char *name);
int32_t KelSetThreadDisable(KelThread *thread);

// As KelGetThreadEmptyPool, but the record comes back with its thread lock
// held, so nobody can claim or reset it before the caller does.
KelThread *KelGetThreadEmptyPoolLocked(const char *name);

// The queue operations of KelPutMsg and KelGetMsg on a known queue; the
// framework posts to and takes from its own records through them, so that
// a name that prefixes another thread's name never reaches that thread.
int32_t KelPutQueueMsg(KelMsgQueue *queue, KelMsg *msg);
int32_t KelTakeQueueMsg(KelMsgQueue *queue, KelMsg **msg);

// What a pool record keeps beside its public fields: how its worker sleeps
// while its queue is empty, and the message it is handling.
struct KelThreadWaiting {
  pthread_cond_t posted;  // signalled under the queue lock by every post and stop request
  KelMsg *reusable;       // the message the worker handles now (thread lock); a follow-up may reuse it
};

// A pool record as the pool allocates it: every KelThread of the pool is one.
struct KelThreadRecord {
  KelThread thread;
  KelThreadWaiting waiting;
};

inline KelThreadWaiting *KelWaitingOf(KelThread *thread) {
  return &reinterpret_cast<KelThreadRecord *>(thread)->waiting;
}

// Posts to a pool record's queue and wakes its worker; as KelPutQueueMsg.
int32_t KelPostToThread(KelThread *thread, KelMsg *msg);

// Wakes the worker of a record to look at its running flag again; a stop
// request calls it after clearing the flag. Takes the queue lock.
void KelWakeWorker(KelThread *thread);

// The worker's take, with the record's thread lock held: 0 with the oldest
// message, the thread lock still held. An empty queue gives -EBUSY once the
// worker has slept until a post or a wake, with the thread lock released
// (the queue lock is taken before it is let go, so no wake is missed);
// `waitedNs` then grows by the time it slept.
int32_t KelTakeOrWait(KelThread *thread, KelMsg **msg, int64_t *waitedNs);

// A handler's follow-up message: the one its worker is handling, filled
// anew, when there is one, so a continue chain allocates nothing per step;
// otherwise a new one. The thread lock is held.
KelMsg *KelFollowUpMsg(KelThread *thread, void *arg, int32_t item);

// Finds the record of `name` and takes its thread lock. A record can change
// hands between the lookup and the lock (torn down, then claimed by another
// launch), so the name is checked again under the lock, and looked up anew
// when the record no longer carries it. 0 with *locked set; -EINVAL when no
// record carries the name; or the locking call's (positive) error.
int32_t KelLockThreadByName(const char *name, KelThread **locked);

// Error text of a negative (or positive) error number.
inline const char *KelErrorText(int32_t err) { return strerror(err < 0 ? -err : err); }

// Sleeps `us` microseconds inside a callback of a queued message, with the
// worker's thread lock let go meanwhile (and taken again before it
// returns), so that a worker pacing itself does not keep every other
// thread from the lock; elsewhere a plain sleep. The message order and the
// callback's place in it stay as they were.
void KelThreadSleepInCallback(uint64_t us);

// Creates a thread with `attr` (real-time scheduling); where the system
// refuses that (EPERM), with the default policy instead, logging one
// warning that names `what`. 0 or the thread library's error.
int KelCreateThreadAtBestPriority(pthread_t *tid, const pthread_attr_t *attr, void *(*body)(void *), void *arg,
                                  const char *what);
