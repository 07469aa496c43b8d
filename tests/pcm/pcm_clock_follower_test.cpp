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
constexpr double kCardQueueChunks = 40;     // what a playback card holds once its period is due: more than the ring

// A plain sample of a running card, as the tests without a card model give.
KelPCMClockSample Sample(bool running, bool capture, int fillChunks, uint32_t xruns = 0) {
  KelPCMClockSample sample{};
  sample.running = running;
  sample.capture = capture;
  sample.fillBytes = fillChunks * kChunkBytes;
  sample.chunkBytes = kChunkBytes;
  sample.xruns = xruns;
  return sample;
}

struct ModelRun {
  double maxPpmSettled = -1e9, minPpmSettled = 1e9;  // from `settledFrom` seconds on
  double sumPpmSettled = 0;
  long settledSteps = 0;
  double MeanPpmSettled() const { return settledSteps ? sumPpmSettled / settledSteps : 0; }
  double maxAbsPpm = 0;
  double maxSlew = 0;
  int lowestFill = kRingChunks, highestFill = 0;  // chunks, after the start
  int dry = 0, over = 0;                          // chunks the ring could not serve or take
  int dryInStall = 0, overInStall = 0;            // of those, while the card stalled and just after
  size_t xrunStep = 0;                            // the step that saw the XRUN
  std::vector<double> ppm;                        // per step
  std::vector<int> fill;                          // per step, chunks
};

// What befalls the card during a model run; times in seconds, -1 for never.
struct Disturbances {
  double xrunAt = -1;       // one XRUN the card reports then (its ring is left alone)
  double xrunEvery = -1;    // an XRUN this often: the card stops while it is refilled
  double rateStepAt = -1;   // the card's clock moves to `steppedPpm` then
  double steppedPpm = 0;
  double stallAt = -1;      // the card moves nothing for `stallSeconds` from then on
  double stallSeconds = 0;
  bool stallStopsRunning = false;  // its state says so meanwhile (a suspend or removal)
  bool reportsCard = false;        // the sample carries the card's frames, recoveries and ring size
  bool countsCardQueue = false;    // the fill counts what the card holds, as a stream's sample does
  unsigned seed = 7;               // of the device thread's late wakeups
};

// After an XRUN the card stands while its buffer is refilled, as while it
// stalls: its clock's time is lost, not made up after. A playback card's
// buffer takes the pump's next chunks (the ring keeps its level); a capture
// card's reader rebuilds its cushion once the card captures again.
constexpr int kRefillChunks = 5;
// A playback card that stalls longer than its ring has room for comes back
// to a full ring, and a capture card to an empty one: the ring's ends are
// met until the fill is back in the ring's usable range.
constexpr double kStallAftermathSeconds = 10;
// A stall is seen once a wait has timed out and a period passed without a frame.
constexpr double kStallSeenSeconds = 0.08;

ModelRun RunModel(double cardPpm, bool capture, double seconds, double settledFrom, const Disturbances &d) {
  KelPCMClockFollower follower;
  std::mt19937 random(d.seed);
  std::bernoulli_distribution wakesLate(0.5);
  ModelRun run;
  int ring = 0;
  double cardChunks = 0;       // chunks the card has moved by now, as a real number
  long cardTaken = 0;          // chunks the device thread has moved
  bool burst = false;
  double pumpOffsetMs = 0;     // how far the trimmed grid runs ahead of the plain one
  long steps = 0;
  uint32_t xruns = 0, recoveries = 0;
  double nextXrun = d.xrunEvery > 0 ? d.xrunEvery : -1;
  int refillChunks = 0;    // pump chunks the refilling card's buffer takes
  long standUntilMs = -1;  // the card stands until then
  double segmentBase = 0, segmentPpm = cardPpm;
  long segmentStartMs = 0, segmentLostMs = 0;
  bool wasStalled = false, wasRefilling = false;
  // Playback starts with the cushion the backend waits for; capture waits
  // for it before its first read, and again after an XRUN.
  const int cushion = kRingChunks / 3;
  ring = capture ? 0 : cushion;
  bool reading = !capture;
  for (long ms = 0; ms < static_cast<long>(seconds * 1000); ++ms) {
    const double now = ms / 1000.0;
    const double ppmNow = d.rateStepAt >= 0 && now >= d.rateStepAt ? d.steppedPpm : cardPpm;
    const bool stalled = d.stallAt >= 0 && now >= d.stallAt && now < d.stallAt + d.stallSeconds;
    if (wasStalled && !stalled) ++recoveries;
    wasStalled = stalled;
    if (nextXrun >= 0 && now >= nextXrun) {
      nextXrun += d.xrunEvery;
      ++xruns;
      refillChunks = kRefillChunks;
      standUntilMs = ms + kRefillChunks * 10;
    }
    const bool refilling = ms < standUntilMs;
    // Capture: once the card captures again, the reader rebuilds its
    // cushion; so it does once the device thread has seen a stall.
    if (capture && wasRefilling && !refilling) reading = false;
    if (capture && stalled && now >= d.stallAt + kStallSeenSeconds) reading = false;
    wasRefilling = refilling;
    const int dryBefore = run.dry, overBefore = run.over;
    // The card's clock: chunks since the rate last changed, less the time it stood.
    if (ppmNow != segmentPpm) {
      segmentBase = cardChunks;
      segmentStartMs = ms;
      segmentLostMs = 0;
      segmentPpm = ppmNow;
    }
    if (stalled || refilling) ++segmentLostMs;
    cardChunks = segmentBase + (ms - segmentStartMs - segmentLostMs) / 10.0 * (1 + segmentPpm * 1e-6);
    // The device thread: once a card period is due it moves chunks one per
    // millisecond until less than one is due.
    const double due = cardChunks - static_cast<double>(cardTaken);
    if (stalled || refilling) {
      // A standing card moves nothing.
    } else if (due >= 1 && (burst || (due >= kCardPeriodChunks && wakesLate(random)))) {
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
    } else if (refillChunks > 0) {
      --refillChunks;  // the card's buffer takes it
    } else if (stalled && now >= d.stallAt + kStallSeenSeconds) {
      // The device thread has seen the stall: it keeps its start-up cushion
      // and drops the rest of what the pump gives.
      ring = std::min(ring + 1, cushion);
    } else {
      if (ring == kRingChunks) ++run.over; else ++ring;
    }
    if (d.xrunAt >= 0 && xruns == 0 && now >= d.xrunAt) {
      xruns = 1;
      run.xrunStep = static_cast<size_t>(steps);
    }
    KelPCMClockSample sample = Sample(!(stalled && d.stallStopsRunning), capture, ring, xruns);
    if (d.reportsCard) {
      sample.recoveries = d.stallStopsRunning ? recoveries : 0;
      sample.cardFrames = static_cast<uint64_t>(cardTaken) * 480;
      sample.capacityBytes = kRingChunks * kChunkBytes;
    }
    if (d.countsCardQueue) {
      // Capture: what the card captured that the device thread has not yet
      // moved; playback: the card's queue, short by what is due.
      const double due = cardChunks - static_cast<double>(cardTaken);
      sample.cardBytes = static_cast<int32_t>((capture ? due : kCardQueueChunks - due) * kChunkBytes);
      sample.fillBytes += sample.cardBytes;
    }
    const double before = follower.ppm();
    const double ppm = follower.Step(sample);
    pumpOffsetMs += ppm * 1e-6 * 10;
    ++steps;
    run.ppm.push_back(ppm);
    run.fill.push_back(ring);
    run.maxSlew = std::max(run.maxSlew, std::fabs(ppm - before));
    run.maxAbsPpm = std::max(run.maxAbsPpm, std::fabs(ppm));
    if (stalled || now < d.stallAt + d.stallSeconds + kStallAftermathSeconds) {
      run.dryInStall += run.dry - dryBefore;
      run.overInStall += run.over - overBefore;
    }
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

// `xrunAtSecond`: the card reports an XRUN then (its ring is left alone).
ModelRun RunModel(double cardPpm, bool capture, double seconds, double settledFrom = 30, double xrunAtSecond = -1) {
  Disturbances d;
  d.xrunAt = xrunAtSecond;
  return RunModel(cardPpm, capture, seconds, settledFrom, d);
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

// A stream's sample counts what the card holds besides the ring (the ring
// alone tells the card's lead only to a chunk). A playback card's queue may
// hold more than the whole ring: the cushion is still kept clear of the
// ring's own ends, not of a level the card's part lifts past them.
TEST(Follower, AFillCountingTheCardsQueueSettlesAsTheRingAlone) {
  for (const bool capture : {false, true}) {
    for (const double ppm : {4000.0, -4000.0, 0.0}) {
      Disturbances d;
      d.countsCardQueue = true;
      d.reportsCard = true;
      const ModelRun run = RunModel(ppm, capture, 120, 30, d);
      const std::string what = std::string(capture ? "capture at " : "playback at ") + std::to_string(ppm);
      EXPECT_EQ(0, run.dry + run.over) << what;
      const double allowed = std::max(0.1 * std::fabs(ppm), 100.0);
      EXPECT_NEAR(ppm, run.MeanPpmSettled(), 0.1 * std::fabs(ppm)) << what;
      EXPECT_LE(run.maxPpmSettled, ppm + allowed) << what;
      EXPECT_GE(run.minPpmSettled, ppm - allowed) << what;
      if (ppm == 0) {
        EXPECT_EQ(0, run.maxAbsPpm) << what;
      }
    }
  }
}

TEST(Follower, CardAgreeingWithTheSystemKeepsThePlainGrid) {
  for (bool capture : {false, true}) {
    const ModelRun run = RunModel(0, capture, 120);
    EXPECT_EQ(0, run.maxAbsPpm) << (capture ? "capture" : "playback");
    EXPECT_EQ(0, run.dry + run.over);
  }
}

TEST(Follower, NothingIsLearntBeforeTheCardRuns) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, follower.Step(Sample(false, false, i % 32)));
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
    for (int i = 0; i < 150; ++i) follower.Step(Sample(true, capture, 10));
    follower.Reanchored();
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(0, follower.Step(Sample(true, capture, 18))) << i;
    }
    EXPECT_NEAR(0.18, follower.cushionSeconds(), 1e-9);
  }
}

// A device thread that stalls for a moment moves the fill and lets it back:
// an agreeing card keeps the plain grid through it.
TEST(Follower, AMomentarySwingOfTheFillKeepsThePlainGrid) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 300; ++i) follower.Step(Sample(true, false, 10));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, follower.Step(Sample(true, false, 19)));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, follower.Step(Sample(true, false, 10)));
  EXPECT_FALSE(follower.following());
}

// One after the cushion is known is made good: the fill returns to it.
TEST(Follower, AStallWhileFollowingIsMadeGood) {
  KelPCMClockFollower follower;
  for (int i = 0; i < 300; ++i) follower.Step(Sample(true, false, 10));
  follower.Reanchored();
  double ppm = 0;
  for (int i = 0; i < 400; ++i) ppm = follower.Step(Sample(true, false, 2));
  EXPECT_TRUE(follower.following());
  EXPECT_GT(ppm, 0);  // a playback ring below its cushion: the pump goes faster
  EXPECT_NEAR(0.10, follower.cushionSeconds(), 1e-9);
}

// The first time, at or after `from` seconds, from which the correction
// stays within `band` of `ppm`; -1 when it never does.
double SettledAt(const ModelRun &run, double from, double ppm, double band) {
  double settled = -1;
  for (size_t i = static_cast<size_t>(from * 100); i < run.ppm.size(); ++i) {
    const bool inside = std::fabs(run.ppm[i] - ppm) <= band;
    if (!inside) settled = -1;
    if (inside && settled < 0) settled = static_cast<double>(i) / 100;
  }
  return settled;
}

struct DisturbedCase {
  const char *name;
  double ppm;           // the card's clock, after a rate step the one it steps to
  double startPpm;      // before a rate step; the same otherwise
  bool capture;
  Disturbances disturbances;
  double disturbedUntil;  // seconds: when the last disturbance is over
  double settleSeconds;   // the correction is in its band this long after it, for good
  double seconds;
  // Timings of the device thread's late wakeups the case holds for. A card
  // off by 2000 ppm with an XRUN every 2 s is followed within 70 s at most
  // timings, not all: each XRUN's re-measured cushion carries the noise of
  // half a second of readings, and the loop runs only between XRUNs.
  unsigned timings = 10;
};

void PrintTo(const DisturbedCase &c, std::ostream *os) { *os << c.name; }

Disturbances XrunEvery(double seconds) {
  Disturbances d;
  d.xrunEvery = seconds;
  d.reportsCard = true;
  return d;
}

Disturbances RateStep(double at, double ppm) {
  Disturbances d;
  d.rateStepAt = at;
  d.steppedPpm = ppm;
  d.reportsCard = true;
  return d;
}

Disturbances Stall(double at, double seconds, bool stopsRunning) {
  Disturbances d;
  d.stallAt = at;
  d.stallSeconds = seconds;
  d.stallStopsRunning = stopsRunning;
  d.reportsCard = true;
  return d;
}

class FollowerDisturbed : public ::testing::TestWithParam<DisturbedCase> {};

// The correction's band: 10 % of the card's offset, and 5 ppm for a card
// that agrees with the system. Settling is counted in simulated steps from
// the end of the last disturbance (for periodic XRUNs, from the start). The
// ring may meet its ends only where the disturbance itself leaves it no
// room: while the card stands, and just after a stand longer than the ring
// has room for.
TEST_P(FollowerDisturbed, TheCorrectionSettlesInItsBandAndTheRingNeitherRunsDryNorOverflows) {
  const DisturbedCase &c = GetParam();
  for (unsigned seed = 7; seed < 7 + c.timings; ++seed) {
    SCOPED_TRACE("device thread timing " + std::to_string(seed));
    Disturbances d = c.disturbances;
    d.seed = seed;
    const ModelRun run = RunModel(c.startPpm, c.capture, c.seconds, c.disturbedUntil + c.settleSeconds, d);
    const double band = std::max(0.1 * std::fabs(c.ppm), 5.0);
    const double settled = SettledAt(run, c.disturbedUntil, c.ppm, band);
    printf("%s: settled %.2f s after the disturbance, fill %d..%d chunks, dry %d (%d in the stall), over %d (%d)\n",
           c.name, settled < 0 ? -1 : settled - c.disturbedUntil, run.lowestFill, run.highestFill, run.dry,
           run.dryInStall, run.over, run.overInStall);
    EXPECT_GE(settled, 0) << "never settled";
    EXPECT_LE(settled, c.disturbedUntil + c.settleSeconds);
    EXPECT_NEAR(c.ppm, run.MeanPpmSettled(), band);
    EXPECT_LE(run.maxAbsPpm, KelPCMClockFollower::kMaxPpm);
    EXPECT_LE(run.maxSlew, KelPCMClockFollower::kMaxSlewPpmPerStep + 1e-9);
    EXPECT_EQ(0, run.dry - run.dryInStall);
    EXPECT_EQ(0, run.over - run.overInStall);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FollowerDisturbed,
    ::testing::Values(DisturbedCase{"PlaybackXrunEvery2sFast2000", 2000, 2000, false, XrunEvery(2.1), 0, 70, 150, 1},
                      DisturbedCase{"CaptureXrunEvery2sFast2000", 2000, 2000, true, XrunEvery(2.1), 0, 70, 150, 1},
                      DisturbedCase{"PlaybackXrunEvery2sExact", 0, 0, false, XrunEvery(2.1), 0, 0, 120},
                      DisturbedCase{"PlaybackRateStep", 4000, -4000, false, RateStep(60, 4000), 60, 20, 150},
                      DisturbedCase{"CaptureRateStep", 4000, -4000, true, RateStep(60, 4000), 60, 20, 150},
                      DisturbedCase{"PlaybackStall100msExact", 0, 0, false, Stall(40, 0.1, false), 40.1, 10, 90},
                      DisturbedCase{"PlaybackStall500msExact", 0, 0, false, Stall(40, 0.5, false), 40.5, 10, 90},
                      DisturbedCase{"PlaybackStall2sExact", 0, 0, false, Stall(40, 2, false), 42, 10, 90},
                      DisturbedCase{"CaptureStall2sExact", 0, 0, true, Stall(40, 2, false), 42, 10, 90},
                      DisturbedCase{"PlaybackStall500msFast4000", 4000, 4000, false, Stall(60, 0.5, false), 60.5, 10, 120},
                      DisturbedCase{"CaptureStall2sSlow4000", -4000, -4000, true, Stall(60, 2, false), 62, 10, 120},
                      DisturbedCase{"PlaybackSuspended3sFast4000", 4000, 4000, false, Stall(60, 3, true), 63, 12, 120},
                      DisturbedCase{"CaptureSuspended3sExact", 0, 0, true, Stall(40, 3, true), 43, 10, 90}),
    [](const ::testing::TestParamInfo<DisturbedCase> &info) { return std::string(info.param.name); });

}  // namespace
