// The card clock's integer arithmetic, over the whole range a test run can
// reach, on 32-bit targets too.
#include <gtest/gtest.h>

#include "tools/simcard/sim_clock.h"

namespace {

using ostrel_sim::CardClock;

constexpr int64_t kSecond = 1000000000;

TEST(CardClock, CountsExactFramesOverLongRuns) {
  struct Case {
    unsigned rate;
    long ppm;
    int64_t seconds;
    int64_t frames;
  };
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
    for (int64_t frames : {1LL, 441LL, 1000003LL, 44100LL * 3600 * 20}) {
      const int64_t ns = clock.NsFor(frames);
      EXPECT_GE(clock.FramesIn(ns), frames) << ppm << " ppm, " << frames;
      EXPECT_LT(clock.FramesIn(ns - 1), frames) << ppm << " ppm, " << frames;
    }
  }
}

}  // namespace
