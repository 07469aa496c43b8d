// How a worker waits: asleep while its queue is empty, woken by a post or
// a destroy, and at least 1 ms apart between two messages however fast
// they are posted.
#include <gtest/gtest.h>
#include <time.h>

#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "support/thread_figures.h"
#include "thread_test_util.h"

using namespace thread_test;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kGone(2000);

void *Arg(intptr_t value) { return reinterpret_cast<void *>(value); }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel id of the worker named `name` (at most 15 characters).
pid_t WorkerTid(const char *name) {
  const std::vector<pid_t> tids = thread_figures::ThreadsNamed(name);
  return tids.size() == 1 ? tids[0] : 0;
}

enum class Wake { kPost, kDestroy };

struct IdleCase {
  const char *name;
  Wake wake;
};

void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class IdleWorker : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleWorker, SleepsUntilWokenAndThenActs) {
  const IdleCase &c = GetParam();
  Rec().Clear();
  ASSERT_EQ(KelLaunchThread(c.name, RecordingOps()), 0);
  KelThread *t = KelGetThreadByName(c.name);
  ASSERT_NE(t, nullptr);
  pid_t tid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (tid = WorkerTid(c.name)) != 0; }));
  ASSERT_TRUE(WaitUntil([&] { return thread_test::Asleep(tid); }));

  // Idle for 300 ms: at most the one look a 500 ms idle wait may take,
  // where a polling worker would have woken some 300 times.
  const thread_figures::Figures before = thread_figures::Read(tid);
  std::this_thread::sleep_for(milliseconds(300));
  const thread_figures::Figures idle = thread_figures::Since(before, thread_figures::Read(tid));
  EXPECT_LE(idle.switches, 2);

  if (c.wake == Wake::kPost) {
    ASSERT_EQ(PostUser(c.name, KEL_THREAD_PAUSE, Arg(7)), 0);
    ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_PAUSE) == 2; }));  // the launch's, then the post's
    EXPECT_EQ(Rec().Args().back(), Arg(7));
    EXPECT_EQ(KelDestroyThreadByName(c.name), 0);
  } else {
    ASSERT_EQ(KelDestroyThreadByName(c.name), 0);
    ASSERT_TRUE(WaitUntil([] { return Rec().Calls(KEL_THREAD_STOP) == 1; }));
  }
  EXPECT_TRUE(WaitFree(t, kGone));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleWorker,
                         ::testing::Values(IdleCase{"idle_post", Wake::kPost},
                                           IdleCase{"idle_destroy", Wake::kDestroy}),
                         [](const ::testing::TestParamInfo<IdleCase> &info) { return std::string(info.param.name); });

// What the flood's continue callback saw: the message's argument and when.
std::mutex flood_mutex;
std::vector<std::pair<intptr_t, int64_t>> flood_calls;

int32_t FloodContinue(void *arg) {
  const int64_t now = NowNs();
  if (arg != nullptr) {
    std::lock_guard<std::mutex> lock(flood_mutex);
    flood_calls.emplace_back(reinterpret_cast<intptr_t>(arg), now);
  }
  return -ENODATA;  // one callback per posted message, no chain of its own
}

int32_t PlayAccepted(void *) { return 0; }

size_t FloodCalls() {
  std::lock_guard<std::mutex> lock(flood_mutex);
  return flood_calls.size();
}

TEST(WorkerPace, FloodOfPostsIsHandledInOrderAtLeast1MsApart) {
  constexpr int kPosts = 60;
  const KelThreadOps ops = {nullptr, nullptr, nullptr, PlayAccepted, FloodContinue};
  ASSERT_EQ(KelLaunchThread("flood", ops), 0);
  KelThread *t = KelGetThreadByName("flood");
  // PLAY and its first CONTINUE leave the worker in CONTINUE, where each
  // CONTINUE message runs the continue callback once.
  ASSERT_EQ(PostUser("flood", KEL_THREAD_PLAY), 0);
  ASSERT_TRUE(WaitUntil([t] { return Snap(t).state == KEL_THREAD_CONTINUE && Snap(t).empty; }));
  for (intptr_t i = 1; i <= kPosts; ++i) {
    ASSERT_EQ(PostSystem("flood", KEL_THREAD_CONTINUE, reinterpret_cast<void *>(i)), 0);
  }
  ASSERT_TRUE(WaitUntil([] { return FloodCalls() == kPosts; }, milliseconds(5000)));
  std::vector<std::pair<intptr_t, int64_t>> calls;
  {
    std::lock_guard<std::mutex> lock(flood_mutex);
    calls = flood_calls;
  }
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(calls[i].first, i + 1);
  for (int i = 1; i < kPosts; ++i) {
    EXPECT_GE(calls[i].second - calls[i - 1].second, 1000000) << "between " << i << " and " << i + 1;
  }
  EXPECT_EQ(KelDestroyThreadByName("flood"), 0);
  EXPECT_TRUE(WaitFree(t, kGone));
}

}  // namespace
