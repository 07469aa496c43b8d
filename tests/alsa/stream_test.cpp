// Audio end to end through device contexts on the simulated card: the test
// plays the engine's part, moving one chunk per 10 ms through Write or Read.
// Every frame written must be played once and in order, up to the last one,
// and every frame the card captures must reach the reader.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "simcard_environment.h"
#include "stream_support.h"
#include "support/log_capture.h"

using namespace alsa_test;

namespace {

// The pattern from `first` to its last frame, whole: nothing lost, repeated
// or silent in between.
void ExpectWhole(const std::vector<int16_t> &played, int64_t first, int64_t last) {
  const Continuity c = Follow(played);
  EXPECT_EQ(c.first, first);
  EXPECT_EQ(c.last, last);
  EXPECT_TRUE(c.jumps.empty()) << c.jumps.size() << " jumps, the first of " << (c.jumps.empty() ? 0 : c.jumps[0]);
  EXPECT_EQ(c.backward, 0);
  EXPECT_EQ(c.silent, 0);
}

TEST(PlaybackStream, SignalClosedRightAfterItsLastChunkReachesTheCardWhole) {
  constexpr int kChunks = 300;  // 3 s
  LogCapture log;
  const PlaybackRun run = PlayPattern("sim0:NAME=play_e2e", "play_e2e", kChunks);
  const simcard::PatternReport report = simcard::CheckPattern(run.played, kChannels);
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_EQ(report.first_index, 0);
  EXPECT_EQ(report.last_index, kChunks * kFrames - 1) << "the ring's tail is played at Close";
  EXPECT_EQ(run.probe.xruns, 0u);
  EXPECT_FALSE(log.Contains("snd_pcm_writei failed"));
}

// Sounds that end with a Close right after their last chunk, some shorter
// than the ring's start-up cushion, each on a card of its own.
TEST(PlaybackStream, SoundsOfAnyLengthAreHeardWhole) {
  struct Case {
    int chunks;
    int sounds;
  };
  const Case cases[] = {{20, 20}, {1, 1}, {4, 1}, {11, 1}, {40, 1}};
  for (const Case &c : cases) {
    for (int k = 0; k < c.sounds; ++k) {
      const std::string name = "sound_" + std::to_string(c.chunks) + "_" + std::to_string(k);
      SCOPED_TRACE(name);
      const int64_t first = static_cast<int64_t>(k) * c.chunks * kFrames;
      const PlaybackRun run = PlayPattern("sim1:NAME=" + name, name, c.chunks, static_cast<uint64_t>(first));
      ExpectWhole(run.played, first, first + c.chunks * kFrames - 1);
    }
  }
}

TEST(CaptureStream, CardPatternArrivesIntactAndInOrder) {
  constexpr int kChunks = 200;
  const std::vector<int16_t> captured = CapturePattern("sim1:NAME=cap_e2e", kChunks);
  const simcard::PatternReport report = simcard::CheckPattern(captured, kChannels);
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_EQ(report.first_index, 0) << "the first captured frame reaches the engine";
  // Only the start-up cushion (and the card's settle time) comes out as
  // silence: the last index of the frames after that many chunks of it.
  EXPECT_GE(report.last_index, (kChunks - CaptureTrailChunks()) * kFrames - 1) << report.Describe();
}

// A playback and a capture context side by side for 30 s while every CPU is
// kept busy: the device threads and the test's writer and reader meet in
// their rings all the time, and no chunk may be lost, doubled or padded.
TEST(BusyRings, ThirtySecondsUnderLoadLoseNoChunk) {
  constexpr int kChunks = 3000;
  CpuHogs hogs;
  KelALSAProbe captureProbe{};
  std::vector<int16_t> captured;
  std::thread reader([&] { captured = CapturePattern("sim3:NAME=busy_cap", kChunks, &captureProbe); });
  const PlaybackRun run = PlayPattern("sim2:NAME=busy_ply", "busy_ply", kChunks);
  reader.join();

  {
    SCOPED_TRACE("playback");
    ExpectWhole(run.played, 0, kChunks * kFrames - 1);
    EXPECT_EQ(run.probe.xruns, 0u);
  }
  {
    SCOPED_TRACE("capture");
    const simcard::PatternReport report = simcard::CheckPattern(captured, kChannels);
    EXPECT_TRUE(report.Clean()) << report.Describe();
    EXPECT_EQ(report.first_index, 0);
    EXPECT_GE(report.last_index, (kChunks - CaptureTrailChunks()) * kFrames - 1) << report.Describe();
    EXPECT_EQ(captureProbe.xruns, 0u);
  }
}

}  // namespace
