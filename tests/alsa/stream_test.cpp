// Audio end to end through device contexts on the simulated card: the test
// plays the engine's part, moving one chunk per 10 ms through Write or Read.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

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

// While it lives, the calling thread (and every thread it starts) runs on
// one CPU at the device thread's scheduling, first-in first-out at the highest
// priority. Neither side can then be inside the ring lock while the other
// runs, so a test sees what the ring does with every chunk, and never the
// chunk that a contended try-lock costs by design.
class OneCoreRealTime {
 public:
  OneCoreRealTime() {
    pthread_getaffinity_np(pthread_self(), sizeof(cpus_), &cpus_);
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo), 0);
  }
  ~OneCoreRealTime() {
    pthread_setschedparam(pthread_self(), policy_, &param_);
    pthread_setaffinity_np(pthread_self(), sizeof(cpus_), &cpus_);
  }
  OneCoreRealTime(const OneCoreRealTime &) = delete;
  OneCoreRealTime &operator=(const OneCoreRealTime &) = delete;

 private:
  cpu_set_t cpus_{};
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// Calls step(i) for i = 0, 1, ... on a 10 ms grid of the monotonic clock, as
// the engine's pump does.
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
  OneCoreRealTime scheduling;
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
  OneCoreRealTime scheduling;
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
// frames), backward steps, and the silence in between (not counting the
// silence after the last pattern frame). Positions are frame offsets.
struct Continuity {
  int jumps = 0;
  int backward = 0;
  int64_t jump_at = -1;  // position of the first frame after the last jump
  int64_t silent = 0;
  int64_t silent_first = -1;
  int64_t silent_last = -1;
  int64_t last = -1;  // pattern index of the last frame
};

Continuity Follow(const std::vector<int16_t> &samples) {
  constexpr int64_t kPeriod = static_cast<int64_t>(ostrel_sim::kPatternPeriod);
  Continuity c;
  int64_t run_first = -1;  // the silence seen since the last pattern frame
  for (int64_t pos = 0; static_cast<size_t>(pos + 1) * kChannels <= samples.size(); ++pos) {
    const int16_t *frame = &samples[static_cast<size_t>(pos) * kChannels];
    if (frame[0] == 0 && frame[1] == 0) {
      if (c.last >= 0 && run_first < 0) run_first = pos;
      continue;
    }
    if (run_first >= 0) {
      c.silent += pos - run_first;
      if (c.silent_first < 0) c.silent_first = run_first;
      c.silent_last = pos - 1;
      run_first = -1;
    }
    const int64_t index = (-1 - frame[1]) * kPeriod + (frame[0] - 1);
    if (c.last >= 0 && index > c.last + 1) {
      ++c.jumps;
      c.jump_at = pos;
    }
    if (c.last >= 0 && index <= c.last) ++c.backward;
    c.last = index;
  }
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
  // Only the start-up cushion (and the card's settle time) comes out as
  // silence: the last index of the frames after 20 chunks of it.
  EXPECT_GE(report.last_index, (kChunks - 20) * kFrames - 1) << report.Describe();
}

TEST(PlaybackStream, UnderrunIsRecoveredOnceAndPlaybackStaysSteady) {
  LogCapture log;
  const std::vector<int16_t> played = PlayPattern("sim2:XRUN_AFTER=30,TIMELINE=1", "sim2", 300);
  EXPECT_EQ(CardStops(simcard::SimCard::ReadTimeline("sim2")), 1) << "one stop for the injected underrun, no more";
  const Continuity c = Follow(played);
  EXPECT_EQ(c.jumps, 1) << "only the audio queued in the card at the underrun is lost";
  EXPECT_EQ(c.backward, 0);
  // While the card refills its buffer (and the chunk the device thread took
  // before it found the buffer full) the thread outpaces the ring: silence
  // then, and only then.
  constexpr int64_t kCardBufferFrames = kRate * 150 / 1000;
  EXPECT_GE(c.silent_first, c.jump_at);
  EXPECT_LT(c.silent_last, c.jump_at + kCardBufferFrames + kFrames);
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
  EXPECT_EQ(c.silent, 0) << "the ring bridges the recovery";
  EXPECT_GE(c.last, (kChunks - 20) * kFrames - 1) << "capture goes on after the overrun";
  EXPECT_FALSE(log.Contains("strong error"));
  EXPECT_FALSE(log.Contains("start error"));
}

}  // namespace

