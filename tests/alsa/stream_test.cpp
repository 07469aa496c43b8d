// Audio end to end through device contexts on the simulated card: the test
// plays the engine's part, moving one chunk per 10 ms through Write or Read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "alsa_test_support.h"
#include "simcard_environment.h"
#include "support/log_capture.h"

using namespace alsa_test;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = kRate / 100;
constexpr int kChunkBytes = kFrames * kChannels * 2;
constexpr int kRingFrames = 32 * kFrames;

// Calls step(i) for i = 0, 1, ... on a 10 ms grid of the monotonic clock.
template <typename Step>
void EveryTenMs(int steps, Step step) {
  auto tick = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) {
    step(i);
    tick += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(tick);
  }
}

// Plays `chunks` consecutive pattern chunks through a playback context and
// returns what the card played.
std::vector<int16_t> PlayPattern(const std::string &device, const std::string &name, int chunks) {
  void *handle = nullptr;
  EXPECT_EQ(KelPCMALSAOpen(&handle, device.c_str(), kChannels, kPlaybackMode, kRate), 0);
  EveryTenMs(chunks, [&](int i) {
    const std::vector<int16_t> chunk = simcard::PatternFrames(static_cast<uint64_t>(i) * kFrames, kFrames, kChannels);
    KelPCMALSAWrite(handle, chunk.data(), kChunkBytes, kChannels * 2);
  });
  KelPCMALSAClose(&handle);
  return simcard::SimCard::ReadPlayedSamples(name);
}

// Reads `chunks` chunks from a capture context and returns them.
std::vector<int16_t> CapturePattern(const std::string &device, int chunks) {
  void *handle = nullptr;
  EXPECT_EQ(KelPCMALSAOpen(&handle, device.c_str(), kChannels, kCaptureMode, kRate), 0);
  std::vector<int16_t> captured(static_cast<size_t>(chunks) * kFrames * kChannels);
  EveryTenMs(chunks, [&](int i) {
    KelPCMALSARead(handle, &captured[static_cast<size_t>(i) * kFrames * kChannels], kChunkBytes, kChannels * 2);
  });
  KelPCMALSAClose(&handle);
  return captured;
}

// How a stereo pattern stream runs once it began: forward jumps (lost
// frames), backward steps, and stretches of silence in between.
struct Continuity {
  int jumps = 0;
  int backward = 0;
  int silent_runs = 0;
  int64_t last = -1;
};

Continuity Follow(const std::vector<int16_t> &samples) {
  constexpr int64_t kPeriod = static_cast<int64_t>(ostrel_sim::kPatternPeriod);
  Continuity c;
  bool silent = false;
  for (size_t at = 0; at + 1 < samples.size(); at += kChannels) {
    if (samples[at] == 0 && samples[at + 1] == 0) {
      if (c.last >= 0 && !silent) ++c.silent_runs;
      silent = true;
      continue;
    }
    silent = false;
    const int64_t index = (-1 - samples[at + 1]) * kPeriod + (samples[at] - 1);
    if (c.last >= 0 && index > c.last + 1) ++c.jumps;
    if (c.last >= 0 && index <= c.last) ++c.backward;
    c.last = index;
  }
  if (silent && c.silent_runs > 0) --c.silent_runs;  // the card's silence after the last chunk
  return c;
}

// Intervals between consecutive periods the card played that are longer
// than one period: each is a stop of the card.
int CardStops(const std::vector<simcard::TimelineEntry> &timeline) {
  int stops = 0;
  for (size_t i = 2; i < timeline.size(); ++i) {
    const int64_t period_ns = (timeline[1].ns - timeline[0].ns);
    if (timeline[i].ns - timeline[i - 1].ns > period_ns + period_ns / 10) ++stops;
  }
  return stops;
}

TEST(PlaybackStream, EveryChunkWrittenPlaysOnceAndInOrder) {
  constexpr int kChunks = 300;  // 3 s
  const std::vector<int16_t> played = PlayPattern("sim0:NAME=play_e2e", "play_e2e", kChunks);
  const simcard::PatternReport report = simcard::CheckPattern(played, kChannels);
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_EQ(report.first_index, 0);
  // What the ring still held at Close is not played; the card drains the rest.
  EXPECT_GE(report.last_index, kChunks * kFrames - 1 - kRingFrames) << report.Describe();
}

TEST(CaptureStream, CardPatternArrivesIntactAndInOrder) {
  constexpr int kChunks = 200;
  const std::vector<int16_t> captured = CapturePattern("sim1:NAME=cap_e2e", kChunks);
  const simcard::PatternReport report = simcard::CheckPattern(captured, kChannels);
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_EQ(report.first_index, 0) << "the first captured frame reaches the engine";
  // Only the start-up cushion (and the card's settle time) comes out as silence.
  EXPECT_GE(report.last_index, (kChunks - 20) * kFrames) << report.Describe();
}

TEST(PlaybackStream, UnderrunIsRecoveredOnceAndPlaybackStaysSteady) {
  LogCapture log;
  const std::vector<int16_t> played = PlayPattern("sim2:XRUN_AFTER=30,TIMELINE=1", "sim2", 300);
  EXPECT_EQ(CardStops(simcard::SimCard::ReadTimeline("sim2")), 1) << "one stop for the injected underrun, no more";
  const Continuity c = Follow(played);
  EXPECT_EQ(c.jumps, 1) << "only the audio queued in the card at the underrun is lost";
  EXPECT_EQ(c.backward, 0);
  EXPECT_LE(c.silent_runs, 1) << "silence only while the card refills";
  EXPECT_GE(c.last, 300 * kFrames - 1 - kRingFrames);
  // The underrun shows either at the check before a pass (whose start finds
  // the card empty) or in the blocked write; once, either way.
  EXPECT_EQ(log.Count("start error!(Broken pipe)") + log.Count("snd_pcm_writei failed: Broken pipe"), 1);
  EXPECT_FALSE(log.Contains("strong error"));
}

TEST(CaptureStream, OverrunIsRecoveredAndCaptureGoesOnInOrder) {
  LogCapture log;
  constexpr int kChunks = 200;
  const std::vector<int16_t> captured = CapturePattern("sim3:XRUN_AFTER=30", kChunks);
  const Continuity c = Follow(captured);
  EXPECT_EQ(c.jumps, 1) << "only what the card held at the overrun is lost";
  EXPECT_EQ(c.backward, 0);
  EXPECT_EQ(c.silent_runs, 0) << "the ring bridges the recovery";
  EXPECT_GE(c.last, (kChunks - 20) * kFrames) << "capture goes on after the overrun";
  EXPECT_FALSE(log.Contains("strong error"));
  EXPECT_FALSE(log.Contains("start error"));
}

}  // namespace

