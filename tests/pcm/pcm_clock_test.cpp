// Streams follow their card's clock, end to end on the simulated card: a
// card running 4000 ppm fast or slow would run its device ring dry or over
// within a minute on the system clock's grid. Every frame is checked, the
// latency from the pump to the card (the device ring's fill) must stay in a
// band, and the grid's reported correction must settle at the card's offset.
// A loop from one card's capture to another's playback keeps one pace: its
// capture side is resampled by the difference of the two clocks.
#include <time.h>

#include <cstdlib>

#include "pcm/kel_pcm_internal.h"
#include "pcm_sim.h"
#include "support/value_range.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

constexpr int kRate = 48000;
constexpr unsigned kChannels = 2;
// The device ring holds 320 ms, and on the plain grid a card 4000 ppm off
// moves it by 360 ms in 90 s. A stream that follows its card keeps the
// latency within this band once started: the fill strays some 20 ms while
// the offset is taken up, and stays put after.
constexpr double kLatencyBandSeconds = 0.06;
constexpr double kStartSeconds = 2;   // start-up: the cushion fills
constexpr double kSettleSeconds = 30; // the correction is at the card's offset from here on

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The pattern index a stereo pattern frame names; -1 for silence.
int64_t IndexOf(const int16_t *frame) {
  if (frame[0] == 0 && frame[1] == 0) return -1;
  return static_cast<int64_t>(-1 - frame[1]) * static_cast<int64_t>(ostrel_sim::kPatternPeriod) + (frame[0] - 1);
}

// The application side: sends or receives the pattern and notes when each
// chunk passed, with the index of its first frame.
struct ClockEndpoint {
  std::mutex mutex;
  uint64_t nextFrame = 0;
  simcard::PatternChecker checker{kChannels};
  std::vector<std::pair<int64_t, double>> sent, received;  // first frame's index, monotonic seconds
};

int32_t SendPattern(KelPCM *pcm, void *buffer, int32_t len) {
  auto *e = static_cast<ClockEndpoint *>(KelPCMGetPrivateData(pcm));
  if (e == nullptr) return 0;
  const size_t frames = static_cast<size_t>(len) / (kChannels * sizeof(int16_t));
  std::lock_guard<std::mutex> lock(e->mutex);
  const std::vector<int16_t> chunk = simcard::PatternFrames(e->nextFrame, frames, kChannels);
  std::copy(chunk.begin(), chunk.end(), static_cast<int16_t *>(buffer));
  e->sent.emplace_back(static_cast<int64_t>(e->nextFrame), NowSeconds());
  e->nextFrame += frames;
  return len;
}

int32_t ReceivePattern(KelPCM *pcm, void *buffer, int32_t len) {
  auto *e = static_cast<ClockEndpoint *>(KelPCMGetPrivateData(pcm));
  if (e == nullptr) return 0;
  const auto *samples = static_cast<const int16_t *>(buffer);
  const size_t frames = static_cast<size_t>(len) / (kChannels * sizeof(int16_t));
  std::lock_guard<std::mutex> lock(e->mutex);
  e->checker.Scan(samples, frames);
  const int64_t index = IndexOf(samples);
  if (index >= 0) e->received.emplace_back(index, NowSeconds());
  return len;
}

const KelPCMOps kClockOps = {SendPattern, ReceivePattern};

struct ClockCase {
  const char *name;
  int directions;  // KELPCM_PLAYBACK, KELPCM_CAPTURE or both, on one card
  long ppm;
  int seconds;
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<ClockCase> &info) { return info.param.name; }

class FollowsCardClock : public SimTest, public ::testing::WithParamInterface<ClockCase> {
 protected:
  bool Has(int direction) const { return (GetParam().directions & direction) != 0; }

  // Plays, captures or both for the case's length, noting the correction
  // once a second, and releases the stream.
  void Run() {
    LogCapture log;
    const ClockCase &c = GetParam();
    device_ = std::string(kCard) + ":PPM=" + std::to_string(c.ppm) + (Has(KELPCM_PLAYBACK) ? ",TIMELINE=1" : "");
    endpoint_.sent.reserve(static_cast<size_t>(c.seconds) * 100 + 1000);
    endpoint_.received.reserve(static_cast<size_t>(c.seconds) * 100 + 1000);
    KelPCMFormat block = Block(device_.c_str(), kRate, kChannels);
    KelPCMConfig cfg = Config(c.directions, Has(KELPCM_PLAYBACK) ? &block : nullptr,
                              Has(KELPCM_CAPTURE) ? &block : nullptr, &kClockOps, &endpoint_);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitOpen(pcm));
    const double start = NowSeconds();
    for (int second = 1; second <= c.seconds; ++second) {
      std::this_thread::sleep_for(std::chrono::duration<double>(start + second - NowSeconds()));
      for (int direction : {KELPCM_PLAYBACK, KELPCM_CAPTURE}) {
        if (Has(direction)) corrections_.push_back({second, direction, KelPCMGridCorrectionPpm(pcm, direction)});
      }
    }
    std::vector<std::string> threads;
    const std::string card = device_.substr(0, 8);  // thread names hold 14 characters
    if (Has(KELPCM_PLAYBACK)) threads.push_back("ALSAp_" + card);
    if (Has(KELPCM_CAPTURE)) threads.push_back("ALSAc_" + card);
    ASSERT_TRUE(PauseStream(cfg, pcm, threads));
    reanchors_ = log.Count("KelPCMCountDelay count(");
  }

  double CardRate() const { return kRate * (1 + GetParam().ppm * 1e-6); }

  // Playback: when each fetched chunk's first frame was played, from the
  // card's timeline, less when it was fetched.
  Range PlaybackLatency(size_t leadingSilence) {
    const std::vector<simcard::TimelineEntry> timeline = SimCard::ReadTimeline(kCard);
    Range range;
    if (timeline.empty() || endpoint_.sent.empty()) return range;
    const double first = endpoint_.sent.front().second;
    for (const auto &[index, fetched] : endpoint_.sent) {
      if (fetched < first + kStartSeconds) continue;
      const int64_t offset = static_cast<int64_t>(leadingSilence) + index;
      auto after = std::upper_bound(timeline.begin(), timeline.end(), offset,
                                    [](int64_t o, const simcard::TimelineEntry &e) { return o < e.frame; });
      if (after == timeline.begin() || after == timeline.end()) continue;
      const simcard::TimelineEntry &entry = *(after - 1);
      const double played = static_cast<double>(entry.ns) * 1e-9 + static_cast<double>(offset - entry.frame) / CardRate();
      range.Add(played - fetched);
    }
    return range;
  }

  // Capture: when each chunk was delivered less when the card took its
  // first frame, up to a constant (the card's start).
  Range CaptureLatency() {
    Range range;
    if (endpoint_.received.empty()) return range;
    const double first = endpoint_.received.front().second;
    for (const auto &[index, delivered] : endpoint_.received) {
      if (delivered >= first + kStartSeconds) range.Add(delivered - static_cast<double>(index) / CardRate());
    }
    return range;
  }

  void ExpectDirection(const char *what, const simcard::PatternReport &report, const Range &latency, bool timed) {
    SCOPED_TRACE(what);
    ExpectPattern(report, static_cast<int64_t>(GetParam().seconds - 3) * kRate);
    printf("%s latency: %.1f ms wide over %zu chunks\n", what, latency.Width() * 1e3, latency.samples);
    EXPECT_GT(latency.Width(), 0) << "no latency measured";
    if (!timed) return;
    EXPECT_LE(latency.Width(), kLatencyBandSeconds)
        << "latency from " << latency.low * 1e3 << " to " << latency.high * 1e3 << " ms";
  }

  // 0 ppm: the plain grid, give or take a few ppm; otherwise within 10 % of
  // the card's offset from 30 s on (15 % in a sanitized build, whose slower
  // steps make the measured fill noisier). Both directions of a stream
  // report the one grid's correction.
  void ExpectCorrectionSettled() {
    const long ppm = GetParam().ppm;
    const double share = kSanitizedBuild ? 0.15 : 0.1;
    const double allowed = ppm == 0 ? 3 : share * std::labs(ppm);
    Correction worst{0, 0, static_cast<int32_t>(ppm)};
    for (const Correction &c : corrections_) {
      if (c.second < kSettleSeconds && ppm != 0) continue;
      if (std::fabs(c.ppm - ppm) > std::fabs(worst.ppm - ppm)) worst = c;
    }
    printf("correction: worst %d ppm at %d s for a card at %ld ppm\n", worst.ppm, worst.second, ppm);
    std::string series;
    for (const Correction &c : corrections_) series += " " + std::to_string(c.ppm);
    if (std::fabs(worst.ppm - ppm) > allowed) printf("corrections, once a second:%s\n", series.c_str());
    EXPECT_LE(std::fabs(worst.ppm - ppm), allowed) << "at " << worst.second << " s the grid was corrected by "
                                                    << worst.ppm << " ppm for a card at " << ppm << " ppm";
  }

  struct Correction {
    int second;
    int direction;
    int32_t ppm;
  };
  static constexpr const char *kCard = "sim0";
  std::string device_;
  ClockEndpoint endpoint_;
  std::vector<Correction> corrections_;
  int reanchors_ = 0;
};

TEST_P(FollowsCardClock, EveryFrameOnceInOrderAndTheRingStaysInItsBand) {
  Run();
  if (HasFatalFailure()) return;
  // A machine that stalls the worker for more than 40 ms makes the pump give
  // up the lost time; that moves the fill at once, and the follower takes
  // many seconds to make it good. Frames must stay whole through it; the
  // band and the settling are the card's clock's alone, so they are judged
  // only on a run the machine left undisturbed.
  EXPECT_LE(reanchors_, 3) << "the pump re-anchored " << reanchors_ << " times";
  const bool undisturbed = reanchors_ == 0;
  if (!undisturbed) printf("the machine stalled the pump %d times: frames judged, timing not\n", reanchors_);
  if (Has(KELPCM_PLAYBACK)) {
    const simcard::PatternReport report = simcard::CheckPattern(SimCard::ReadPlayedSamples(kCard), kChannels);
    ExpectDirection("playback", report, PlaybackLatency(report.leading_silence), undisturbed);
  }
  if (Has(KELPCM_CAPTURE)) ExpectDirection("capture", endpoint_.checker.Report(), CaptureLatency(), undisturbed);
  if (undisturbed) ExpectCorrectionSettled();
}

INSTANTIATE_TEST_SUITE_P(Cards, FollowsCardClock,
                         ::testing::Values(ClockCase{"PlaybackFast4000", KELPCM_PLAYBACK, 4000, 90},
                                           ClockCase{"PlaybackSlow4000", KELPCM_PLAYBACK, -4000, 90},
                                           ClockCase{"CaptureFast4000", KELPCM_CAPTURE, 4000, 90},
                                           ClockCase{"CaptureSlow4000", KELPCM_CAPTURE, -4000, 90},
                                           ClockCase{"BothDirectionsFast4000", KELPCM_PLAYBACK | KELPCM_CAPTURE, 4000, 90},
                                           ClockCase{"PlaybackAgreeing", KELPCM_PLAYBACK, 0, 45},
                                           ClockCase{"CaptureAgreeing", KELPCM_CAPTURE, 0, 45}),
                         CaseName);

// A loop from one card's capture to another card's playback: the grid
// follows the playback card, and the capture side is resampled by the
// difference of the two clocks. On the plain pace the capture device ring
// would creep to its limit within a minute at +2000/-2000 ppm and then lose
// a chunk every 2.5 s. The capture card loops a tone; every lost or doubled
// chunk of it shows as a jump in the played tone's zero crossings.
struct LoopCase {
  const char *name;
  const char *capture;   // device names
  const char *playback;
  long capturePpm, playbackPpm;
  int seconds;
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class LoopsAcrossCards : public SimTest, public ::testing::WithParamInterface<LoopCase> {
 protected:
  static constexpr double kToneHz = 1250;

  // Runs the loop for the case's length, noting the capture device ring's
  // fill after the start-up, and releases it.
  void Run() {
    LogCapture log;
    const LoopCase &c = GetParam();
    const std::string captureCard = std::string(c.capture).substr(0, 4);
    SimCard::WriteCaptureSource(captureCard, Tone(kRate, kChannels, kToneHz, 9000, kRate));
    int opened = 0;
    KelPCMFormat ply = Block(c.playback, kRate, kChannels);
    KelPCMFormat cap = Block(c.capture, kRate, kChannels);
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap, nullptr, &opened);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitFrames(pcm, KELPCM_CAPTURE, 480));
    const double start = NowSeconds();
    while (NowSeconds() < start + c.seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const KelPCMStreamStatus st = StatusOf(pcm);
      capacity_ = st.capture.deviceRingCapacity;
      if (NowSeconds() >= start + kStartSeconds) fill_.Add(st.capture.deviceRingBytes);
      capturePpm_ = st.capture.correctionPpm;
      playbackPpm_ = st.playback.correctionPpm;
    }
    std::vector<std::string> threads = {"ALSAp_" + std::string(c.playback).substr(0, 8),
                                        "ALSAc_" + std::string(c.capture).substr(0, 8)};
    ASSERT_TRUE(PauseStream(cfg, pcm, threads));
    reanchors_ = log.Count("KelPCMCountDelay count(");
  }

  Range fill_;  // bytes
  int32_t capacity_ = 0;
  int32_t capturePpm_ = 0, playbackPpm_ = 0;
  int reanchors_ = 0;
};

TEST_P(LoopsAcrossCards, NoChunkIsLostAndTheCaptureRingStaysInItsBand) {
  Run();
  if (HasFatalFailure()) return;
  const LoopCase &c = GetParam();
  const double chunkBytes = kRate / 100 * kChannels * sizeof(int16_t);
  printf("capture device ring %.0f..%.0f ms of %.0f; correction capture %d ppm, playback %d ppm\n",
         fill_.low / chunkBytes * 10, fill_.high / chunkBytes * 10, capacity_ / chunkBytes * 10, capturePpm_,
         playbackPpm_);
  EXPECT_LE(reanchors_, 3) << "the pump re-anchored " << reanchors_ << " times";
  // A full ring drops a chunk at each write; one that holds its cushion
  // stays well away from its end.
  ASSERT_GT(capacity_, 0);
  EXPECT_LE(fill_.high, 0.75 * capacity_) << "the capture device ring crept to " << fill_.high << " bytes";
  std::vector<int16_t> played = TrimSilence(SimCard::ReadPlayedSamples(std::string(c.playback).substr(0, 4)), 2);
  ASSERT_GT(played.size(), static_cast<size_t>(c.seconds - 5) * kRate * kChannels);
  played = std::vector<int16_t>(played.begin() + kRate * kChannels, played.end() - kRate / 10 * kChannels);
  const ToneReport tone = MeasureTone(played, kChannels, 0, kRate);
  const double pitch = kToneHz * (1 + c.capturePpm * 1e-6) / (1 + c.playbackPpm * 1e-6);
  printf("played tone %.2f Hz (expected %.2f), %d jumps in %d crossings\n", tone.hz, pitch, tone.jumps,
         tone.crossings);
  EXPECT_NEAR(pitch, tone.hz, 1);
  // A machine that stalls the pump for more than 40 ms gives up the lost
  // time: a chunk may go, at most a few crossings for each.
  EXPECT_LE(tone.jumps, AllowedJumps(tone) + 4 * reanchors_);
  if (reanchors_ == 0) {
    const double share = kSanitizedBuild ? 0.15 : 0.1;
    EXPECT_NEAR(c.capturePpm, capturePpm_, share * std::max(std::labs(c.capturePpm), 200L));
    EXPECT_NEAR(c.playbackPpm, playbackPpm_, share * std::max(std::labs(c.playbackPpm), 200L));
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, LoopsAcrossCards,
                         ::testing::Values(LoopCase{"TwoCardsFast2000Slow2000", "sim1:PPM=2000", "sim2:PPM=-2000",
                                                    2000, -2000, 120}),
                         [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// On one card both directions keep one clock: the loop copies the captured
// chunks as they are, every frame of the card's pattern once and in order.
TEST_F(SimTest, ALoopOnOneCardPlaysEveryCapturedFrameAsItWas) {
  int opened = 0;
  KelPCMFormat ply = Block("sim3:PPM=2000", kRate, kChannels);
  KelPCMFormat cap = Block("sim3:PPM=2000", kRate, kChannels);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_CAPTURE, 30 * kRate, Limit(40000)));
  const KelPCMStreamStatus st = StatusOf(pcm);
  EXPECT_EQ(st.capture.correctionPpm, st.playback.correctionPpm);  // one grid, no capture side of its own
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim3:PPM", "ALSAc_sim3:PPM"}));
  ExpectPattern(simcard::CheckPattern(SimCard::ReadPlayedSamples("sim3"), kChannels), 25 * kRate);
}

}  // namespace
