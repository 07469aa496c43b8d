// The thread framework demo against the real thread pool and workers.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "demo/kel_demo_thread_internal.h"
#include "kel_demo.h"
#include "kel_thread.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Both tests run the demo to its end and judge it from outside, by return code, elapsed time,
// captured log text and whether a thread of this name can still be looked up. The name is state
// shared between them, so each waits for the lookup to fail before it ends.
constexpr char kName[] = "123123 thread";

bool DemoThreadGone() { return KelGetThreadByName(kName) == nullptr; }

TEST(ThreadDemo, RunsItsSequenceAndReportsTwoOwnersAtTeardown) {
  LogCapture log;
  const auto start = Clock::now();
  EXPECT_EQ(testKelThreadMultipleThread(), 0);
  EXPECT_GE(Clock::now() - start, seconds(5));
  ASSERT_TRUE(WaitUntil(DemoThreadGone, milliseconds(2000)));

  const std::string text = log.Text();
  const size_t launched = text.find("pthread_setname_np name 123123 thread len 32");
  const size_t exited = text.find("123123 thread thread exit!!!");
  const size_t owners = text.find("2 Routines can't call KelDeregisterStateCallBack");
  // npos is the largest size_t, so a missing later line would pass the order checks below; these
  // asserts rule that out first.
  ASSERT_NE(launched, std::string::npos) << text;
  ASSERT_NE(exited, std::string::npos) << text;
  ASSERT_NE(owners, std::string::npos) << text;
  EXPECT_LT(launched, exited);
  EXPECT_LT(exited, owners);
  EXPECT_TRUE(log.Contains("PTHREAD_INHERIT_SCHED"));

  // The demo's table keeps its cleared onNew slot; the others are untouched.
  const KelThreadOps &ops = KelDemoThreadOps();
  EXPECT_EQ(ops.onStop, &KelStop);
  EXPECT_EQ(ops.onNew, nullptr);
  EXPECT_EQ(ops.onPause, &KelPause);
  EXPECT_EQ(ops.onPlay, &KelPlay);
  EXPECT_EQ(ops.onContinue, &KelContinue);
}

TEST(ThreadDemo, SecondCallWhileTheWorkerExistsReturnsEexistAtOnce) {
  LogCapture log;
  auto first = std::async(std::launch::async, testKelThreadMultipleThread);
  // The worker must be visible before the second call, or that call could start it and the first
  // would be the one refused.
  ASSERT_TRUE(WaitUntil([] { return !DemoThreadGone(); }, milliseconds(2000)));

  const auto start = Clock::now();
  EXPECT_EQ(testKelThreadMultipleThread(), -EEXIST);
  EXPECT_LT(Clock::now() - start, milliseconds(500));

  ASSERT_EQ(first.wait_for(seconds(15)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_TRUE(WaitUntil(DemoThreadGone, milliseconds(2000)));
  // One report for two calls: the refused call reaches no teardown of its own.
  EXPECT_EQ(log.Count("2 Routines can't call KelDeregisterStateCallBack"), 1);
}

}  // namespace
