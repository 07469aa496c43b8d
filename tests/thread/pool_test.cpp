// Messages, queues and the pool of named records.
#include <gtest/gtest.h>

#include <string>

#include "tests/thread/thread_test_util.h"

using namespace thread_test;

namespace {

// The name is cut, not refused: of the 40 characters the first 31 are kept. The last argument
// chooses the type, 1 for "SYSTEM" and 0 for "USER".
TEST(ThreadMsg, CreateCopiesAtMost31CharactersAndMarksTheType) {
  int token = 0;
  const std::string forty(40, 'n');
  KelMsg *msg = KelCreateMsg(forty.c_str(), &token, KEL_THREAD_PLAY, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(msg->name), forty.substr(0, 31));
  EXPECT_STREQ(msg->type, "SYSTEM");
  EXPECT_EQ(msg->arg, &token);
  EXPECT_EQ(msg->item, KEL_THREAD_PLAY);
  // Both links pointing back at the node itself mean the message is on no queue.
  EXPECT_EQ(msg->list.next, &msg->list);
  EXPECT_EQ(msg->list.prev, &msg->list);
  // The free takes the address of the caller's pointer so that it can null it. A second free
  // through the same pointer then finds null and returns 0, as the last check of this test relies
  // on.
  EXPECT_EQ(KelFreeMsg(&msg), 0);
  EXPECT_EQ(msg, nullptr);

  // An empty name and an item outside the named commands both pass here. Creation rejects only a
  // null name; items are checked in KelUserSendMsg.
  msg = KelCreateMsg("", nullptr, 7, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg->type, "USER");
  EXPECT_EQ(msg->item, 7);
  KelFreeMsg(&msg);

  EXPECT_EQ(KelCreateMsg(nullptr, nullptr, KEL_THREAD_PLAY, 0), nullptr);
  EXPECT_EQ(KelFreeMsg(nullptr), 0);
  EXPECT_EQ(KelFreeMsg(&msg), 0);
}

// The user check is the plain opposite of the system check, so anything that is not exactly
// "SYSTEM" counts as user, a null message included. "SYSTEMX" shows that the whole word is
// compared, not just its start.
TEST(ThreadMsg, SystemAndUserTypes) {
  KelMsg system = {};
  strcpy(system.type, "SYSTEM");
  KelMsg user = {};
  strcpy(user.type, "USER");
  KelMsg other = {};
  strcpy(other.type, "SYSTEMX");
  const struct {
    const KelMsg *msg;
    bool system;
  } cases[] = {{&system, true}, {&user, false}, {&other, false}, {nullptr, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(IsKelMsgSystem(c.msg), c.system);
    EXPECT_EQ(IsKelMsgUser(c.msg), !c.system);
  }
}

// Both types share one queue and keep their arrival order: a system message does not overtake a
// user message posted before it.
TEST(ThreadQueue, PostsAreTakenOldestFirst) {
  KelThread *t = ClaimRecord("fifo");
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(PostSystem("fifo", KEL_THREAD_PAUSE, &a), 0);
  ASSERT_EQ(PostUser("fifo", KEL_THREAD_PLAY, &b), 0);
  ASSERT_EQ(PostSystem("fifo", KEL_THREAD_CONTINUE, &c), 0);
  EXPECT_EQ(Snap(t).size, 3);
  KelMsg *msg = nullptr;
  ASSERT_EQ(KelGetMsg("fifo", &msg), 0);
  EXPECT_EQ(msg->arg, &a);
  // Taking a message unlinks it fully, so it is self-linked again and belongs to the caller, who
  // has to free it.
  EXPECT_EQ(msg->list.next, &msg->list);
  EXPECT_EQ(Snap(t).size, 2);
  KelFreeMsg(&msg);
  const auto rest = TakeAll(t);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].arg, &b);
  EXPECT_FALSE(rest[0].system);
  EXPECT_EQ(rest[1].arg, &c);
  EXPECT_EQ(Snap(t).size, 0);
}

// The check looks at the size before the new message is added. Post 1025 finds 1024 and stays
// silent, post 1026 finds 1025 and logs that number, post 1027 finds 1026. The warning does not
// stop the post, so 1027 messages end up queued.
TEST(ThreadQueue, SizeWarningFromThe1026thPostOnwardsAndNoLimit) {
  KelThread *t = ClaimRecord("flood");
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(PostSystem("flood", KEL_THREAD_CONTINUE), 0);
  LogCapture log;
  ASSERT_EQ(PostSystem("flood", KEL_THREAD_CONTINUE), 0);
  EXPECT_EQ(log.Count("is full!"), 0);
  ASSERT_EQ(PostSystem("flood", KEL_THREAD_CONTINUE), 0);
  EXPECT_EQ(log.Count("Queue size (1025) is full!\n"), 1);
  ASSERT_EQ(PostUser("flood", KEL_THREAD_PLAY), 0);
  EXPECT_EQ(log.Count("Queue size (1026) is full!\n"), 1);
  log.Stop();
  EXPECT_EQ(Snap(t).size, 1027);
  EXPECT_EQ(KelUninitMsgQueue(&t->queue), 0);  // frees all of them
  EXPECT_EQ(Snap(t).size, 0);
  EXPECT_TRUE(Snap(t).empty);
}

TEST(ThreadQueue, DisabledQueueRefusesUserAndKeepsSystem) {
  KelThread *t = ClaimRecord("quiet");
  // Uninit empties the queue and also clears the enable flag, and that flag is what turns user
  // posts away below.
  ASSERT_EQ(KelUninitMsgQueue(&t->queue), 0);
  EXPECT_EQ(Snap(t).enable, 0);
  // The rows run in order on one queue and the size carries over: the system post in the second
  // row leaves one message, so the refused user post in the third still sees 1.
  const struct {
    int32_t (*post)(const char *, int32_t, void *);
    int32_t result;
    int32_t size_after;
  } cases[] = {
      {PostUser, -EINVAL, 0},
      {PostSystem, 0, 1},
      {PostUser, -EINVAL, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.post("quiet", KEL_THREAD_PAUSE, nullptr), c.result);
    EXPECT_EQ(Snap(t).size, c.size_after);
  }
  // A USER message made by hand and posted directly is refused too (and freed).
  EXPECT_EQ(KelPutMsg(KelCreateMsg("quiet", nullptr, KEL_THREAD_PLAY, 0)), -EINVAL);
  EXPECT_EQ(KelUninitMsgQueue(&t->queue), 0);
}

TEST(ThreadQueue, InitRefusesAQueueThatHoldsMessages) {
  KelThread *t = ClaimRecord("busy");
  ASSERT_EQ(PostSystem("busy", KEL_THREAD_PAUSE), 0);
  // The flag is cleared by hand because KelUninitMsgQueue would free the message as well, and this
  // case needs a queue that is disabled but not empty.
  pthread_mutex_lock(&t->queue.mutex);
  t->queue.enable = 0;
  pthread_mutex_unlock(&t->queue.mutex);
  // A refused init changes nothing: the flag stays 0 and the message stays queued. Once the queue
  // is drained, the same call succeeds and enables it.
  EXPECT_EQ(KelInitMsgQueue(&t->queue), -EINVAL);
  EXPECT_EQ(Snap(t).enable, 0);
  EXPECT_EQ(Snap(t).size, 1);
  TakeAll(t);
  EXPECT_EQ(KelInitMsgQueue(&t->queue), 0);
  EXPECT_EQ(Snap(t).enable, 1);
}

TEST(ThreadQueue, ZeroFilledQueueIsUsable) {
  KelMsgQueue queue = {};
  EXPECT_EQ(KelInitMsgQueue(&queue), 0);
  EXPECT_EQ(queue.enable, 1);
  EXPECT_EQ(KelPutQueueMsg(&queue, KelCreateMsg("q", nullptr, KEL_THREAD_PLAY, 0)), 0);
  EXPECT_EQ(KelUninitMsgQueue(&queue), 0);
  // Uninit has to cope with a queue that was zeroed but never passed to init.
  KelMsgQueue never_used = {};
  EXPECT_EQ(KelUninitMsgQueue(&never_used), 0);
  EXPECT_EQ(KelInitMsgQueue(nullptr), -EINVAL);
  EXPECT_EQ(KelUninitMsgQueue(nullptr), -EINVAL);
}

TEST(ThreadQueue, TakeFromEmptyQueueLeavesThePointer) {
  ClaimRecord("empty");
  // Starting from a non-null pointer lets the test tell "left alone" from "set to null". It points
  // at a local, so it must not be freed.
  KelMsg sentinel = {};
  KelMsg *msg = &sentinel;
  // An empty queue gives -EBUSY, while an unknown name or a null argument gives -EINVAL, so a
  // caller can tell "nothing yet" from a bad call.
  EXPECT_EQ(KelGetMsg("empty", &msg), -EBUSY);
  EXPECT_EQ(msg, &sentinel);
  EXPECT_EQ(KelGetMsg("nobody", &msg), -EINVAL);
  EXPECT_EQ(KelGetMsg(nullptr, &msg), -EINVAL);
  EXPECT_EQ(KelGetMsg("empty", nullptr), -EINVAL);
  EXPECT_EQ(msg, &sentinel);
}

TEST(ThreadQueue, SizeOutOfStepIsReportedAndTheMessageDelivered) {
  KelThread *t = ClaimRecord("skew");
  ASSERT_EQ(PostSystem("skew", KEL_THREAD_PAUSE), 0);
  // This puts the counter out of step with the list: one message is linked while the size says 0.
  pthread_mutex_lock(&t->queue.mutex);
  t->queue.size = 0;
  pthread_mutex_unlock(&t->queue.mutex);
  LogCapture log;
  KelMsg *msg = nullptr;
  ASSERT_EQ(KelGetMsg("skew", &msg), 0);
  EXPECT_EQ(log.Count("Queue size (0) is error!\n"), 1);
  // The counter stays at 0 and does not drop to -1.
  EXPECT_EQ(Snap(t).size, 0);
  KelFreeMsg(&msg);
}

TEST(ThreadQueue, PostToUnknownNameIsRefused) {
  ClaimRecord("known");
  // The message is freed inside (the leak checker would see it otherwise).
  EXPECT_EQ(KelPutMsg(KelCreateMsg("unknown", nullptr, KEL_THREAD_PAUSE, 1)), -EINVAL);
  EXPECT_EQ(KelPutMsg(nullptr), -EINVAL);
  EXPECT_EQ(PostUser("unknown", KEL_THREAD_PLAY), -EINVAL);
}

TEST(ThreadQueue, UserSendAcceptsOnlyPlayAndPause) {
  KelThread *t = ClaimRecord("user");
  const struct {
    int32_t item;
    int32_t result;
  } cases[] = {{KEL_THREAD_PLAY, 0},    {KEL_THREAD_PAUSE, 0},     {KEL_THREAD_STOP, -EINVAL},
               {KEL_THREAD_NEW, -EINVAL}, {KEL_THREAD_CONTINUE, -EINVAL}, {-1, -EINVAL},
               {5, -EINVAL}};
  int token = 0;
  for (const auto &c : cases) EXPECT_EQ(PostUser("user", c.item, &token), c.result) << c.item;
  // Just the two accepted posts reached the queue; the refused ones left nothing behind.
  const auto taken = TakeAll(t);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].item, KEL_THREAD_PLAY);
  EXPECT_FALSE(taken[0].system);
  EXPECT_EQ(taken[0].arg, &token);
  EXPECT_EQ(taken[1].item, KEL_THREAD_PAUSE);
  EXPECT_EQ(KelUserSendMsg(nullptr), -EINVAL);

  // The template is only read; its name need not be terminated.
  KelMsg unterminated;
  // Every byte becomes 'u', so the name has no terminator and the links are garbage. The item is
  // then set to a valid one, so that the refusal comes from the name lookup and not from the item
  // check.
  memset(&unterminated, 'u', sizeof(unterminated));
  unterminated.item = KEL_THREAD_PLAY;
  EXPECT_EQ(KelUserSendMsg(&unterminated), -EINVAL);  // no thread named "uuu..."
}

TEST(ThreadPool, LookupIsAPrefixMatchInSlotOrder) {
  KelThread *hold = ClaimRecord("hold");
  KelThread *abc = ClaimRecord("abc");
  ASSERT_EQ(SlotOf(hold), 0);
  ASSERT_EQ(SlotOf(abc), 1);
  // Freeing slot 0 lets "abcd" land in front of "abc" in slot 1. That order makes the lookup of
  // "abc" return "abcd", although an exact match exists further on.
  KelSetThreadDisable(hold);
  KelThread *abcd = ClaimRecord("abcd");
  ASSERT_EQ(abcd, hold);
  const struct {
    const char *name;
    KelThread *found;
  } cases[] = {{"abc", abcd}, {"abcd", abcd}, {"ab", abcd}, {"", abcd}, {"abcde", nullptr}, {"b", nullptr}};
  for (const auto &c : cases) EXPECT_EQ(KelGetThreadByName(c.name), c.found) << c.name;
  EXPECT_EQ(KelGetThreadByName(nullptr), nullptr);
}

TEST(ThreadPool, EmptyNameFindsTheFirstRecordEvenWhenFree) {
  // The empty name is a prefix of every name, so it fails only while the pool has no record at
  // all.
  EXPECT_EQ(KelGetThreadByName(""), nullptr);  // nothing allocated yet
  // Asking for an empty slot does not claim it: the record still counts as disabled afterwards.
  KelThread *free_slot = KelGetThreadEmptyPool("x");
  ASSERT_NE(free_slot, nullptr);
  EXPECT_EQ(KelGetThreadByName(""), free_slot);
  EXPECT_EQ(KelCheckThreadDisable(free_slot), 1);
}

TEST(ThreadPool, LongNamesKeep31Characters) {
  // A stored name holds at most 31 characters, so a 32-character request is longer than the
  // record's name and cannot be a prefix of it.
  const struct {
    size_t length;
    bool found_by_full_name;
  } cases[] = {{30, true}, {31, true}, {32, false}, {40, false}, {200, false}};
  for (const auto &c : cases) {
    // The letter differs for each length, 'e' for 30 and 'f' for 31, so a name left from an
    // earlier pass cannot match.
    const std::string name(c.length, static_cast<char>('a' + c.length % 26));
    KelThread *t = ClaimRecord(name.c_str());
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE(c.length);
    EXPECT_EQ(Snap(t).name, name.substr(0, 31));
    EXPECT_EQ(KelGetThreadByName(name.substr(0, 31).c_str()), t);
    EXPECT_EQ(KelGetThreadByName(name.substr(0, 10).c_str()), t);
    EXPECT_EQ(KelGetThreadByName(name.c_str()), c.found_by_full_name ? t : nullptr);
    KelSetThreadDisable(t);
  }
}

TEST(ThreadPool, FreeSlotIsTheLowestAndComesBackReset) {
  KelThread *first = ClaimRecord("first");
  KelThread *second = ClaimRecord("second");
  ASSERT_EQ(SlotOf(first), 0);
  ASSERT_EQ(SlotOf(second), 1);
  // Leave state behind in slot 0, then free it as a teardown would.
  SetState(first, KEL_THREAD_CONTINUE, 1);
  pthread_mutex_lock(&first->mutex);
  first->ops = RecordingOps();
  first->tref = 3;
  pthread_mutex_unlock(&first->mutex);
  KelSetThreadDisable(first);
  // A straggling "SYSTEM" message on the freed slot's queue is freed on reset.
  ASSERT_EQ(KelPutQueueMsg(&first->queue, KelCreateMsg("first", nullptr, KEL_THREAD_PAUSE, 1)), 0);

  // The message above was queued after the slot was freed, so its removal has to happen in this
  // call. The requested name is not stored either: the record comes back with an empty one.
  EXPECT_EQ(KelGetThreadEmptyPool("again"), first);
  const Snapshot s = Snap(first);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.state, KEL_THREAD_STOP);
  EXPECT_EQ(s.running, 0);
  EXPECT_TRUE(SameOps(s.ops, NoOps()));
  EXPECT_EQ(s.size, 0);
  EXPECT_TRUE(s.empty);
  EXPECT_EQ(s.tref, 3);  // the owner count is left to launch and teardown
  EXPECT_EQ(KelGetThreadEmptyPool(nullptr), nullptr);
}

TEST(ThreadPool, FullPoolHasNoFreeSlotUntilOneIsFreed) {
  std::vector<KelThread *> records;
  for (int i = 0; i < kSlots; ++i) {
    // The trailing underscore keeps any name from being a prefix of another: "slot1" would also
    // match "slot10", but "slot1_" does not.
    const std::string name = "slot" + std::to_string(i) + "_";
    records.push_back(ClaimRecord(name.c_str()));
    ASSERT_NE(records.back(), nullptr);
    ASSERT_EQ(SlotOf(records.back()), i);
  }
  EXPECT_EQ(KelGetThreadEmptyPool("more"), nullptr);
  // A slot in the middle makes the search pass 77 occupied records first.
  KelSetThreadDisable(records[77]);
  EXPECT_EQ(KelGetThreadEmptyPool("more"), records[77]);
}

TEST(ThreadPool, RunningFlag) {
  KelThread *t = ClaimRecord("flag");
  EXPECT_EQ(KelGetThreadRunningByName("flag"), 0);
  // The running flag is separate from the state: a paused record can still be running.
  SetState(t, KEL_THREAD_PAUSE, 1);
  EXPECT_EQ(KelGetThreadRunningByName("flag"), 1);
  pthread_mutex_lock(&t->mutex);
  // The query gives up with -EBUSY when the record's mutex is held; waiting for it would hang this
  // test. Callers should compare with 1, since the negative errors are non-zero too.
  EXPECT_EQ(KelGetThreadRunningByName("flag"), -EBUSY);
  pthread_mutex_unlock(&t->mutex);
  EXPECT_EQ(KelGetThreadRunningByName("other"), -EINVAL);
  EXPECT_EQ(KelGetThreadRunningByName(nullptr), -EINVAL);
  // Null gives the same 0 as a claimed record, so 0 does not prove that a record exists.
  EXPECT_EQ(KelCheckThreadDisable(nullptr), 0);
  EXPECT_EQ(KelCheckThreadDisable(t), 0);
}

}  // namespace
