/*
 * Checks how long a paced loop is told to wait for its next tick, and the monotonic clock behind
 * that. PacingTest swaps in FakeClock, so a case sets fake_now and expects an exact result:
 * positive for time left, negative for a tick missed by too much. The last two tests use the real
 * clock and therefore check bounds only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "include/kel_time.h"
#include "support/log_capture.h"
#include "time/kel_time_internal.h"

namespace {

std::atomic<uint64_t> fake_now{0};
// Lets a test tell a computed 0 from the 0 of rejected input, which returns before the clock is
// read.
std::atomic<int> clock_reads{0};
uint64_t FakeClock() {
  ++clock_reads;
  return fake_now.load();
}

class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_reads = 0;
    KelSetPacingClockForTest(FakeClock);
  }
  // Passing null gives the pacing code its real clock back, which the tests outside this fixture
  // need.
  void TearDown() override { KelSetPacingClockForTest(nullptr); }
};

struct PacingCase {
  const char *what;
  uint64_t now;
  int32_t expected;
  const char *log;  // expected line text, or null for none
};

// base 5 000 000, period 10 000, tick 3: next = 5 030 000.
const PacingCase kPacingCases[] = {
    {"early within four periods", 5021500, 8500, nullptr},
    {"on time", 5030000, 0, nullptr},
    {"late by exactly four periods", 5070000, 0, nullptr},
    {"late by more than four periods", 5070001, -40001,
     "We can't sleep baseTimeUs 5000000 nextMs 5030 realMs 5070 perTimeMs 10 wait 40 ms times 3\n"},
    {"early by more than four periods", 4980000, 50000,
     "We Need sleep a long time nextMs 5030 realMs 4980 perTimeMs 10 wait 50 ms\n"},
    {"early by exactly four periods", 4990000, 40000, nullptr},
};

TEST_F(PacingTest, GridCases) {
  for (const PacingCase &c : kPacingCases) {
    SCOPED_TRACE(c.what);
    fake_now = c.now;
    LogCapture log;
    // Four periods are 40000 us, and the limit itself is still tolerated: 40000 late gives 0,
    // 40001 late gives -40001 and a log line. Being too early is logged as well, but the full wait
    // is returned.
    EXPECT_EQ(KelCountWaitTimeUs(5000000, 10000, 3), c.expected);
    const std::string text = log.Text();
    if (c.log == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
      EXPECT_EQ(log.Count("[Ostrel][time:"), 1);
    }
  }
}

TEST_F(PacingTest, PeriodLimit) {
  fake_now = 5000000;
  // The longest accepted period: the next tick is 4000000 + 1000000, exactly now, so the wait is 0
  // with one clock read.
  EXPECT_EQ(KelCountWaitTimeUs(4000000, 1000000, 1), 0);
  EXPECT_EQ(clock_reads.load(), 1);

  LogCapture log;
  clock_reads = 0;
  EXPECT_EQ(KelCountWaitTimeUs(1, 1000001, 2), 0);
  EXPECT_EQ(clock_reads.load(), 0) << "an input error must not read the clock";
  EXPECT_TRUE(log.Contains("baseTimeUs 1 perTimeUs 1000001 times 2 input error.\n"));
}

TEST_F(PacingTest, ZeroPeriodMeasuresAgainstBase) {
  LogCapture log;
  fake_now = 900;
  // With period 0 the tick number adds nothing and the four-period tolerance is 0 too, so 1000 -
  // 900 gives 100 and even this small difference is logged.
  EXPECT_EQ(KelCountWaitTimeUs(1000, 0, 77), 100);
  EXPECT_TRUE(log.Contains("We Need sleep a long time"));
  fake_now = 1300;
  EXPECT_EQ(KelCountWaitTimeUs(1000, 0, 77), -300);
  EXPECT_TRUE(log.Contains("We can't sleep"));
}

TEST_F(PacingTest, TickZeroIsTheBase) {
  fake_now = 2000;
  EXPECT_EQ(KelCountWaitTimeUs(2500, 10000, 0), 500);
}

// Beyond about 35 minutes either way the result saturates, keeping its sign.
TEST_F(PacingTest, DifferencesBeyondInt32Saturate) {
  // Large enough that subtracting 3e9 does not wrap below zero. Tick 0 makes the base itself the
  // target.
  constexpr uint64_t kBase = 1ull << 40;
  constexpr uint64_t k2To31 = 1ull << 31;
  const struct {
    const char *what;
    uint64_t now;
    int32_t expected;
  } cases[] = {
      {"late by 2^31 - 1", kBase + k2To31 - 1, -INT32_MAX},
      {"late by exactly 2^31", kBase + k2To31, INT32_MIN},
      {"late by 3e9", kBase + 3000000000ull, INT32_MIN},
      {"late by 2^63", kBase + (1ull << 63), INT32_MIN},
      {"early by 2^31 - 1", kBase - (k2To31 - 1), INT32_MAX},
      {"early by exactly 2^31", kBase - k2To31, INT32_MAX},
      {"early by 3e9", kBase - 3000000000ull, INT32_MAX},
      {"early by the whole base", 0, INT32_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_now = c.now;
    LogCapture quiet;
    EXPECT_EQ(KelCountWaitTimeUs(kBase, 10000, 0), c.expected);
  }
}

TEST(Clock, NeverGoesBackAndCountsMicroseconds) {
  uint64_t previous = KelUpTicksUs();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = KelUpTicksUs();
    ASSERT_GE(now, previous);
    previous = now;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t direct = static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  const uint64_t ours = KelUpTicksUs();
  // The direct reading is taken first, so ours cannot be smaller; the one-second margin leaves
  // room for a loaded machine.
  EXPECT_GE(ours, direct);
  EXPECT_LT(ours - direct, 1000000u);
}

TEST(Pacing, RealClockWaitsForTheNextTick) {
  const uint64_t base = KelUpTicksUs();
  const int32_t wait = KelCountWaitTimeUs(base, 10000, 1);
  EXPECT_GT(wait, 0);
  // The base was read before the call, so no more than one full period can be left.
  EXPECT_LE(wait, 10000);
}

}  // namespace
