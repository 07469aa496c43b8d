// The clock follower against a model of a device ring between the pump and
// a card whose clock runs off: the card takes (playback) or gives (capture)
// chunks in bursts of a card period, a little late at random, as the device
// thread does; the pump moves one chunk per step on its trimmed grid.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "pcm/kel_pcm_clock.h"

namespace {

constexpr int kChunkBytes = 1920;      // 10 ms at 48 kHz stereo
constexpr int kRingChunks = 32;
constexpr double kCardPeriodChunks = 3.75;  // the card's period, 37.5 ms

struct ModelRun {
  double maxPpmSettled = -1e9, minPpmSettled = 1e9;  // from `settledFrom` seconds on
  double sumPpmSettled = 0;
  long settledSteps = 0;
  double MeanPpmSettled() const { return settledSteps ? sumPpmSettled / settledSteps : 0; }
  double maxAbsPpm = 0;
  double maxSlew = 0;
  int lowestFill = kRingChunks, highestFill = 0;  // chunks, after the start
  int dry = 0, over = 0;                          // chunks the ring could not serve or take
  size_t xrunStep = 0;                            // the step that saw the XRUN
  std::vector<double> ppm;                        // per step
};

// `xrunAtSecond`: the card reports an XRUN then (its ring is left alone).
ModelRun RunModel(double cardPpm, bool capture, double seconds, double settledFrom = 30, double xrunAtSecond = -1) {
  KelPCMClockFollower follower;
  std::mt19937 random(7);
  std::bernoulli_distribution wakesLate(0.5);
  ModelRun run;
  int ring = 0;
  double cardChunks = 0;       // chunks the card has moved by now, as a real number
  long cardTaken = 0;          // chunks the device thread has moved
  bool burst = false;
  double pumpOffsetMs = 0;     // how far the trimmed grid runs ahead of the plain one
  long steps = 0;
  uint32_t xruns = 0;
  // Playback starts with the cushion the backend waits for; capture waits
  // for it before its first read.
  const int cushion = kRingChunks / 3;
  ring = capture ? 0 : cushion;
  bool reading = !capture;
  for (long ms = 0; ms < static_cast<long>(seconds * 1000); ++ms) {
    cardChunks = ms / 10.0 * (1 + cardPpm * 1e-6);
    // The device thread: once a card period is due it moves chunks one per
    // millisecond until less than one is due.
    const double due = cardChunks - static_cast<double>(cardTaken);
    if (due >= 1 && (burst || (due >= kCardPeriodChunks && wakesLate(random)))) {
      burst = true;
      ++cardTaken;
      if (capture) {
        if (ring == kRingChunks) ++run.over; else ++ring;
      } else {
        if (ring == 0) ++run.dry; else --ring;
      }
    } else if (due < 1) {
      burst = false;
    }
    // The pump: one chunk per step of its trimmed grid.
    if (ms + pumpOffsetMs < steps * 10.0) continue;
    if (capture) {
      reading = reading || ring > cushion;
      if (reading && ring == 0) ++run.dry;
      if (reading && ring > 0) --ring;
    } else {
      if (ring == kRingChunks) ++run.over; else ++ring;
    }
    if (xrunAtSecond >= 0 && xruns == 0 && ms >= static_cast<long>(xrunAtSecond * 1000)) {
      xruns = 1;
      run.xrunStep = static_cast<size_t>(steps);
    }
    const double before = follower.ppm();
    const double ppm = follower.Step({true, capture, ring * kChunkBytes, kChunkBytes, xruns});
    pumpOffsetMs += ppm * 1e-6 * 10;
    ++steps;
    run.ppm.push_back(ppm);
    run.maxSlew = std::max(run.maxSlew, std::fabs(ppm - before));
    run.maxAbsPpm = std::max(run.maxAbsPpm, std::fabs(ppm));
    if (ms > 3000) {
      run.lowestFill = std::min(run.lowestFill, ring);
      run.highestFill = std::max(run.highestFill, ring);
    }
    if (ms >= settledFrom * 1000) {
      run.maxPpmSettled = std::max(run.maxPpmSettled, ppm);
      run.minPpmSettled = std::min(run.minPpmSettled, ppm);
      run.sumPpmSettled += ppm;
      ++run.settledSteps;
    }
  }
  return run;
}

struct DriftCase {
  const char *name;
  double ppm;
  bool capture;
  double settledFrom;  // seconds; a small drift takes long to leave the band around the cushion
  double seconds;
};

class FollowerDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(FollowerDrift, SettlesAtTheCardsOffsetWithinBoundsAndTheRingNeverEmptiesOrOverflows) {
  const DriftCase &c = GetParam();
  const ModelRun run = RunModel(c.ppm, c.capture, c.seconds, c.settledFrom);
  EXPECT_EQ(0, run.dry);
  EXPECT_EQ(0, run.over);
  EXPECT_LE(run.maxAbsPpm, KelPCMClockFollower::kMaxPpm);
  EXPECT_LE(run.maxSlew, KelPCMClockFollower::kMaxSlewPpmPerStep + 1e-9);
  // On average the pump moves frames as fast as the card; from step to step
  // the correction strays by a chunk's worth of reading.
  EXPECT_NEAR(c.ppm, run.MeanPpmSettled(), 0.1 * std::fabs(c.ppm));
  const double allowed = std::max(0.1 * std::fabs(c.ppm), 100.0);
  EXPECT_LE(run.maxPpmSettled, c.ppm + allowed);
  EXPECT_GE(run.minPpmSettled, c.ppm - allowed);
  // The fill stays within a few card periods of where it settled.
  EXPECT_LE(run.highestFill - run.lowestFill, 10) << run.lowestFill << ".." << run.highestFill;
}

INSTANTIATE_TEST_SUITE_P(Cards, FollowerDrift,
                         ::testing::Values(DriftCase{"PlaybackFast", 4000, false, 30, 120},
                                           DriftCase{"PlaybackSlow", -4000, false, 30, 120},
                                           DriftCase{"PlaybackNearTheBound", 4900, false, 30, 120},
                                           DriftCase{"PlaybackSlightlyFast", 200, false, 240, 360},
                                           DriftCase{"CaptureFast", 4000, true, 30, 120},
                                           DriftCase{"CaptureSlow", -4000, true, 30, 120},
                                           DriftCase{"CaptureSlightlySlow", -200, true, 240, 360}),
                         [](const ::testing::TestParamInfo<DriftCase> &info) { return std::string(info.param.name); });

TEST(Follower, CardAgreeingWithTheSystemKeepsThePlainGrid) {
  for (bool capture : {false, true}) {
    const ModelRun run = RunModel(0, capture, 120);
    EXPECT_EQ(0, run.maxAbsPpm) << (capture ? "capture" : "playback");
    EXPECT_EQ(0, run.dry + run.over);
  }
}

TEST(Follower, NothingIsLearntBeforeTheCardRuns) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, follower.Step({false, false, i % 32 * kChunkBytes, kChunkBytes, 0}));
  EXPECT_FALSE(follower.following());
}

TEST(Follower, AnXrunHoldsTheCorrectionWhileTheRingRecovers) {
  const ModelRun plain = RunModel(4000, false, 60);
  const ModelRun xrun = RunModel(4000, false, 60, 30, 40);
  const size_t at = xrun.xrunStep;
  ASSERT_GT(at, 0u);
  ASSERT_GT(xrun.ppm.size(), at + 200);
  // Held for the settling second after the XRUN, at what it was before.
  for (size_t i = at; i < at + 95; ++i) EXPECT_EQ(xrun.ppm[at - 1], xrun.ppm[i]) << i;
  EXPECT_NEAR(plain.ppm.back(), xrun.ppm.back(), 400);
}

// A stall that makes the pump give up lost time moves the fill at once. One
// before the cushion is known must not be taken for drift.
TEST(Follower, AStallBeforeTheCushionIsKnownIsNotTakenForDrift) {
  for (const bool capture : {false, true}) {
    KelPCMClockFollower follower;
    for (int i = 0; i < 150; ++i) follower.Step({true, capture, 10 * kChunkBytes, kChunkBytes, 0});
    follower.Reanchored();
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(0, follower.Step({true, capture, 18 * kChunkBytes, kChunkBytes, 0})) << i;
    }
    EXPECT_NEAR(0.18, follower.cushionSeconds(), 1e-9);
  }
}

// A device thread that stalls for a moment moves the fill and lets it back:
// an agreeing card keeps the plain grid through it.
TEST(Follower, AMomentarySwingOfTheFillKeepsThePlainGrid) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 300; ++i) follower.Step({true, false, 10 * kChunkBytes, kChunkBytes, 0});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, follower.Step({true, false, 19 * kChunkBytes, kChunkBytes, 0}));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, follower.Step({true, false, 10 * kChunkBytes, kChunkBytes, 0}));
  EXPECT_FALSE(follower.following());
}

// One after the cushion is known is made good: the fill returns to it.
TEST(Follower, AStallWhileFollowingIsMadeGood) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 300; ++i) follower.Step({true, false, 10 * kChunkBytes, kChunkBytes, 0});
  follower.Reanchored();
  double ppm = 0;
  for (int i = 0; i < 400; ++i) ppm = follower.Step({true, false, 2 * kChunkBytes, kChunkBytes, 0});
  EXPECT_TRUE(follower.following());
  EXPECT_GT(ppm, 0);  // a playback ring below its cushion: the pump goes faster
  EXPECT_NEAR(0.10, follower.cushionSeconds(), 1e-9);
}

}  // namespace
