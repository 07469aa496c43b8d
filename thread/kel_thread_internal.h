// What the three thread units share. Not exported.
//
// Locks, outermost first: a record's thread lock, then its queue lock; the
// pool lock (slot pointers and record names) is always taken last and held
// for a few instructions only.
#pragma once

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

// The running flag of a record: 0 or 1, or -EBUSY while its thread lock is held.
int32_t KelGetThreadRunning(KelThread *thread);

// Finds the record of `name` and takes its thread lock. A record can change
// hands between the lookup and the lock (torn down, then claimed by another
// launch), so the name is checked again under the lock, and looked up anew
// when the record no longer carries it. 0 with *locked set; -EINVAL when no
// record carries the name; or the locking call's (positive) error.
int32_t KelLockThreadByName(const char *name, KelThread **locked);

// Error text of a negative (or positive) error number.
inline const char *KelErrorText(int32_t err) { return strerror(err < 0 ? -err : err); }
