// XRUNs forced on the simulated card (XRUN_AFTER, XRUN_EVERY) while a
// context streams the pattern. An XRUN may cost what the card held, never
// more than its 150 ms buffer; no silence may appear inside the audio; and
// once the card plays again the audio is as far behind the writes as it
// was before, so the ring keeps absorbing hiccups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <ostream>
#include <string>

#include "simcard_environment.h"
#include "stream_support.h"
#include "support/log_capture.h"

using namespace alsa_test;

namespace {

// How far the latency after a recovery may be from the one before: a chunk
// either way is the grain at which the ring and the card are measured.
constexpr int64_t kLatencyToleranceNs = 10000000;
// How far the stopped time a context reports may be from the card's own
// record, per stop: the device thread finds an XRUN within a wakeup.
constexpr int64_t kStopToleranceUs = 15000;

// Frames lost at the start (before the first frame played) and at each jump.
int64_t FramesLost(const Continuity &c) {
  return std::accumulate(c.jumps.begin(), c.jumps.end(), c.first);
}

// Time the card stood still at each stop, from its timeline, in µs.
int64_t StoppedUsOnTimeline(const std::vector<simcard::TimelineEntry> &timeline, const std::vector<size_t> &stops) {
  if (timeline.size() < 2) return 0;
  const int64_t period_ns = timeline[1].ns - timeline[0].ns;
  int64_t stopped_ns = 0;
  for (size_t stop : stops) stopped_ns += timeline[stop].ns - timeline[stop - 1].ns - period_ns;
  return stopped_ns / 1000;
}

// XRUN_EVERY's count depends on how long each recovery stops the card, so
// a case gives the range of XRUNs it may have.
struct PlaybackCase {
  const char *what;
  const char *params;
  int chunks;
  size_t fewest;
  size_t most;
};

void PrintTo(const PlaybackCase &c, std::ostream *os) { *os << c.params; }

class PlaybackXrun : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(PlaybackXrun, CostsAtMostTheCardsBufferInsertsNoSilenceAndKeepsTheLatency) {
  const PlaybackCase &c = GetParam();
  LogCapture log;
  // Each case runs in a process of its own, with the card's files to itself.
  const PlaybackRun run = PlayPattern(std::string("sim2:TIMELINE=1,") + c.params, "sim2", c.chunks);

  const std::vector<size_t> stops = CardStops(run.timeline);
  const size_t xruns = run.probe.xruns;
  EXPECT_GE(xruns, c.fewest);
  EXPECT_LE(xruns, c.most);
  ASSERT_EQ(stops.size(), xruns) << "the card stops once per XRUN, and each is reported";

  const Continuity played = Follow(run.played);
  EXPECT_LE(played.jumps.size(), xruns);
  for (int64_t jump : played.jumps) EXPECT_LE(jump, kCardBufferFrames) << "one XRUN costs what the card held";
  EXPECT_LE(FramesLost(played), static_cast<int64_t>(xruns) * kCardBufferFrames);
  EXPECT_EQ(played.backward, 0);
  EXPECT_EQ(played.silent, 0) << "a recovered card is given audio only";
  EXPECT_EQ(played.last, c.chunks * kFrames - 1) << "the last chunk is played";

  // The latency of each stretch between stops against the first stretch
  // that played audio.
  const std::vector<Latency> latencies = PlayLatencies(run);
  int64_t reference = -1;
  for (size_t k = 0; k <= stops.size(); ++k) {
    const size_t from = k == 0 ? 0 : stops[k - 1];
    const size_t to = k < stops.size() ? stops[k] : run.timeline.size();
    const int64_t latency = MedianLatency(latencies, from, to);
    if (latency < 0) continue;
    if (reference < 0) {
      reference = latency;
      continue;
    }
    EXPECT_NEAR(latency, reference, kLatencyToleranceNs) << "stretch after stop " << k;
  }
  EXPECT_GT(reference, 0);

  EXPECT_NEAR(run.probe.stoppedUs, StoppedUsOnTimeline(run.timeline, stops),
              kStopToleranceUs * static_cast<int64_t>(xruns));
  EXPECT_FALSE(log.Contains("start error")) << "the card restarts by its start threshold";
  EXPECT_FALSE(log.Contains("strong error"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackXrun,
    ::testing::Values(PlaybackCase{"one", "XRUN_AFTER=100", 600, 1, 1},
                      PlaybackCase{"every_40_periods", "XRUN_EVERY=40", 600, 3, 4},
                      PlaybackCase{"every_7_periods", "XRUN_EVERY=7", 400, 8, 12},
                      PlaybackCase{"during_the_start_up_cushion", "XRUN_AFTER=3", 300, 1, 1}),
    [](const ::testing::TestParamInfo<PlaybackCase> &info) { return std::string(info.param.what); });

struct CaptureCase {
  const char *what;
  const char *params;
  int chunks;
  size_t fewest;
  size_t most;
};

void PrintTo(const CaptureCase &c, std::ostream *os) { *os << c.params; }

class CaptureXrun : public ::testing::TestWithParam<CaptureCase> {};

// An overrun costs what the card held and what it captured while stopped;
// the ring bridges the recovery, so the reader gets no silence.
TEST_P(CaptureXrun, CostsWhatTheCardHeldAndGoesOnInOrder) {
  const CaptureCase &c = GetParam();
  LogCapture log;
  KelALSAProbe probe{};
  const std::vector<int16_t> captured =
      CapturePattern(std::string("sim3:") + c.params, c.chunks, &probe);
  const Continuity got = Follow(captured);
  EXPECT_GE(probe.xruns, c.fewest);
  EXPECT_LE(probe.xruns, c.most);
  EXPECT_EQ(got.jumps.size(), probe.xruns) << "only what the card held at each overrun is lost";
  for (int64_t jump : got.jumps) EXPECT_LE(jump, kCardBufferFrames + kFrames);
  EXPECT_EQ(got.backward, 0);
  EXPECT_EQ(got.silent, 0) << "the ring bridges the recovery";
  EXPECT_GE(got.last, (c.chunks - CaptureTrailChunks()) * kFrames) << "capture goes on after the overrun";
  EXPECT_FALSE(log.Contains("strong error"));
  EXPECT_FALSE(log.Contains("start error"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureXrun,
                         ::testing::Values(CaptureCase{"one", "XRUN_AFTER=30", 200, 1, 1},
                                           CaptureCase{"every_30_periods", "XRUN_EVERY=30", 400, 3, 4}),
                         [](const ::testing::TestParamInfo<CaptureCase> &info) { return std::string(info.param.what); });

}  // namespace
