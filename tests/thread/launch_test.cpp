// Launch, the worker's message loop, destroy and teardown, with real workers.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>

#include "tests/thread/thread_test_util.h"

using namespace thread_test;
using std::chrono::milliseconds;

namespace {

// Bound passed to WaitFree where one worker is expected to be gone quickly. The full-pool test
// stops every slot's worker at once and calls WaitFree without it.
constexpr milliseconds kGone(50);

// The integer travels as the opaque message argument and is only compared, not dereferenced, by
// these tests. Arg(7) therefore shows up in the log as 0x7 in one line and as 7 in another.
void *Arg(intptr_t value) { return reinterpret_cast<void *>(value); }

std::string PthreadName(pthread_t tid) {
  // Linux thread names take up to 16 bytes with the terminator, and the call fails with ERANGE on
  // a smaller buffer. The zero fill makes a failed call return an empty string.
  char name[32] = {};
  pthread_getname_np(tid, name, sizeof(name));
  return name;
}

// Launches a worker with the recording table and clears what its launch recorded.
KelThread *LaunchRecording(const char *name) {
  if (KelLaunchThread(name, RecordingOps()) != 0) return nullptr;
  // The launch runs onNew and the first onPause in the calling thread before it returns, so
  // clearing here cannot race with them. What is recorded afterwards comes from the worker.
  Rec().Clear();
  return KelGetThreadByName(name);
}

TEST(ThreadLaunch, LeavesAPausedRealTimeWorker) {
  Rec().Clear();
  LogCapture log;
  ASSERT_EQ(KelLaunchThread("sim0_ply", RecordingOps()), 0);
  KelThread *t = KelGetThreadByName("sim0_ply");
  ASSERT_NE(t, nullptr);
  const Snapshot s = Snap(t);
  EXPECT_EQ(s.state, KEL_THREAD_PAUSE);
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.enable, 1);
  EXPECT_EQ(s.size, 0);
  EXPECT_EQ(s.tref, 1);
  EXPECT_TRUE(SameOps(s.ops, RecordingOps()));
  // An ASSERT, because the id is handed to pthread_getschedparam below, which needs a real thread.
  ASSERT_NE(s.tid, pthread_t{});
  // onNew and the first onPause run in the launching thread, with a null argument.
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_NEW, KEL_THREAD_PAUSE}));
  EXPECT_EQ(Rec().Args(), (std::vector<void *>{nullptr, nullptr}));
  for (pthread_t caller : Rec().Callers()) EXPECT_TRUE(pthread_equal(caller, pthread_self()));

  int policy = -1;
  struct sched_param param = {};
  ASSERT_EQ(pthread_getschedparam(s.tid, &policy, &param), 0);
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO));
  EXPECT_EQ(PthreadName(s.tid), "sim0_ply");

  // The pair is new state, then old state: 1 from 0 is the step to NEW, 2 from 1 the step to
  // PAUSE. The leading bracket and the newline pin both ends of the message, so longer lines with
  // the same words are not counted.
  for (const char *line : {"]PTHREAD_INHERIT_SCHED\n", "]'KelStateChange state(1 , 0) \n",
                           "]'KelStateChange state(2 , 1) \n"}) {
    EXPECT_EQ(log.Count(line), 1) << line;
  }
  EXPECT_EQ(CountFrom(log, "KelLaunchThread", "KelLaunchThread pthread_setname_np name sim0_ply len 32\n"), 1);
  // A second mention would mean that the system refused the name and a shorter one was tried;
  // eight characters pass at the first attempt.
  EXPECT_EQ(log.Count("pthread_setname_np"), 1);
  log.Stop();

  // Drops the NEW and PAUSE of the launch, so that the sequence checked after the destroy holds
  // the teardown's callbacks alone.
  Rec().Clear();
  EXPECT_EQ(KelDestroyThreadByName("sim0_ply"), 0);
  EXPECT_TRUE(WaitFree(t, kGone));
  // Stopped from PAUSE: only onStop, in the worker, with a null argument.
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_STOP}));
  EXPECT_EQ(Rec().Args(), (std::vector<void *>{nullptr}));
  EXPECT_FALSE(pthread_equal(Rec().Callers()[0], pthread_self()));
  const Snapshot after = Snap(t);
  // A freed record is back to its resting values: no thread id, no owners, state STOP, disabled
  // and an empty callback table. A later launch starts from these.
  EXPECT_EQ(after.tid, pthread_t{});
  EXPECT_EQ(after.tref, 0);
  EXPECT_EQ(after.state, KEL_THREAD_STOP);
  EXPECT_EQ(after.enable, 0);
  EXPECT_TRUE(SameOps(after.ops, NoOps()));
}

// Linux accepts 15 characters plus the terminator. Lengths up to 15 therefore pass at the first
// limit of 32, while 16 is refused there and the limit that succeeds is 8, which keeps 8
// characters: abcdefghijklmnop becomes abcdefgh. Length 40 ends the same way, although its record
// holds 31 characters.
TEST(ThreadLaunch, WorkerNameIsShortenedUntilTheSystemTakesIt) {
  const struct {
    size_t length;
    size_t kept;
    int len;
  } cases[] = {{1, 1, 32}, {11, 11, 32}, {15, 15, 32}, {16, 8, 8}, {20, 8, 8}, {31, 8, 8}, {40, 8, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    std::string name;
    for (size_t i = 0; i < c.length; ++i) name += static_cast<char>('a' + i % 26);
    LogCapture log;
    ASSERT_EQ(KelLaunchThreadSimple(name.c_str()), 0);
    const std::string kept = name.substr(0, c.kept);
    EXPECT_EQ(CountFrom(log, "KelLaunchThread",
                        "KelLaunchThread pthread_setname_np name " + kept + " len " + std::to_string(c.len) + "\n"),
              1)
        << log.Text();
    log.Stop();
    // The record stores at most 31 characters, so the 40-character name must be looked up by its
    // first 31. For shorter names substr returns the whole name.
    KelThread *t = KelGetThreadByName(name.substr(0, 31).c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PthreadName(Snap(t).tid), kept);
    EXPECT_EQ(KelDestroyThreadByName(name.substr(0, 31).c_str()), 0);
    ASSERT_TRUE(WaitFree(t, kGone));
  }
}

// A new name is refused when some live name begins with it. With hw:0,0 running, h and hw are
// taken, but hw:0,0,1 is longer than the stored name and passes, and hw:1 differs at the fourth
// character.
TEST(ThreadLaunch, ExistingNamesAreRefusedByPrefix) {
  ASSERT_EQ(KelLaunchThreadSimple("hw:0,0"), 0);
  const struct {
    const char *name;
    int32_t result;
  } cases[] = {{"hw", -EEXIST}, {"hw:0,0", -EEXIST}, {"h", -EEXIST}, {"hw:0,0,1", 0}, {"hw:1", 0}, {"hw:0,1", 0}};
  for (const auto &c : cases) EXPECT_EQ(KelLaunchThreadSimple(c.name), c.result) << c.name;
  {
    LogCapture log;
    // A null name ends in the same log line and result as a full pool, even though only a few
    // slots are in use here.
    EXPECT_EQ(KelLaunchThreadSimple(nullptr), -EINVAL);
    EXPECT_EQ(log.Count("]thread pools is full.\n"), 1);
  }
  EXPECT_EQ(KelLaunchThreadSimple(""), -EINVAL);
  // hw:0,0 goes last, when no longer name beginning with it is left that its lookup could find
  // instead. The record is fetched before the destroy, since the name no longer leads to it once
  // the slot is free.
  for (const char *name : {"hw:0,0,1", "hw:1", "hw:0,1", "hw:0,0"}) {
    KelThread *t = KelGetThreadByName(name);
    EXPECT_EQ(KelDestroyThreadByName(name), 0);
    EXPECT_TRUE(WaitFree(t, kGone)) << name;
  }
}

TEST(ThreadLaunch, FortyCharacterNameClaimsASecondSlot) {
  const std::string forty(40, 'f');
  ASSERT_EQ(KelLaunchThreadSimple(forty.c_str()), 0);
  // The lookup compares all 40 characters with the 31 stored ones and finds no match, so the
  // second launch is not refused with -EEXIST and takes slot 1. Both records then hold the same
  // 31-character name.
  ASSERT_EQ(KelLaunchThreadSimple(forty.c_str()), 0);
  KelThread *first = kelThreadPools[0];
  KelThread *second = kelThreadPools[1];
  EXPECT_EQ(Snap(first).name, forty.substr(0, 31));
  EXPECT_EQ(Snap(second).name, forty.substr(0, 31));
  // The full name fails here for the same reason, while the 31-character form reaches the lower
  // slot first. Once that slot is free, the same call reaches the second worker.
  EXPECT_EQ(KelDestroyThreadByName(forty.c_str()), -EINVAL);
  EXPECT_EQ(KelGetThreadByName(forty.substr(0, 31).c_str()), first);
  EXPECT_EQ(KelDestroyThreadByName(forty.substr(0, 31).c_str()), 0);
  EXPECT_TRUE(WaitFree(first, kGone));
  EXPECT_EQ(KelDestroyThreadByName(forty.substr(0, 31).c_str()), 0);
  EXPECT_TRUE(WaitFree(second, kGone));
}

TEST(ThreadLaunch, FullPoolAndReuseOfAFreedSlot) {
  std::vector<KelThread *> records;
  for (int i = 0; i < kSlots; ++i) {
    // The final dot keeps each name from being a prefix of another: w1 would begin w10, but w1.
    // does not begin w10., so every lookup is exact.
    const std::string name = "w" + std::to_string(i) + ".";
    ASSERT_EQ(KelLaunchThreadSimple(name.c_str()), 0) << i;
    records.push_back(KelGetThreadByName(name.c_str()));
    // Slots are handed out in ascending order. The index into records is therefore also the slot
    // number, which the use of records[77] below relies on.
    ASSERT_EQ(SlotOf(records.back()), i);
  }
  {
    LogCapture log;
    EXPECT_EQ(KelLaunchThreadSimple("one_more"), -EINVAL);
    EXPECT_EQ(log.Count("]thread pools is full.\n"), 1);
  }
  EXPECT_EQ(KelGetThreadEmptyPool("one_more"), nullptr);
  ASSERT_EQ(KelDestroyThreadByName("w77."), 0);
  ASSERT_TRUE(WaitFree(records[77], kGone));
  // Asking for an empty slot does not claim it: the launch that follows still receives the same
  // record.
  EXPECT_EQ(KelGetThreadEmptyPool("one_more"), records[77]);
  ASSERT_EQ(KelLaunchThreadSimple("one_more"), 0);
  EXPECT_EQ(KelGetThreadByName("one_more"), records[77]);
  ASSERT_EQ(KelDestroyThreadByName("one_more"), 0);
  for (int i = 0; i < kSlots; ++i) {
    // Slot 77 was taken over by one_more, which has already been told to stop, so w77. no longer
    // exists.
    if (i != 77) { ASSERT_EQ(KelDestroyThreadByName(("w" + std::to_string(i) + ".").c_str()), 0); }
  }
  for (KelThread *t : records) EXPECT_TRUE(WaitFree(t));
}

TEST(ThreadLaunch, RelaunchAfterTeardownTakesTheLowestFreeSlot) {
  ASSERT_EQ(KelLaunchThreadSimple("a0"), 0);
  // a1 keeps slot 1 occupied, so the slot given up by a0 is a hole below a live one. The relaunch
  // must fill that hole and count its owners from scratch, giving 1 and not 2.
  ASSERT_EQ(KelLaunchThreadSimple("a1"), 0);
  KelThread *first = KelGetThreadByName("a0");
  ASSERT_EQ(KelDestroyThreadByName("a0"), 0);
  ASSERT_TRUE(WaitFree(first, kGone));
  ASSERT_EQ(KelLaunchThread("a0", RecordingOps()), 0);
  EXPECT_EQ(KelGetThreadByName("a0"), first);
  EXPECT_EQ(Snap(first).tref, 1);
  EXPECT_EQ(Snap(first).state, KEL_THREAD_PAUSE);
}

// Holds a record's thread lock in a thread of its own until told to let go
// (or a bound passes), as a poll, a finishing teardown or a by-name call does
// for a moment.
class LockHolder {
 public:
  explicit LockHolder(KelThread *thread) : thread_([this, thread] {
      pthread_mutex_lock(&thread->mutex);
      held_ = true;
      // Bounded, so that a test that fails before releasing cannot leave the lock held for good.
      WaitUntil([this] { return release_.load(); }, milliseconds(5000));
      // Cleared before the unlock, so a thread that had to wait for this lock finds Held() false
      // once it gets it. DoesNotWaitForTheLockOfAClaimedRecord depends on that order.
      held_ = false;
      pthread_mutex_unlock(&thread->mutex);
    }) {
    // The constructor returns once the lock is taken, within WaitUntil's default two seconds.
    // Callers can then start the contending call straight away.
    WaitUntil([this] { return held_.load(); });
  }
  ~LockHolder() { Release(); }
  void Release() {
    release_ = true;
    // Release may run twice, once from the test and once from the destructor. A joined thread is
    // no longer joinable, so the second call does nothing.
    if (thread_.joinable()) thread_.join();
  }
  bool Held() const { return held_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  // Declared last because members are built in declaration order: the thread starts using both
  // flags as soon as it exists.
  std::thread thread_;
};

TEST(ThreadLaunch, GetsTheLowestFreeSlotWhileItsLockIsHeld) {
  // low1 and low2 fill slots 1 and 2. A search that skipped the locked slot 0 would land in slot
  // 3, and the final lookup would show it.
  for (const char *name : {"low0", "low1", "low2"}) ASSERT_EQ(KelLaunchThreadSimple(name), 0);
  KelThread *low0 = KelGetThreadByName("low0");
  ASSERT_EQ(SlotOf(low0), 0);
  ASSERT_EQ(KelDestroyThreadByName("low0"), 0);
  ASSERT_TRUE(WaitFree(low0, kGone));
  {
    // The free record's lock is held while the launch searches: it waits for it.
    LockHolder holder(low0);
    // The launch below blocks this thread on the lock, so another one has to let go. The 30 ms
    // give the launch time to reach the lock first.
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds(30));
      holder.Release();
    });
    EXPECT_EQ(KelLaunchThreadSimple("again"), 0);
    release.join();
  }
  EXPECT_EQ(KelGetThreadByName("again"), low0);
}

TEST(ThreadLaunch, DoesNotWaitForTheLockOfAClaimedRecord) {
  ASSERT_EQ(KelLaunchThreadSimple("held"), 0);
  ASSERT_EQ(KelLaunchThreadSimple("gone"), 0);
  KelThread *gone = KelGetThreadByName("gone");
  ASSERT_EQ(KelDestroyThreadByName("gone"), 0);
  ASSERT_TRUE(WaitFree(gone, kGone));
  // As a worker holds its lock through a long callback.
  LockHolder holder(KelGetThreadByName("held"));
  EXPECT_EQ(KelLaunchThreadSimple("next"), 0);
  // A result of 0 alone proves nothing, because a launch that waited would also succeed once the
  // holder's five seconds ran out. The lock still being held shows that the launch passed the
  // claimed record by.
  EXPECT_TRUE(holder.Held()) << "the launch waited for a claimed record";
  EXPECT_EQ(KelGetThreadByName("next"), gone);
}

TEST(ThreadLaunch, OwnerOfASimpleLaunchRegistersThenDestroys) {
  ASSERT_EQ(KelLaunchThreadSimple("simple"), 0);
  KelThread *t = KelGetThreadByName("simple");
  // A simple launch has no owner, so the count starts at 0, and the register call raises it to 1.
  // A launch with a callback table starts at 1.
  EXPECT_EQ(Snap(t).tref, 0);
  EXPECT_TRUE(SameOps(Snap(t).ops, NoOps()));
  ASSERT_EQ(KelRegisterStateCallBack("simple", RecordingOps()), 0);
  EXPECT_EQ(Snap(t).tref, 1);
  Rec().Clear();
  ASSERT_EQ(KelDeregisterStateCallBack("simple", RecordingOps()), 0);
  LogCapture log;
  // Deregistering took the callbacks away but not the reference; this destroy gives the reference
  // back and, as it was the last, stops the worker.
  ASSERT_EQ(KelDestroyThreadByName("simple"), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_EQ(log.Count("Routine"), 0);  // the owner gave its reference back
  log.Stop();
  EXPECT_TRUE(Rec().Sequence().empty());  // deregistered before the stop
  EXPECT_EQ(KelDestroyThreadByName("simple"), -EINVAL);
}

TEST(ThreadLaunch, LastOfTwoOwnersStopsTheWorker) {
  KelThread *t = LaunchRecording("two");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(KelDeregisterStateCallBack("two", RecordingOps()), 0);
  ASSERT_EQ(KelRegisterStateCallBack("two", RecordingOps()), 0);
  // Deregistering leaves the launch's reference in place, so the register that follows makes 2,
  // not 1. The first destroy below lowers it to 1, logs that and returns 0 without stopping the
  // worker; the second one stops it.
  ASSERT_EQ(Snap(t).tref, 2);
  {
    LogCapture log;
    EXPECT_EQ(KelDestroyThreadByName("two"), 0);
    EXPECT_EQ(log.Count("]Can't destroy thread, thread ref count (1)\n"), 1);
  }
  // That a stop does not happen can only be seen by giving it time to happen.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Snap(t).running, 1);
  EXPECT_EQ(Snap(t).name, "two");
  EXPECT_EQ(KelDestroyThreadByName("two"), 0);
  EXPECT_TRUE(WaitFree(t, kGone));
}

// Drives a fresh worker into CONTINUE: the first continue callback has no data.
KelThread *LaunchIntoContinue(const char *name) {
  // Must be set before PLAY is posted, because the worker may run its first continue callback at
  // once. -ENODATA ends the chain without leaving CONTINUE, which leaves a worker that is in that
  // state and idle.
  Rec().EndContinueAt(1, -ENODATA);
  if (KelLaunchThread(name, RecordingOps()) != 0) return nullptr;
  KelThread *t = KelGetThreadByName(name);
  if (PostUser(name, KEL_THREAD_PLAY) != 0) return nullptr;
  if (!WaitUntil([t] { return Snap(t).state == KEL_THREAD_CONTINUE && Rec().Calls(KEL_THREAD_CONTINUE) == 1; })) {
    return nullptr;
  }
  return t;
}

TEST(ThreadTeardown, UnlimitedDestroyReportsTheOwnersLeft) {
  // From PAUSE the teardown runs onStop alone; from CONTINUE it passes through PAUSE first.
  // Deregistering removes the callbacks, so none run, yet the owner's reference stays counted.
  // That is why all three cases report one routine left.
  const struct {
    const char *what;
    bool chain;
    bool deregistered;
    std::vector<int> callbacks;
  } cases[] = {
      {"paused", false, false, {KEL_THREAD_STOP}},
      {"in the chain", true, false, {KEL_THREAD_PAUSE, KEL_THREAD_STOP}},
      {"in the chain, deregistered", true, true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KelThread *t = nullptr;
    if (c.chain) {
      t = LaunchIntoContinue("unl");
    } else if (KelLaunchThread("unl", RecordingOps()) == 0) {
      t = KelGetThreadByName("unl");
    }
    ASSERT_NE(t, nullptr);
    if (c.deregistered) { ASSERT_EQ(KelDeregisterStateCallBack("unl", RecordingOps()), 0); }
    // Cleared after the setup, so that PLAY and CONTINUE from LaunchIntoContinue do not count
    // among the teardown's callbacks.
    Rec().Clear();
    LogCapture log;
    ASSERT_EQ(KelDestroyUnlimitThreadByName("unl"), 0);
    ASSERT_TRUE(WaitFree(t, kGone));
    EXPECT_EQ(log.Count("]1 Routine can't call KelDeregisterStateCallBack\n"), 1);
    EXPECT_EQ(CountFrom(log, "KelThreadMsgHandler", "KelThreadMsgHandler running is stop \n"), 1);
    EXPECT_EQ(CountFrom(log, "KelExitThreadByName", "KelExitThreadByName unl thread exit!!!\n"), 1);
    EXPECT_EQ(CountFrom(log, "KelExitThreadByName", "1 Routine can't call KelDeregisterStateCallBack\n"), 1);
    log.Stop();
    EXPECT_EQ(Rec().Sequence(), c.callbacks);
    for (void *arg : Rec().Args()) EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(Snap(t).tref, 0);
  }
}

TEST(ThreadTeardown, OwnersLeftAreCountedInTheReport) {
  ASSERT_EQ(KelLaunchThreadSimple("many"), 0);
  KelThread *t = KelGetThreadByName("many");
  // Each registration counts as an owner, even with the same empty table. Three of them on a
  // simple launch give 3, and the report switches to the plural.
  ASSERT_EQ(KelRegisterStateCallBack("many", NoOps()), 0);
  ASSERT_EQ(KelRegisterStateCallBack("many", NoOps()), 0);
  ASSERT_EQ(KelRegisterStateCallBack("many", NoOps()), 0);
  LogCapture log;
  ASSERT_EQ(KelDestroyUnlimitThreadByName("many"), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_EQ(log.Count("]3 Routines can't call KelDeregisterStateCallBack\n"), 1);
}

TEST(ThreadTeardown, WithoutOwnersNothingIsReported) {
  ASSERT_EQ(KelLaunchThreadSimple("lone"), 0);
  KelThread *t = KelGetThreadByName("lone");
  LogCapture log;
  ASSERT_EQ(KelDestroyThreadByName("lone"), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_EQ(log.Count("Routine"), 0);
  EXPECT_EQ(CountFrom(log, "KelExitThreadByName", "KelExitThreadByName lone thread exit!!!\n"), 1);
}

TEST(ThreadTeardown, StopMessageEndsTheWorker) {
  KelThread *t = LaunchRecording("stopme");
  ASSERT_NE(t, nullptr);
  LogCapture log;
  // The message stops the worker without going through a by-name destroy, so the launch's
  // reference is never given back. The teardown reports it as one routine left.
  ASSERT_EQ(PostSystem("stopme", KEL_THREAD_STOP), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_EQ(log.Count("]1 Routine can't call KelDeregisterStateCallBack\n"), 1);
  EXPECT_EQ(log.Count(" name stopme state (0) arg "), 1);
  EXPECT_EQ(CountFrom(log, "KelThreadMsgHandler", "KelThreadMsgHandler KelThreadMsgHandler thread "), 1);
  log.Stop();
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_STOP}));
  EXPECT_EQ(KelDestroyThreadByName("stopme"), -EINVAL);
}

TEST(ThreadTeardown, MessagesLeftQueuedAreFreedUnhandled) {
  KelThread *t = LaunchRecording("left");
  ASSERT_NE(t, nullptr);
  // Holding the thread lock keeps the worker from taking anything meanwhile.
  pthread_mutex_lock(&t->mutex);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(PostSystem("left", KEL_THREAD_PAUSE), 0);
  // Cleared under the same lock hold as the posts, so the worker sees the five messages and the
  // order to end together. Had it handled any of them, a PAUSE would stand before the STOP in the
  // record.
  t->running = 0;
  pthread_mutex_unlock(&t->mutex);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_STOP}));
  EXPECT_EQ(Snap(t).size, 0);
  EXPECT_TRUE(Snap(t).empty);
}

TEST(ThreadTeardown, StateOutsideTheItemsStillFreesTheSlot) {
  KelThread *t = LaunchRecording("odd");
  ASSERT_NE(t, nullptr);
  // 9 is none of the state items, so no route leads from it to STOP. The teardown logs the error
  // and skips onStop, but still frees the slot.
  SetState(t, 9, 1);
  LogCapture log;
  ASSERT_EQ(KelDestroyThreadByName("odd"), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  EXPECT_GE(CountFrom(log, "KelExitThreadByName",
                      "KelExitThreadByName KEL_THREAD_STOP != thread->state.item err (Invalid argument)\n"),
            1);
  // Equal totals show that every such line comes from KelExitThreadByName and none from another
  // function. The number itself is left open, at one or more.
  EXPECT_EQ(log.Count("KEL_THREAD_STOP != thread->state.item"),
            CountFrom(log, "KelExitThreadByName", "KelExitThreadByName KEL_THREAD_STOP"));
  log.Stop();
  EXPECT_TRUE(Rec().Sequence().empty());
}

TEST(ThreadTeardown, SlotFreedBeforeTheTeardownIsReported) {
  ASSERT_EQ(KelLaunchThreadSimple("early"), 0);
  KelThread *t = KelGetThreadByName("early");
  LogCapture log;
  pthread_mutex_lock(&t->mutex);
  // Both changes are made under the lock, so the worker cannot see one without the other. Its
  // teardown then finds the slot already disabled and fails with -EINVAL.
  KelSetThreadDisable(t);
  t->running = 0;
  pthread_mutex_unlock(&t->mutex);
  // Waits for the message handler's line, which is printed after KelExitThreadByName has failed
  // and logged its own. Both lines are therefore in the capture when they are counted.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("KelExitThreadByName err"); }));
  EXPECT_EQ(CountFrom(log, "KelExitThreadByName", "KelExitThreadByName  KelCheckThreadDisable err!!!\n"), 1);
  EXPECT_EQ(CountFrom(log, "KelThreadMsgHandler", "KelThreadMsgHandler KelExitThreadByName err (Invalid argument)\n"),
            1);
}

TEST(ThreadTeardown, DestroyRefusesBadNames) {
  ASSERT_EQ(KelLaunchThreadSimple("real"), 0);
  // unreal contains the live name but does not begin like it, and reality is longer than the
  // stored name, so neither matches. The cast lets the braced list deduce one element type.
  for (const char *name : {static_cast<const char *>(nullptr), "unreal", "reality"}) {
    EXPECT_EQ(KelDestroyThreadByName(name), -EINVAL);
    EXPECT_EQ(KelDestroyUnlimitThreadByName(name), -EINVAL);
  }
  EXPECT_EQ(Snap(KelGetThreadByName("real")).running, 1);
}

TEST(ThreadChain, EndsQuietlyAfterThreeContinueCallbacks) {
  KelThread *t = LaunchRecording("chain");
  ASSERT_NE(t, nullptr);
  // The first two continue callbacks succeed and each leads to another CONTINUE message. The third
  // returns -ENODATA, so nothing more is posted and the state stays CONTINUE.
  Rec().EndContinueAt(3, -ENODATA);
  LogCapture log;
  ASSERT_EQ(PostUser("chain", KEL_THREAD_PLAY, Arg(7)), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("]NoData arg 7 \n"); }));
  std::this_thread::sleep_for(milliseconds(20));  // room for a fourth step, if one were posted
  EXPECT_EQ(log.Count("]NoData arg 7 \n"), 1);
  EXPECT_EQ(log.Count(" name chain state (3) arg 0x7\n"), 1);
  EXPECT_EQ(log.Count("state (4)"), 0);  // the chain's own messages are not logged
  log.Stop();
  EXPECT_EQ(Rec().Sequence(),
            (std::vector<int>{KEL_THREAD_PLAY, KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE}));
  for (void *arg : Rec().Args()) EXPECT_EQ(arg, Arg(7));
  const Snapshot s = Snap(t);
  EXPECT_EQ(s.state, KEL_THREAD_CONTINUE);
  EXPECT_EQ(s.size, 0);
  EXPECT_TRUE(s.empty);
  // In CONTINUE a PLAY has no handler; PAUSE then PLAY restarts the chain.
  Rec().Clear();
  // The callback number counts from the Clear above, so the restarted chain ends at its first
  // step.
  Rec().EndContinueAt(1, -ENODATA);
  ASSERT_EQ(PostUser("chain", KEL_THREAD_PLAY, Arg(8)), 0);
  ASSERT_EQ(PostUser("chain", KEL_THREAD_PAUSE, Arg(8)), 0);
  ASSERT_EQ(PostUser("chain", KEL_THREAD_PLAY, Arg(8)), 0);
  ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_CONTINUE) == 1; }));
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_PAUSE, KEL_THREAD_PLAY, KEL_THREAD_CONTINUE}));
}

TEST(ThreadChain, FailingContinueEndsInPause) {
  KelThread *t = LaunchRecording("fail");
  ASSERT_NE(t, nullptr);
  // Unlike -ENODATA, another error is logged and takes the worker to PAUSE, running onPause. The
  // chain is PLAY, CONTINUE, CONTINUE (fails), PAUSE.
  Rec().EndContinueAt(2, -EIO);
  LogCapture log;
  ASSERT_EQ(PostUser("fail", KEL_THREAD_PLAY), 0);
  ASSERT_TRUE(WaitUntil([&] { return Snap(t).state == KEL_THREAD_PAUSE && Rec().Calls(KEL_THREAD_PAUSE) == 1; }));
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Rec().Sequence(),
            (std::vector<int>{KEL_THREAD_PLAY, KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, KEL_THREAD_PAUSE}));
  EXPECT_EQ(CountFrom(log, "KelThreadMsgHandler", "KelThreadMsgHandler KelStateChange err (Input/output error)\n"), 1);
  EXPECT_EQ(Snap(t).size, 0);
}

TEST(ThreadChain, PauseStopsARunningChain) {
  KelThread *t = LaunchRecording("pump");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(PostUser("pump", KEL_THREAD_PLAY), 0);
  ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_CONTINUE) >= 5; }));
  ASSERT_EQ(PostUser("pump", KEL_THREAD_PAUSE), 0);
  // The CONTINUE in flight posts one more, which then arrives in PAUSE.
  ASSERT_TRUE(WaitUntil([t] {
    const Snapshot s = Snap(t);
    return s.state == KEL_THREAD_PAUSE && s.size == 0;
  }));
  // Taken once the state is PAUSE and the queue is empty, so nothing is left that could continue
  // the chain. Taken earlier, the count could still grow by a callback in progress.
  const int continues = Rec().Calls(KEL_THREAD_CONTINUE);
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Rec().Calls(KEL_THREAD_CONTINUE), continues);
  EXPECT_GE(Rec().Calls(KEL_THREAD_PAUSE), 1);
  // One or two calls are accepted, because it depends on timing whether a CONTINUE is still queued
  // behind the PAUSE message.
  EXPECT_LE(Rec().Calls(KEL_THREAD_PAUSE), 2);
  EXPECT_EQ(Snap(t).state, KEL_THREAD_PAUSE);
}

TEST(ThreadChain, DestroyInTheChainPausesThenStops) {
  KelThread *t = LaunchRecording("live");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(PostUser("live", KEL_THREAD_PLAY, Arg(3)), 0);
  ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_CONTINUE) >= 3; }));
  ASSERT_EQ(KelDestroyThreadByName("live"), 0);
  ASSERT_TRUE(WaitFree(t, kGone));
  const auto sequence = Rec().Sequence();
  const auto args = Rec().Args();
  // How many continue callbacks run before the destroy varies, so only the last two entries are
  // fixed. Their null arguments set them apart from the chain's own, which carry 3.
  ASSERT_GE(sequence.size(), 2u);
  EXPECT_EQ(sequence[sequence.size() - 2], KEL_THREAD_PAUSE);
  EXPECT_EQ(sequence.back(), KEL_THREAD_STOP);
  EXPECT_EQ(args[args.size() - 2], nullptr);
  EXPECT_EQ(args.back(), nullptr);
  EXPECT_EQ(PostUser("live", KEL_THREAD_PLAY), -EINVAL);
}

TEST(ThreadChain, EachWorkerDrivesItsOwnRecordDespiteSharedPrefixes) {
  // 'abc' in slot 1, 'abcd' in slot 0: lookups of 'abc' find 'abcd'.
  ASSERT_EQ(KelLaunchThreadSimple("hold"), 0);
  ASSERT_EQ(KelLaunchThread("abc", RecordingOps()), 0);
  KelThread *hold = KelGetThreadByName("hold");
  KelThread *abc = KelGetThreadByName("abc");
  // hold only kept slot 0 busy so that abc went to slot 1. abcd then takes the freed slot 0.
  // Launching abcd before abc would not work, since abc would be refused as a prefix of it.
  ASSERT_EQ(KelDestroyThreadByName("hold"), 0);
  ASSERT_TRUE(WaitFree(hold, kGone));
  ASSERT_EQ(KelLaunchThreadSimple("abcd"), 0);
  ASSERT_EQ(KelGetThreadByName("abcd"), hold);
  ASSERT_EQ(KelGetThreadByName("abc"), hold);

  // A chain on 'abc' runs on its own record and posts to its own queue.
  Rec().Clear();
  Rec().EndContinueAt(5, -ENODATA);
  // Put straight into the record's queue, because a post by the name abc would reach abcd in slot
  // 0.
  ASSERT_EQ(KelPutQueueMsg(&abc->queue, KelCreateMsg("abc", Arg(1), KEL_THREAD_PLAY, 0)), 0);
  ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_CONTINUE) == 5; }));
  EXPECT_EQ(Snap(abc).state, KEL_THREAD_CONTINUE);
  EXPECT_EQ(Snap(hold).state, KEL_THREAD_PAUSE);
  EXPECT_EQ(Snap(hold).size, 0);

  // Destroying 'abc' by name reaches 'abcd' first; each worker tears down its own slot.
  ASSERT_EQ(KelDestroyThreadByName("abc"), 0);
  ASSERT_TRUE(WaitFree(hold, kGone));
  EXPECT_EQ(Snap(abc).running, 1);
  EXPECT_EQ(Snap(abc).name, "abc");
  ASSERT_EQ(KelDestroyThreadByName("abc"), 0);
  EXPECT_TRUE(WaitFree(abc, kGone));
}

// Global because a callback is a plain function pointer and cannot capture a test's locals. The
// take-over test resets both flags before each case.
std::atomic<bool> stop_begun{false};
std::atomic<bool> stop_release{false};

// A teardown that takes its time: it holds the thread lock meanwhile.
int32_t SlowStop(void *) {
  stop_begun = true;
  WaitUntil([] { return stop_release.load(); }, milliseconds(5000));
  return 0;
}

void RaiseToFifo() {
  struct sched_param param = {};
  // The lowest real-time priority is enough: waiters on a contended mutex are woken by priority,
  // and any SCHED_FIFO thread comes before those with normal scheduling.
  param.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Runs `body` in a thread of its own; Asleep(tid()) tells when it blocks.
class Party {
 public:
  template <typename Body>
  Party(bool fifo, Body body) : thread_([this, fifo, body] {
      if (fifo) RaiseToFifo();
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      result_ = body();
      done_ = true;
    }) {
    // The kernel id is published before the body runs, so WaitAsleep has a real thread to look at
    // once the constructor returns.
    WaitUntil([this] { return tid_.load() != 0; });
  }
  ~Party() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool WaitAsleep() {
    // A body that ends without blocking also ends the wait; otherwise a finished thread would be
    // watched until the time limit.
    return WaitUntil([this] { return done_ || Asleep(tid_); });
  }
  int32_t Result() {
    // The join makes the worker's plain write of result_ visible here. The starting value of 1 is
    // neither success nor a negative error code.
    Join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int32_t result_ = 1;
  std::thread thread_;
};

// A by-name call whose lookup found the record of "old" while "old" tore
// down, and which gets the record's lock only after a launch of "new" took
// the record over, must not act on "new". The order is forced with the
// thread lock: the slow teardown holds it while the call and a real-time
// holder queue on it; the holder (woken first, by priority) keeps the freed
// record locked until a real-time launch queues on it too; the launch is
// woken before the call.
TEST(ThreadLaunch, ByNameCallsNeverActOnTheThreadThatTookTheRecordOver) {
  // Differs from the table that the new launch uses, so a registration that wrongly reached the
  // new thread would show up in the SameOps check.
  const KelThreadOps other = {Record<0>, nullptr, nullptr, nullptr, nullptr};
  const struct {
    const char *what;
    std::function<int32_t()> call;
  } cases[] = {
      {"destroy", [] { return KelDestroyThreadByName("old"); }},
      {"unlimited destroy", [] { return KelDestroyUnlimitThreadByName("old"); }},
      {"register", [&] { return KelRegisterStateCallBack("old", other); }},
      {"deregister", [] { return KelDeregisterStateCallBack("old", RecordingOps()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stop_begun = false;
    stop_release = false;
    KelThreadOps slow = NoOps();
    slow.onStop = SlowStop;
    ASSERT_EQ(KelLaunchThread("old", slow), 0);
    KelThread *record = KelGetThreadByName("old");
    // Slot 0 is the lowest, so the launch of new is certain to want this record once it is free.
    ASSERT_EQ(SlotOf(record), 0);
    ASSERT_EQ(KelDestroyUnlimitThreadByName("old"), 0);
    ASSERT_TRUE(WaitUntil([] { return stop_begun.load(); }));

    std::atomic<bool> holder_has_it{false};
    std::atomic<bool> holder_release{false};
    Party holder(true, [&] {
      pthread_mutex_lock(&record->mutex);
      holder_has_it = true;
      WaitUntil([&] { return holder_release.load(); }, milliseconds(5000));
      pthread_mutex_unlock(&record->mutex);
      return 0;
    });
    // The order of queueing matters: the holder must be asleep on the lock before the by-name call
    // joins it, and both before the slow stop is let go.
    ASSERT_TRUE(holder.WaitAsleep());
    Party call(false, c.call);
    ASSERT_TRUE(call.WaitAsleep());
    stop_release = true;
    ASSERT_TRUE(WaitUntil([&] { return holder_has_it.load(); }));
    // The record is now free but locked by the holder. The launch below therefore finds it as its
    // slot and has to queue for the lock, behind the by-name call in time but ahead of it in
    // priority.
    ASSERT_EQ(KelCheckThreadDisable(record), 1);
    Party launch(true, [] { return KelLaunchThread("new", RecordingOps()); });
    ASSERT_TRUE(launch.WaitAsleep());
    holder_release = true;

    EXPECT_EQ(launch.Result(), 0);
    // The call gets the lock last, when the record already carries the name new, and has to
    // refuse. The checks below show that thread count, callbacks and running flag were left as the
    // launch set them.
    EXPECT_EQ(call.Result(), -EINVAL);
    EXPECT_EQ(KelGetThreadByName("new"), record);
    const Snapshot s = Snap(record);
    EXPECT_EQ(s.name, "new");
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.tref, 1);
    EXPECT_TRUE(SameOps(s.ops, RecordingOps()));
    EXPECT_EQ(s.enable, 1);
    ASSERT_EQ(KelDestroyThreadByName("new"), 0);
    ASSERT_TRUE(WaitFree(record, kGone));
  }
}

// Starts the bodies together.
void RunTogether(int count, const std::function<void(int)> &body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      // Every thread announces itself and spins until all have, so the bodies start as close
      // together as the scheduler allows. Spinning avoids the staggered wake-ups of a blocking
      // wait.
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      body(i);
    });
  }
  for (auto &thread : threads) thread.join();
}

TEST(ThreadLaunch, SimultaneousFirstLaunchesGetSlotsOfTheirOwn) {
  constexpr int kLaunchers = 8;
  int32_t results[kLaunchers];
  // Each launcher writes its own array element, and the joins inside RunTogether make the results
  // visible here, so no lock is needed.
  RunTogether(kLaunchers, [&](int i) { results[i] = KelLaunchThreadSimple(("first" + std::to_string(i)).c_str()); });
  std::set<KelThread *> records;
  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_EQ(results[i], 0);
    KelThread *t = KelGetThreadByName(("first" + std::to_string(i)).c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Snap(t).name, "first" + std::to_string(i));
    // Eight launches must fill exactly slots 0 to 7. A higher number would mean that a slot was
    // skipped in the race.
    EXPECT_LT(SlotOf(t), kLaunchers);
    records.insert(t);
  }
  EXPECT_EQ(records.size(), static_cast<size_t>(kLaunchers));
  for (int i = 0; i < kLaunchers; ++i) EXPECT_EQ(KelDestroyThreadByName(("first" + std::to_string(i)).c_str()), 0);
  for (KelThread *t : records) EXPECT_TRUE(WaitFree(t, kGone));
}

TEST(ThreadLaunch, SimultaneousLaunchesOfOneNameClaimOneSlot) {
  constexpr int kLaunchers = 8;
  int32_t results[kLaunchers];
  RunTogether(kLaunchers, [&](int i) { results[i] = KelLaunchThread("same", RecordingOps()); });
  int launched = 0;
  for (int32_t result : results) {
    if (result == 0) {
      ++launched;
    } else {
      EXPECT_EQ(result, -EEXIST);
    }
  }
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(Snap(kelThreadPools[0]).name, "same");
  // A slot's record pointer is null until the slot is first used, so slot 1 may be either absent
  // or left free by an earlier launch. In both cases no loser kept it.
  EXPECT_EQ(kelThreadPools[1] == nullptr || KelCheckThreadDisable(kelThreadPools[1]) == 1, true);
}

std::atomic<int> first_posts{0};

// Holds the launch until every poster has had a message accepted.
int32_t WaitForPostsOnNew(void *) {
  WaitUntil([] { return first_posts.load() >= 8; }, milliseconds(5000));
  return 0;
}

TEST(ThreadLaunch, MessagesPostedWhileItLaunchesAreHandledInOrder) {
  constexpr int kPosters = 8;
  constexpr int kEach = 5;
  KelThreadOps ops = RecordingOps();
  // The launch stays inside onNew until each poster has had its first message accepted. Those
  // messages are thus queued before the worker handles any, and must survive until it does.
  ops.onNew = WaitForPostsOnNew;
  Rec().Clear();
  std::atomic<int> refused_after_launch{0};
  std::atomic<bool> launched{false};
  int32_t result = 1;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int k = 0; k < kEach; ++k) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
        // Until the launch claims the name, it finds no thread.
        while (PostUser("racing", KEL_THREAD_PAUSE, Arg(100 * (p + 1) + k)) != 0) {
          // Refusals before the name is claimed are expected and retried. After the launch has
          // returned, the name must be found every time.
          if (launched) ++refused_after_launch;
          if (std::chrono::steady_clock::now() > deadline) return;
          std::this_thread::yield();
        }
        if (k == 0) ++first_posts;
      }
    });
  }
  result = KelLaunchThread("racing", ops);
  launched = true;
  for (auto &poster : posters) poster.join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(refused_after_launch, 0);
  // One PAUSE from the launch itself plus 8 times 5 posted ones makes 41.
  ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_PAUSE) == 1 + kPosters * kEach; }));
  std::this_thread::sleep_for(milliseconds(10));
  const auto sequence = Rec().Sequence();
  const auto args = Rec().Args();
  ASSERT_EQ(sequence.size(), 1u + kPosters * kEach);
  EXPECT_EQ(args[0], nullptr);  // the launch's own pause comes first
  // Every message once, each poster's in the order posted.
  std::vector<int> next(kPosters, 0);
  for (size_t i = 1; i < args.size(); ++i) {
    EXPECT_EQ(sequence[i], KEL_THREAD_PAUSE);
    const intptr_t arg = reinterpret_cast<intptr_t>(args[i]);
    // Undoes the encoding 100 * (p + 1) + k: 303 is poster 2, message 3. Adding 1 to the poster
    // keeps every posted argument from being null, which marks the launch's own pause.
    const int p = static_cast<int>(arg / 100) - 1;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kPosters);
    EXPECT_EQ(arg % 100, next[p]) << "poster " << p;
    ++next[p];
  }
  EXPECT_EQ(next, std::vector<int>(kPosters, kEach));
  EXPECT_EQ(Snap(KelGetThreadByName("racing")).size, 0);
}

// Drops capabilities that lift a limit on the process.
bool DropCapabilities(std::initializer_list<int> capabilities) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the capability set into 32-bit words; CAP_TO_INDEX picks the word and
  // CAP_TO_MASK the bit within it. The zero pid in the header means the calling thread.
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : capabilities) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    // Has to go from the permitted set as well, because the kernel rejects an effective capability
    // that is not permitted, and a permitted one could be raised again.
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

bool DropRealTimePrivilege() {
  const struct rlimit none = {0, 0};
  // Both steps are needed: CAP_SYS_NICE overrides the limit, and without the capability a nonzero
  // RLIMIT_RTPRIO would still allow real-time priorities up to its value.
  return DropCapabilities({CAP_SYS_NICE}) && setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// No new thread can be created at all: the process, as a user other than
// root (whom the limit does not bind), may not have more.
bool ForbidNewThreads() {
  const struct rlimit none = {0, 0};
  // The group changes before the user, since giving up root also gives up the right to change
  // groups.
  return setrlimit(RLIMIT_NPROC, &none) == 0 && setresgid(65534, 65534, 65534) == 0 &&
         setresuid(65534, 65534, 65534) == 0;
}

// The checks of a launch that cannot create its worker; 0 when all hold,
// else the number of the first that failed.
int FailedCreationChecks() {
  if (!ForbidNewThreads()) return 10;
  // Two rounds more than there are slots, so a slot lost per failure would run the pool dry and
  // change the result.
  for (int i = 0; i < kSlots + 2; ++i) {
    Rec().Clear();
    // Odd rounds repeat one name and even rounds bring a new one. A name left behind would turn a
    // later nothread into -EEXIST, also because it is a prefix of the numbered names.
    const std::string name = i % 2 ? "nothread" : "nothread" + std::to_string(i);
    LogCapture log;
    // Positive, as pthread_create returns it, unlike the negative codes of the launch's own
    // refusals.
    if (KelLaunchThread(name.c_str(), RecordingOps()) != EAGAIN) return 11;
    if (CountFrom(log, "KelLaunchThread", "KelLaunchThread Resource temporarily unavailable\n") != 1) return 12;
    if (log.Count("Can't destroy thread")) return 13;
    log.Stop();
    if (KelGetThreadByName(name.c_str()) != nullptr) return 14;
    KelThread *t = kelThreadPools[0];
    // Slot 1 must never have been allocated: each failed launch gave slot 0 back in time for the
    // next one.
    if (t == nullptr || kelThreadPools[1] != nullptr || KelCheckThreadDisable(t) != 1) return 15;
    const Snapshot s = Snap(t);
    if (s.enable != 0 || s.size != 0 || !s.empty || s.tref != 0 || s.running != 0 || s.tid != pthread_t{}) return 16;
    if (!SameOps(s.ops, NoOps()) || s.state != KEL_THREAD_STOP) return 17;
    // onNew ran, and nothing else.
    if (Rec().Sequence() != std::vector<int>{KEL_THREAD_NEW}) return 18;
    if (PostUser(name.c_str(), KEL_THREAD_PLAY) != -EINVAL) return 19;
  }
  return 0;
}

std::atomic<int> seenPolicy{-1};

int32_t NotePolicy(void *) {
  // Pid 0 asks about the calling thread, so this must run in the worker. It is triggered by PLAY
  // for that reason; an onNew callback would report the launching thread's policy.
  seenPolicy = sched_getscheduler(0);
  return 0;
}

// Where the system refuses real-time scheduling, the worker runs at the
// default priority instead, and one warning says so.
int NormalPriorityChecks() {
  if (!DropRealTimePrivilege()) return 10;
  LogCapture log;
  const KelThreadOps ops = {nullptr, nullptr, nullptr, NotePolicy, nullptr};
  if (KelLaunchThread("noprio", ops) != 0) return 11;
  if (log.Count("noprio: real-time scheduling refused, runs at normal priority") != 1) return 12;
  if (PostUser("noprio", KEL_THREAD_PLAY) != 0) return 13;
  if (!WaitUntil([] { return seenPolicy.load() != -1; })) return 14;
  if (seenPolicy.load() != SCHED_OTHER) return 15;
  if (KelDestroyThreadByName("noprio") != 0) return 16;
  if (!WaitUntil([] { return KelGetThreadByName("noprio") == nullptr; })) return 17;
  return 0;
}

// A worker that cannot be created gives its slot and name back.
TEST(ThreadLaunch, FailedCreationGivesTheSlotBack) { EXPECT_EQ(RunInChild(FailedCreationChecks), 0); }

TEST(ThreadLaunch, WithoutRealTimePrivilegeTheWorkerRunsAtNormalPriority) {
  // The dropped privilege cannot be regained, so the checks run in a child process and the tests
  // after this one keep theirs. A nonzero result is the number of the check that failed.
  EXPECT_EQ(RunInChild(NormalPriorityChecks), 0);
}

TEST(ThreadPriority, FreshAttributesBecomeExplicitFifoAtTheTop) {
  pthread_attr_t attr;
  LogCapture log;
  // The attributes are passed in uninitialised and destroyed by the caller at the end, so a
  // successful call also initialises them. The log line names the inherit mode found before the
  // change.
  ASSERT_EQ(KelThreadSetPriority(&attr), 0);
  EXPECT_EQ(log.Count("]PTHREAD_INHERIT_SCHED\n"), 1);
  EXPECT_EQ(log.Count("PTHREAD_EXPLICIT_SCHED"), 0);
  log.Stop();
  int inherit = -1;
  int policy = -1;
  struct sched_param param = {};
  ASSERT_EQ(pthread_attr_getinheritsched(&attr, &inherit), 0);
  ASSERT_EQ(pthread_attr_getschedpolicy(&attr, &policy), 0);
  ASSERT_EQ(pthread_attr_getschedparam(&attr, &param), 0);
  EXPECT_EQ(inherit, PTHREAD_EXPLICIT_SCHED);
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO));
  pthread_attr_destroy(&attr);
  // Positive EINVAL, in the manner of the pthread functions, where the by-name calls return
  // -EINVAL.
  EXPECT_EQ(KelThreadSetPriority(nullptr), EINVAL);
}

}  // namespace
