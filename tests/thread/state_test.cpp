// The state table, its handlers and the callback registration, driven by hand
// on records without a worker.
#include <gtest/gtest.h>

#include <string>

#include "tests/thread/thread_test_util.h"

using namespace thread_test;

namespace {

// Runs state changes on records that ClaimRecord takes from the pool and enables without a worker,
// so follow-up messages stay queued until TakeAll drains them. A test sets the state with
// SetState, runs one Transition under the thread lock, then compares the return value, log text,
// Snap, queue and callbacks seen by the shared Recorder. The later tests register and deregister
// callback tables by name and check the owner count and installed table. Clearing the Recorder
// drops its recorded calls but keeps the configured results, so a result set by one case stays in
// force until it is overwritten.
constexpr int kNone = -1;
// Indexed directly by the item or state value, so the order must follow the numeric values of the
// KEL_THREAD constants.
const char *const kItemNames[] = {"STOP", "NEW", "PAUSE", "PLAY", "CONTINUE"};

// One row of the expected table. An unhandled pair still returns 0, but it keeps its state, runs
// no callback and posts nothing.
struct Pair {
  int32_t item;
  int32_t state;
  // False where the table has no handler for the pair, in which case the "thread NONE operation"
  // line is expected once.
  bool handled;
  int32_t state_after;
  // In call order. STOP passes through PAUSE first unless the record is already paused: STOP in
  // PLAY gives PAUSE then STOP, STOP in PAUSE gives STOP alone.
  std::vector<int> callbacks;
  int32_t posted;  // item posted to itself, or kNone
  // Each row starts with running at 1, and only a handled STOP takes it to 0.
  int32_t running_after;
};

// Every (message item, current state) pair, with every callback succeeding.
const Pair kPairs[] = {
    {KEL_THREAD_STOP, KEL_THREAD_STOP, false, KEL_THREAD_STOP, {}, kNone, 1},
    {KEL_THREAD_STOP, KEL_THREAD_NEW, true, KEL_THREAD_STOP, {KEL_THREAD_PAUSE, KEL_THREAD_STOP}, kNone, 0},
    {KEL_THREAD_STOP, KEL_THREAD_PAUSE, true, KEL_THREAD_STOP, {KEL_THREAD_STOP}, kNone, 0},
    {KEL_THREAD_STOP, KEL_THREAD_PLAY, true, KEL_THREAD_STOP, {KEL_THREAD_PAUSE, KEL_THREAD_STOP}, kNone, 0},
    {KEL_THREAD_STOP, KEL_THREAD_CONTINUE, true, KEL_THREAD_STOP, {KEL_THREAD_PAUSE, KEL_THREAD_STOP}, kNone, 0},
    {KEL_THREAD_NEW, KEL_THREAD_STOP, true, KEL_THREAD_NEW, {KEL_THREAD_NEW}, kNone, 1},
    {KEL_THREAD_NEW, KEL_THREAD_NEW, false, KEL_THREAD_NEW, {}, kNone, 1},
    {KEL_THREAD_NEW, KEL_THREAD_PAUSE, false, KEL_THREAD_PAUSE, {}, kNone, 1},
    {KEL_THREAD_NEW, KEL_THREAD_PLAY, false, KEL_THREAD_PLAY, {}, kNone, 1},
    {KEL_THREAD_NEW, KEL_THREAD_CONTINUE, false, KEL_THREAD_CONTINUE, {}, kNone, 1},
    {KEL_THREAD_PAUSE, KEL_THREAD_STOP, false, KEL_THREAD_STOP, {}, kNone, 1},
    {KEL_THREAD_PAUSE, KEL_THREAD_NEW, true, KEL_THREAD_PAUSE, {KEL_THREAD_PAUSE}, kNone, 1},
    {KEL_THREAD_PAUSE, KEL_THREAD_PAUSE, true, KEL_THREAD_PAUSE, {KEL_THREAD_PAUSE}, kNone, 1},
    {KEL_THREAD_PAUSE, KEL_THREAD_PLAY, true, KEL_THREAD_PAUSE, {KEL_THREAD_PAUSE}, kNone, 1},
    {KEL_THREAD_PAUSE, KEL_THREAD_CONTINUE, true, KEL_THREAD_PAUSE, {KEL_THREAD_PAUSE}, kNone, 1},
    {KEL_THREAD_PLAY, KEL_THREAD_STOP, false, KEL_THREAD_STOP, {}, kNone, 1},
    {KEL_THREAD_PLAY, KEL_THREAD_NEW, false, KEL_THREAD_NEW, {}, kNone, 1},
    {KEL_THREAD_PLAY, KEL_THREAD_PAUSE, true, KEL_THREAD_PLAY, {KEL_THREAD_PLAY}, KEL_THREAD_CONTINUE, 1},
    {KEL_THREAD_PLAY, KEL_THREAD_PLAY, false, KEL_THREAD_PLAY, {}, kNone, 1},
    {KEL_THREAD_PLAY, KEL_THREAD_CONTINUE, false, KEL_THREAD_CONTINUE, {}, kNone, 1},
    {KEL_THREAD_CONTINUE, KEL_THREAD_STOP, false, KEL_THREAD_STOP, {}, kNone, 1},
    {KEL_THREAD_CONTINUE, KEL_THREAD_NEW, false, KEL_THREAD_NEW, {}, kNone, 1},
    {KEL_THREAD_CONTINUE, KEL_THREAD_PAUSE, true, KEL_THREAD_PAUSE, {KEL_THREAD_PAUSE}, kNone, 1},
    {KEL_THREAD_CONTINUE, KEL_THREAD_PLAY, true, KEL_THREAD_CONTINUE, {KEL_THREAD_CONTINUE}, KEL_THREAD_CONTINUE,
     1},
    {KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, true, KEL_THREAD_CONTINUE, {KEL_THREAD_CONTINUE},
     KEL_THREAD_CONTINUE, 1},
};

// All rows reuse one record, so each iteration has to reset the state, the running flag and the
// recorded calls, and leave the queue empty.
TEST(ThreadState, EveryPairOfTheTable) {
  KelThread *t = ClaimRecord("table", RecordingOps());
  int token = 0;
  for (const Pair &p : kPairs) {
    SCOPED_TRACE(std::string(kItemNames[p.item]) + " in " + kItemNames[p.state]);
    // Running is put back to 1 because a preceding STOP row leaves it at 0.
    SetState(t, p.state, 1);
    Rec().Clear();
    LogCapture log;
    EXPECT_EQ(Transition(t, p.item, &token), 0);
    const std::string none = "KelStateChange table thread NONE operation " + std::to_string(p.item) + " " +
                             std::to_string(p.state) + "!!!\n";
    EXPECT_EQ(log.Count(none), p.handled ? 0 : 1);
    // The ordinary state line is expected only when neither side is CONTINUE. PLAY in PAUSE (item
    // 3, state 2) logs "state(3 , 2)", while CONTINUE in PLAY logs no such line.
    const bool in_chain = p.item == KEL_THREAD_CONTINUE || p.state == KEL_THREAD_CONTINUE;
    const std::string line =
        "'KelStateChange state(" + std::to_string(p.item) + " , " + std::to_string(p.state) + ") \n";
    EXPECT_EQ(log.Count(line), in_chain ? 0 : 1);
    log.Stop();
    const Snapshot s = Snap(t);
    EXPECT_EQ(s.state, p.state_after);
    EXPECT_EQ(s.running, p.running_after);
    EXPECT_EQ(Rec().Sequence(), p.callbacks);
    // The message argument must reach every callback unchanged, which the address of token makes
    // recognizable.
    for (void *arg : Rec().Args()) EXPECT_EQ(arg, &token);
    // Draining also keeps this row's follow-up from being counted in the next row.
    const auto posted = TakeAll(t);
    if (p.posted == kNone) {
      EXPECT_TRUE(posted.empty());
    } else {
      // Must be an ASSERT, since the lines below index the first element.
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].item, p.posted);
      EXPECT_EQ(posted[0].arg, &token);
      // The follow-up carries the same argument as the message that caused it, but is marked as a
      // system message.
      EXPECT_TRUE(posted[0].system);
    }
  }
}

// One transition in which a single callback returns something other than 0. The state change is
// not rolled back: the record ends in the state whose callback failed.
struct Failure {
  const char *what;
  int32_t item;
  int32_t state;
  int failing;  // the callback that fails
  int32_t error;
  // Equals error except for -ENODATA, which a continue callback uses to end without failure and
  // which is returned as 0.
  int32_t result;
  int32_t state_after;
  // A real error from PLAY or CONTINUE posts PAUSE in place of the usual CONTINUE. -ENODATA posts
  // nothing, so the chain of continues ends there.
  int32_t posted;
  // A failing STOP callback still clears running, but a PAUSE that fails on the way to STOP leaves
  // it at 1, and the STOP callback is then not called.
  int32_t running_after;
  std::vector<int> callbacks;
};

TEST(ThreadState, FailingCallbacks) {
  const Failure cases[] = {
      {"play fails", KEL_THREAD_PLAY, KEL_THREAD_PAUSE, KEL_THREAD_PLAY, -EIO, -EIO, KEL_THREAD_PLAY,
       KEL_THREAD_PAUSE, 1, {KEL_THREAD_PLAY}},
      {"first continue fails", KEL_THREAD_CONTINUE, KEL_THREAD_PLAY, KEL_THREAD_CONTINUE, -EIO, -EIO,
       KEL_THREAD_CONTINUE, KEL_THREAD_PAUSE, 1, {KEL_THREAD_CONTINUE}},
      {"continue fails", KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, -EIO, -EIO,
       KEL_THREAD_CONTINUE, KEL_THREAD_PAUSE, 1, {KEL_THREAD_CONTINUE}},
      {"continue has no data", KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, KEL_THREAD_CONTINUE, -ENODATA, 0,
       KEL_THREAD_CONTINUE, kNone, 1, {KEL_THREAD_CONTINUE}},
      {"first continue has no data", KEL_THREAD_CONTINUE, KEL_THREAD_PLAY, KEL_THREAD_CONTINUE, -ENODATA, 0,
       KEL_THREAD_CONTINUE, kNone, 1, {KEL_THREAD_CONTINUE}},
      {"pause fails on the way to stop", KEL_THREAD_STOP, KEL_THREAD_CONTINUE, KEL_THREAD_PAUSE, -EIO, -EIO,
       KEL_THREAD_PAUSE, kNone, 1, {KEL_THREAD_PAUSE}},
      {"stop fails", KEL_THREAD_STOP, KEL_THREAD_PAUSE, KEL_THREAD_STOP, -EIO, -EIO, KEL_THREAD_STOP, kNone, 0,
       {KEL_THREAD_STOP}},
      {"new fails", KEL_THREAD_NEW, KEL_THREAD_STOP, KEL_THREAD_NEW, -ENOMEM, -ENOMEM, KEL_THREAD_NEW, kNone, 1,
       {KEL_THREAD_NEW}},
      {"pause fails", KEL_THREAD_PAUSE, KEL_THREAD_PLAY, KEL_THREAD_PAUSE, -EIO, -EIO, KEL_THREAD_PAUSE, kNone, 1,
       {KEL_THREAD_PAUSE}},
      {"positive result", KEL_THREAD_PAUSE, KEL_THREAD_PLAY, KEL_THREAD_PAUSE, 5, 5, KEL_THREAD_PAUSE, kNone, 1,
       {KEL_THREAD_PAUSE}},
  };
  KelThread *t = ClaimRecord("fails", RecordingOps());
  // A small integer stored in the pointer, so that the "NoData arg 42" line can be matched
  // exactly. The recorder stores the pointer without dereferencing it.
  void *const arg = reinterpret_cast<void *>(static_cast<intptr_t>(42));
  for (const Failure &c : cases) {
    SCOPED_TRACE(c.what);
    SetState(t, c.state, 1);
    Rec().Clear();
    // All five results are written for each case, because Clear would leave the previous case's
    // failure in place.
    for (int item = 0; item < 5; ++item) Rec().SetResult(item, item == c.failing ? c.error : 0);
    LogCapture log;
    EXPECT_EQ(Transition(t, c.item, arg), c.result);
    const std::string none = "thread NONE operation " + std::to_string(c.item) + " " + std::to_string(c.state);
    // Only negative results are logged. The positive result 5 comes back unchanged without this
    // line.
    EXPECT_EQ(log.Count(none), c.result < 0 ? 1 : 0);
    EXPECT_EQ(log.Count("NoData arg 42 \n"), c.error == -ENODATA ? 1 : 0);
    log.Stop();
    const Snapshot s = Snap(t);
    EXPECT_EQ(s.state, c.state_after);
    EXPECT_EQ(s.running, c.running_after);
    EXPECT_EQ(Rec().Sequence(), c.callbacks);
    const auto posted = TakeAll(t);
    ASSERT_EQ(posted.size(), c.posted == kNone ? 0u : 1u);
    if (c.posted != kNone) { EXPECT_EQ(posted[0].item, c.posted); }
  }
}

// Disabling the queue must not swallow the CONTINUE that a successful PLAY posts to its own
// record.
TEST(ThreadState, FollowUpIsPostedEvenToADisabledQueue) {
  KelThread *t = ClaimRecord("disabled", RecordingOps());
  KelUninitMsgQueue(&t->queue);
  SetState(t, KEL_THREAD_PAUSE);
  EXPECT_EQ(Transition(t, KEL_THREAD_PLAY), 0);
  const auto posted = TakeAll(t);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].item, KEL_THREAD_CONTINUE);
}

// With no callbacks installed, PLAY and then CONTINUE each succeed and post one CONTINUE. No
// worker takes them, so two messages are waiting at the end.
TEST(ThreadState, NullCallbacksCountAsSuccess) {
  KelThread *t = ClaimRecord("nulls");
  SetState(t, KEL_THREAD_PAUSE);
  EXPECT_EQ(Transition(t, KEL_THREAD_PLAY), 0);
  EXPECT_EQ(Transition(t, KEL_THREAD_CONTINUE), 0);
  EXPECT_EQ(Snap(t).state, KEL_THREAD_CONTINUE);
  EXPECT_EQ(TakeAll(t).size(), 2u);
}

TEST(ThreadState, StateChangeRefusesBadCalls) {
  KelThread *t = ClaimRecord("bad", RecordingOps());
  Rec().Clear();
  {
    LogCapture log;
    KelMsg msg = {};
    msg.item = KEL_THREAD_PAUSE;
    // Called directly because Transition would take the lock. The refusal must also leave the
    // mutex unlocked, since SetState locks it again below.
    EXPECT_EQ(KelStateChange(t, &msg), -EINVAL);  // lock not held
    EXPECT_EQ(log.Count("KelStateChange bad thread pthread_mutex_lock exit(Success)!!!\n"), 1);
  }
  // Valid items and states run from 0 to 4. The rows step outside on either side, first for the
  // item alone, then for the state alone, then for both.
  const struct {
    int32_t item;
    int32_t state;
  } outside[] = {{5, KEL_THREAD_PAUSE}, {-1, KEL_THREAD_PAUSE}, {KEL_THREAD_PAUSE, 5}, {KEL_THREAD_PAUSE, -3},
                 {1000, 1000}};
  for (const auto &c : outside) {
    SetState(t, c.state);
    LogCapture log;
    EXPECT_EQ(Transition(t, c.item), -EINVAL);
    const std::string line = "KelStateChange bad thread state operation " + std::to_string(c.item) + " " +
                             std::to_string(c.state) + "!!!\n";
    EXPECT_EQ(log.Count(line), 1) << log.Text();
  }
  // Neither the unlocked call nor the out-of-range pairs may have run a callback or queued a
  // message.
  EXPECT_TRUE(Rec().Sequence().empty());
  EXPECT_TRUE(TakeAll(t).empty());
  EXPECT_EQ(KelStateChange(nullptr, nullptr), -EINVAL);
  // The lock is held here so that the null message is the only reason left for the refusal.
  pthread_mutex_lock(&t->mutex);
  EXPECT_EQ(KelStateChange(t, nullptr), -EINVAL);
  pthread_mutex_unlock(&t->mutex);
}

// Calls the dispatcher directly, without the state table, so a callback's own result can be told
// apart from a rejected argument.
TEST(ThreadState, CallingCallbackChecksItsArguments) {
  KelThread *t = ClaimRecord("calls", RecordingOps());
  Rec().Clear();
  Rec().SetResult(KEL_THREAD_PLAY, -EPIPE);
  int token = 0;
  const struct {
    KelThread *thread;
    int32_t item;
    int32_t result;
  } cases[] = {{t, KEL_THREAD_STOP, 0},   {t, KEL_THREAD_PLAY, -EPIPE}, {t, KEL_THREAD_CONTINUE, 0},
               {t, 5, -EINVAL},          {t, -1, -EINVAL},            {nullptr, KEL_THREAD_PLAY, -EINVAL}};
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(KelThreadCallingCallback(c.thread, &token, c.item), c.result);
    // Only rejected arguments are logged. The -EPIPE returned by the play callback is passed
    // through without this line.
    EXPECT_EQ(log.Count("KelThreadCallingCallback thread "), c.result == -EINVAL ? 1 : 0);
    if (c.result == -EINVAL) { EXPECT_TRUE(log.Contains(", item " + std::to_string(c.item) + " \n")); }
  }
  // The three rejected calls must not reach the recorder, so only the valid items appear, in call
  // order.
  EXPECT_EQ(Rec().Sequence(), (std::vector<int>{KEL_THREAD_STOP, KEL_THREAD_PLAY, KEL_THREAD_CONTINUE}));
  KelThread *bare = ClaimRecord("bare");
  EXPECT_EQ(KelThreadCallingCallback(bare, &token, KEL_THREAD_PLAY), 0);
}

// Setting just the first or just the last member is enough to enable a table, so a check that
// stops early or skips an end would fail here.
TEST(ThreadOps, EnabledWhenAnyMemberIsSet) {
  const KelThreadCallback cb = Record<0>;
  const struct {
    KelThreadOps ops;
    int32_t disabled;
  } cases[] = {{NoOps(), 1},
               {{cb, nullptr, nullptr, nullptr, nullptr}, 0},
               {{nullptr, nullptr, nullptr, nullptr, cb}, 0},
               {RecordingOps(), 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(KelCheckThreadOpsDisable(&c.ops), c.disabled);
    // The two checks must be exact opposites, including for the null table below, which counts as
    // disabled.
    EXPECT_EQ(KelCheckThreadOpsEnable(&c.ops), 1 - c.disabled);
  }
  EXPECT_EQ(KelCheckThreadOpsDisable(nullptr), 1);
  EXPECT_EQ(KelCheckThreadOpsEnable(nullptr), 0);
}

TEST(ThreadOps, RegistrationCountsOwnersUpTo32) {
  KelThread *t = ClaimRecord("owned");
  const KelThreadOps ops = RecordingOps();
  // Each round removes the table again, because registering it while still installed would be
  // refused. The owner count is not lowered, so it grows by one per round.
  for (int owner = 1; owner <= 32; ++owner) {
    ASSERT_EQ(KelRegisterStateCallBack("owned", ops), 0);
    ASSERT_EQ(Snap(t).tref, owner);
    ASSERT_EQ(KelDeregisterStateCallBack("owned", ops), 0);
    ASSERT_EQ(Snap(t).tref, owner);  // deregistering keeps the owner
    ASSERT_TRUE(SameOps(Snap(t).ops, NoOps()));
  }
  LogCapture log;
  // The 33rd registration still returns 0 and installs the table. Only the count stays at 32, and
  // the log line is the sole sign of it.
  EXPECT_EQ(KelRegisterStateCallBack("owned", ops), 0);
  EXPECT_EQ(log.Count("thread tref is add err.\n"), 1);
  log.Stop();
  EXPECT_EQ(Snap(t).tref, 32);
  EXPECT_TRUE(SameOps(Snap(t).ops, ops));
}

TEST(ThreadOps, SameTableTwiceIsRefusedAndADifferentOneIgnored) {
  KelThread *t = ClaimRecord("twice");
  const KelThreadOps ops = RecordingOps();
  ASSERT_EQ(KelRegisterStateCallBack("twice", ops), 0);
  {
    LogCapture log;
    // The refused call must not add an owner, so the count stays at 1.
    EXPECT_EQ(KelRegisterStateCallBack("twice", ops), -EEXIST);
    EXPECT_EQ(log.Count("operation has been existed!!!!(twice)\n"), 1);
  }
  EXPECT_EQ(Snap(t).tref, 1);
  KelThreadOps other = ops;
  other.onPlay = nullptr;
  {
    LogCapture log;
    // One differing member makes it a different table. The call returns 0 and logs nothing, yet
    // the first table stays and no owner is added, so a 0 result does not prove installation.
    EXPECT_EQ(KelRegisterStateCallBack("twice", other), 0);
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_EQ(Snap(t).tref, 1);
  EXPECT_TRUE(SameOps(Snap(t).ops, ops));
}

TEST(ThreadOps, AllNullTableAddsAnOwnerButInstallsNothing) {
  KelThread *t = ClaimRecord("nulltable");
  EXPECT_EQ(KelRegisterStateCallBack("nulltable", NoOps()), 0);
  // Repeating an all-null table is not treated as a duplicate, although it equals what the record
  // already holds.
  EXPECT_EQ(KelRegisterStateCallBack("nulltable", NoOps()), 0);
  EXPECT_EQ(Snap(t).tref, 2);
  EXPECT_TRUE(SameOps(Snap(t).ops, NoOps()));
}

TEST(ThreadOps, DeregisterRemovesOnlyTheSameTable) {
  KelThread *t = ClaimRecord("dereg");
  const KelThreadOps ops = RecordingOps();
  ASSERT_EQ(KelRegisterStateCallBack("dereg", ops), 0);
  // Pointers to members let the loop change one callback at a time, proving that each of the five
  // takes part in the comparison.
  KelThreadCallback KelThreadOps::*const members[] = {&KelThreadOps::onStop, &KelThreadOps::onNew,
                                                      &KelThreadOps::onPause, &KelThreadOps::onPlay,
                                                      &KelThreadOps::onContinue};
  for (auto member : members) {
    KelThreadOps differs = ops;
    // Picks a callback that is sure to differ: onStop already holds Record<0> and gets Record<1>,
    // while the other members get Record<0>.
    differs.*member = Record<0> == ops.*member ? Record<1> : Record<0>;
    // A mismatch returns 0 just like a removal, so only the installed table shows whether anything
    // was removed.
    EXPECT_EQ(KelDeregisterStateCallBack("dereg", differs), 0);
    EXPECT_TRUE(SameOps(Snap(t).ops, ops));
  }
  EXPECT_EQ(KelDeregisterStateCallBack("dereg", NoOps()), 0);
  EXPECT_TRUE(SameOps(Snap(t).ops, ops));
  EXPECT_EQ(KelDeregisterStateCallBack("dereg", ops), 0);
  EXPECT_TRUE(SameOps(Snap(t).ops, NoOps()));
  EXPECT_EQ(Snap(t).tref, 1);
}

TEST(ThreadOps, RegistrationNeedsAThread) {
  {
    LogCapture log;
    EXPECT_EQ(KelRegisterStateCallBack("ghost", RecordingOps()), -EINVAL);
    EXPECT_EQ(log.Count("No thread(ghost)\n"), 1);
  }
  EXPECT_EQ(KelRegisterStateCallBack(nullptr, RecordingOps()), -EINVAL);
  EXPECT_EQ(KelDeregisterStateCallBack("ghost", RecordingOps()), -EINVAL);
  EXPECT_EQ(KelDeregisterStateCallBack(nullptr, RecordingOps()), -EINVAL);
  // An empty name finds a free record, which has no thread to own.
  KelThread *free_slot = KelGetThreadEmptyPool("x");
  // The record is looked up but not enabled, so it is still free when the empty name is registered
  // below.
  ASSERT_NE(free_slot, nullptr);
  EXPECT_EQ(KelRegisterStateCallBack("", RecordingOps()), -EINVAL);
  // The refusal has to come before the record is changed, or a free record would carry an owner or
  // callbacks into its next use.
  EXPECT_EQ(Snap(free_slot).tref, 0);
  EXPECT_TRUE(SameOps(Snap(free_slot).ops, NoOps()));
}

}  // namespace
