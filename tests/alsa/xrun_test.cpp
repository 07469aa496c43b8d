// XRUNs forced on the simulated card (XRUN_AFTER, XRUN_EVERY) while a
// context streams the pattern. An XRUN may cost what the card held, never
// more than its 150 ms buffer; no silence may appear inside the audio; the
// card is started again at once with what the ring holds, so it stands
// still for no more than a few milliseconds, and the audio afterwards is
// nearer the writes by at most what was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <ostream>
#include <string>

#include "simcard_environment.h"
#include "stream_support.h"
#include "support/log_capture.h"

using namespace alsa_test;

namespace {

// The grain at which the ring and the card are measured: a chunk.
constexpr int64_t kLatencyToleranceNs = 10000000;
// The longest a card may stand still at an XRUN.
constexpr int64_t kStandStillUs = 5000;

// Frames lost at the start (before the first frame played) and at each jump.
int64_t FramesLost(const Continuity &c) {
  return std::accumulate(c.jumps.begin(), c.jumps.end(), c.first);
}

// How long the card stood still between two periods it played, beyond a
// period, at most, in µs.
int64_t LongestStandStillUs(const std::vector<simcard::TimelineEntry> &timeline) {
  if (timeline.size() < 2) return 0;
  const int64_t period_ns = timeline[1].ns - timeline[0].ns;
  int64_t longest = 0;
  for (size_t i = 1; i < timeline.size(); ++i) {
    longest = std::max(longest, timeline[i].ns - timeline[i - 1].ns - period_ns);
  }
  return longest / 1000;
}

// The timeline entries at which the played audio jumped (an XRUN's loss),
// with the frames lost there.
struct Jump {
  size_t entry;
  int64_t frames;
};

std::vector<Jump> JumpsOnTimeline(const PlaybackRun &run) {
  std::vector<Jump> jumps;
  int64_t previous = -1;
  size_t previousEntry = 0;
  for (size_t i = 0; i < run.timeline.size(); ++i) {
    const size_t at = static_cast<size_t>(run.timeline[i].frame) * kChannels;
    if (at + kChannels > run.played.size()) break;
    const int64_t index = IndexOf(&run.played[at]);
    if (index < 0) continue;
    const int64_t expected = previous + static_cast<int64_t>(run.timeline[i].frame - run.timeline[previousEntry].frame);
    if (previous >= 0 && index > expected) jumps.push_back({i, index - expected});
    previous = index;
    previousEntry = i;
  }
  return jumps;
}

// XRUN_EVERY's count depends on how long each recovery stops the card, so
// a case gives the range of XRUNs it may have.
struct PlaybackCase {
  const char *what;
  const char *params;
  int chunks;
  size_t fewest;
  size_t most;
  bool latencySettles;  // XRUNs far enough apart for the lost time to be taken back between them
};

void PrintTo(const PlaybackCase &c, std::ostream *os) { *os << c.params; }

class PlaybackXrun : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(PlaybackXrun, CostsAtMostTheCardsBufferInsertsNoSilenceAndRestartsAtOnce) {
  const PlaybackCase &c = GetParam();
  LogCapture log;
  // Each case runs in a process of its own, with the card's files to itself.
  const PlaybackRun run = PlayPattern(std::string("sim2:TIMELINE=1,") + c.params, "sim2", c.chunks);

  const size_t xruns = run.probe.xruns;
  EXPECT_GE(xruns, c.fewest);
  EXPECT_LE(xruns, c.most);
  EXPECT_LE(LongestStandStillUs(run.timeline), kStandStillUs) << "the card is started again at once";
  EXPECT_LE(run.probe.stoppedUs, kStandStillUs * static_cast<int64_t>(xruns));

  const Continuity played = Follow(run.played);
  EXPECT_LE(played.jumps.size(), xruns);
  for (int64_t jump : played.jumps) EXPECT_LE(jump, kCardBufferFrames) << "one XRUN costs what the card held";
  EXPECT_LE(FramesLost(played), static_cast<int64_t>(xruns) * kCardBufferFrames);
  EXPECT_EQ(played.backward, 0);
  EXPECT_EQ(played.silent, 0) << "a recovered card is given audio only";
  EXPECT_EQ(played.last, c.chunks * kFrames - 1) << "the last chunk is played";
  EXPECT_FALSE(log.Contains("start error"));
  EXPECT_FALSE(log.Contains("strong error"));

  // The latency of each stretch between jumps against a stretch of its
  // own: the writer takes back what each XRUN lost, so it is never longer,
  // and shorter by no more than the XRUN that began it lost. The reference
  // is the second stretch where there is one: the first may begin with an
  // XRUN during the start-up.
  const std::vector<Latency> latencies = PlayLatencies(run);
  const std::vector<Jump> jumps = JumpsOnTimeline(run);
  auto stretch = [&](size_t k) {  // stretch k begins at jump k - 1
    const size_t from = k == 0 ? 0 : jumps[k - 1].entry;
    const size_t to = k < jumps.size() ? jumps[k].entry : run.timeline.size();
    return MedianLatency(latencies, from, to);
  };
  if (!c.latencySettles) return;
  const size_t referenceStretch = jumps.size() >= 2 ? 1 : 0;
  const int64_t reference = stretch(referenceStretch);
  ASSERT_GT(reference, 0);
  for (size_t k = referenceStretch + 1; k <= jumps.size(); ++k) {
    const int64_t latency = stretch(k);
    if (latency < 0) continue;
    EXPECT_LE(latency, reference + kLatencyToleranceNs) << "stretch after jump " << k - 1;
    EXPECT_GE(latency, reference - jumps[k - 1].frames * 1000000000LL / kRate - kLatencyToleranceNs)
        << "stretch after jump " << k - 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackXrun,
    ::testing::Values(PlaybackCase{"one", "XRUN_AFTER=100", 600, 1, 1, true},
                      PlaybackCase{"every_40_periods", "XRUN_EVERY=40", 600, 3, 5, true},
                      PlaybackCase{"every_7_periods", "XRUN_EVERY=7", 400, 8, 20, false},
                      PlaybackCase{"during_the_start_up_cushion", "XRUN_AFTER=3", 300, 1, 1, true}),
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
  EXPECT_LE(probe.stoppedUs, kStandStillUs * static_cast<int64_t>(probe.xruns)) << "started again at once";
  EXPECT_FALSE(log.Contains("strong error"));
  EXPECT_FALSE(log.Contains("start error"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureXrun,
                         ::testing::Values(CaptureCase{"one", "XRUN_AFTER=30", 200, 1, 1},
                                           CaptureCase{"every_30_periods", "XRUN_EVERY=30", 400, 3, 4}),
                         [](const ::testing::TestParamInfo<CaptureCase> &info) { return std::string(info.param.what); });

}  // namespace
