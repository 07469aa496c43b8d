// The card clock's integer arithmetic, over the whole range a test run can
// reach, on 32-bit targets too.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tools/simcard/sim_clock.h"

namespace {

using ostrel_sim::CardClock;
using ostrel_sim::ClockPlan;
using ostrel_sim::kNeverNs;
using ostrel_sim::RunClock;

constexpr int64_t kSecond = 1000000000;

TEST(CardClock, CountsExactFramesOverLongRuns) {
  struct Case {
    unsigned rate;
    long ppm;
    int64_t seconds;
    int64_t frames;
  };
  // At 44100 Hz, 100 ppm adds 4.41 frames a second, so 10000 s give 441044100. The LL suffixes
  // matter: 48000 * 86400 no longer fits in 32 bits.
  for (const Case &c : {Case{48000, 0, 1, 48000}, Case{48000, 0, 86400, 48000LL * 86400},
                        Case{44100, 100, 10000, 441044100}, Case{8000, -500000, 3600, 4000LL * 3600},
                        Case{48000, 500000, 86400, 72000LL * 86400}}) {
    const CardClock clock(c.rate, c.ppm);
    EXPECT_EQ(c.frames, clock.FramesIn(c.seconds * kSecond)) << c.rate << " Hz " << c.ppm << " ppm";
    EXPECT_EQ(c.frames - 1, clock.FramesIn(c.seconds * kSecond - 1)) << "not one nanosecond early";
  }
}

TEST(CardClock, NsForIsTheFirstMomentAFrameCountIsReached) {
  for (long ppm : {-300L, 0L, 77L, 20000L}) {
    const CardClock clock(44100, ppm);
    // The last count is 20 hours of audio, 3175200000 frames, which is past the 32-bit range.
    for (int64_t frames : {1LL, 441LL, 1000003LL, 44100LL * 3600 * 20}) {
      const int64_t ns = clock.NsFor(frames);
      EXPECT_GE(clock.FramesIn(ns), frames) << ppm << " ppm, " << frames;
      // Together with the check above this pins the exact nanosecond: the count is reached at ns
      // and not yet at ns - 1.
      EXPECT_LT(clock.FramesIn(ns - 1), frames) << ppm << " ppm, " << frames;
    }
  }
}

// A run that starts at 1 s: a stall from 2 s to 2.5 s, then 10% fast from 3 s.
ClockPlan StallThenStep() {
  ClockPlan plan;
  plan.ppm = 0;
  plan.stalls.push_back({2 * kSecond, 2 * kSecond + kSecond / 2});
  plan.steps.push_back({3 * kSecond, 100000});
  return plan;
}

TEST(RunClock, StandsStillInAStallAndStepsRateWithoutAJump) {
  const ClockPlan plan = StallThenStep();
  RunClock clock;
  // The run begins at 1 s with 100 frames already counted, so every expected count below carries
  // that offset.
  clock.Start(plan, 48000, kSecond, 100);
  struct Case {
    int64_t ns;
    int64_t frames;
  };
  // One second adds 48000 and gives 48100, which holds through the stall. The half second up to 3
  // s adds 24000, and the next second runs at 52800.
  for (const Case &c : {Case{kSecond, 100}, Case{2 * kSecond, 48100}, Case{2 * kSecond + kSecond / 4, 48100},
                        Case{2 * kSecond + kSecond / 2, 48100}, Case{3 * kSecond, 72100},
                        Case{4 * kSecond, 72100 + 52800}}) {
    EXPECT_EQ(c.frames, clock.FramesAt(c.ns)) << c.ns << " ns";
  }
  // Even at the faster rate a frame lasts almost 19 us, so a stride of 997 ns can cross one frame
  // boundary at most.
  for (int64_t ns = kSecond; ns < 5 * kSecond; ns += 997) {
    const int64_t step = clock.FramesAt(ns + 997) - clock.FramesAt(ns);
    ASSERT_GE(step, 0) << ns;
    ASSERT_LE(step, 1) << "no jump at " << ns << " ns";
  }
}

TEST(RunClock, NsForIsTheFirstMomentAcrossStallsAndSteps) {
  const ClockPlan plan = StallThenStep();
  RunClock clock;
  clock.Start(plan, 48000, kSecond, 100);
  // 48100 is reached just as the stall begins and 48101 only after it, so these neighbours lie
  // half a second apart.
  for (int64_t frames : {101LL, 48099LL, 48100LL, 48101LL, 72100LL, 72101LL, 500000LL}) {
    const int64_t ns = clock.NsFor(frames);
    EXPECT_GE(clock.FramesAt(ns), frames) << frames;
    EXPECT_LT(clock.FramesAt(ns - 1), frames) << frames;
  }
  // One frame at 48000 Hz takes 20833.3 ns; the division drops the fraction and the 1 rounds up to
  // the first whole nanosecond at which the frame is complete.
  EXPECT_EQ(2 * kSecond + kSecond / 2 + 1000000000 / 48000 + 1, clock.NsFor(48101)) << "after the stall";
}

TEST(RunClock, AStallForGoodIsNeverOver) {
  ClockPlan plan;
  plan.stalls.push_back({2 * kSecond, kNeverNs});
  RunClock clock;
  clock.Start(plan, 8000, kSecond, 0);
  // One second at 8000 Hz passes before the stall, and the count stays there, so frame 8001 has no
  // moment at all.
  EXPECT_EQ(8000, clock.FramesAt(100 * kSecond));
  EXPECT_EQ(kNeverNs, clock.NsFor(8001));
  int stalls = 0;
  clock.ForEachStall(8000, plan, [&stalls](int64_t, int64_t) { ++stalls; });
  EXPECT_EQ(0, stalls) << "a stall that never ends loses nothing that is read after it";
}

TEST(RunClock, AStallLosesTheSignalOfItsLength) {
  const ClockPlan plan = StallThenStep();
  RunClock clock;
  clock.Start(plan, 48000, kSecond, 0);
  std::vector<std::pair<int64_t, int64_t>> stalls;
  clock.ForEachStall(48000, plan, [&stalls](int64_t frame, int64_t lost) { stalls.emplace_back(frame, lost); });
  ASSERT_EQ(1u, stalls.size());
  // The stall is reported at the frame count where the clock stopped, one second into the run, and
  // its half second at 48000 Hz amounts to 24000 lost frames.
  EXPECT_EQ(48000, stalls[0].first);
  EXPECT_EQ(24000, stalls[0].second);
}

}  // namespace
