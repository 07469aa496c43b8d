// Streams of a latency the application chose, and the delay the status
// query reports: a stream played and captured frame for frame on the
// simulated card, whose measured delay (the playback timeline, the capture
// pattern's own clock) matches the figure the query gave as each chunk was
// handed over or delivered.
#include <time.h>

#include <map>
#include <thread>

#include "include/kel_pcm_latency.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = kRate / 100;
constexpr int kChunks = 150;
// Chunks after the start: the start-up cushion is built, and the card has
// played its first silence, so what is queued is only audio.
constexpr int kSettleChunks = 60;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One chunk as the callback saw it: when, the pattern index of its first
// frame, and the delay the status query reported right then.
struct ChunkSeen {
  int64_t ns;
  int64_t firstIndex;
  int32_t delayUs;
};

struct Side {
  int direction = KELPCM_PLAYBACK;
  std::mutex mutex;
  std::vector<ChunkSeen> chunks;
  int64_t nextIndex = 0;
};

int32_t DelayNow(KelPCM *pcm, int direction) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  KelPCMGetStatus(pcm, &st);
  return direction == KELPCM_CAPTURE ? st.capture.delayUs : st.playback.delayUs;
}

void Note(Side *side, ChunkSeen seen) {
  std::lock_guard<std::mutex> lock(side->mutex);
  side->chunks.push_back(seen);
}

// Asked before the chunk reaches the device: what is queued ahead of its
// first frame.
int32_t SendPattern(KelPCM *pcm, void *buffer, int32_t len) {
  Side *side = static_cast<Side *>(KelPCMGetPrivateData(pcm));
  if (side == nullptr) return 0;
  const int32_t delayUs = DelayNow(pcm, KELPCM_PLAYBACK);
  const int64_t first = side->nextIndex;
  const std::vector<int16_t> chunk = simcard::PatternFrames(first, len / (kChannels * 2), kChannels);
  memcpy(buffer, chunk.data(), static_cast<size_t>(len));
  side->nextIndex += len / (kChannels * 2);
  Note(side, {NowNs(), first, delayUs});
  return len;
}

// Asked as the chunk arrives: what is queued behind its frames.
int32_t ReceivePattern(KelPCM *pcm, void *buffer, int32_t len) {
  Side *side = static_cast<Side *>(KelPCMGetPrivateData(pcm));
  if (side == nullptr) return len;
  const int16_t *frames = static_cast<const int16_t *>(buffer);
  const int64_t index = simcard::StereoPatternIndex(frames);
  if (index >= 0) Note(side, {NowNs(), index, DelayNow(pcm, KELPCM_CAPTURE)});
  return len;
}

const KelPCMOps kPatternOps = {SendPattern, ReceivePattern};

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) return INT64_MIN;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// When the card played each pattern frame, from what it played and its
// timeline of periods.
class PlayedTimes {
 public:
  explicit PlayedTimes(const std::string &name)
      : samples_(simcard::SimCard::ReadPlayedSamples(name)), timeline_(simcard::SimCard::ReadTimeline(name)) {
    for (size_t at = 0; at + 1 < samples_.size(); at += kChannels) {
      const int64_t index = simcard::StereoPatternIndex(&samples_[at]);
      if (index >= 0) offsetOf_.emplace(index, static_cast<int64_t>(at / kChannels));
    }
  }

  // -1 when the frame was not played, or not within the timeline.
  int64_t NsOf(int64_t index) const {
    const auto found = offsetOf_.find(index);
    if (found == offsetOf_.end()) return -1;
    return simcard::PlayedAtNs(timeline_, found->second, kRate);
  }

 private:
  std::vector<int16_t> samples_;
  std::vector<simcard::TimelineEntry> timeline_;
  std::map<int64_t, int64_t> offsetOf_;
};

// The capture card's start on the monotonic clock: its frames carry their
// index from then on, so frame i came in at start + i / rate. The device
// thread cannot have read a frame before it came in, and reads soon after
// it did, so the latest start its frame count allows is the start.
class CaptureStart {
 public:
  void Watch(KelPCM *pcm) {
    watcher_ = std::thread([this, pcm] {
      while (!stop_.load()) {
        KelPCMStreamStatus st{};
        st.size = sizeof(st);
        KelPCMGetStatus(pcm, &st);
        const int64_t now = NowNs();
        if (st.capture.cardFrames > 0) {
          const int64_t start = now - static_cast<int64_t>(st.capture.cardFrames) * 1000000000 / kRate;
          if (start < latest_) latest_ = start;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  int64_t Stop() {
    stop_.store(true);
    if (watcher_.joinable()) watcher_.join();
    return latest_;
  }

 private:
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  int64_t latest_ = INT64_MAX;
};

struct DelayCase {
  const char *label;
  int direction;
  int latencyMs;  // 0: played with KelPCMSendMsg
  int maxReportedMs;  // what the buffers asked for allow at most
};

void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.label; }

class StreamDelay : public SimTest, public ::testing::WithParamInterface<DelayCase> {};

KelPCM *Play(KelPCMConfig *cfg, int latencyMs) {
  return latencyMs == 0 ? KelPCMSendMsg(cfg, KEL_THREAD_PLAY) : KelPCMPlayWithLatency(cfg, latencyMs);
}

// Measured minus reported, per chunk after the start.
std::vector<int64_t> PlaybackErrorsUs(const std::vector<ChunkSeen> &chunks) {
  const PlayedTimes played("sim0");
  std::vector<int64_t> errors;
  for (size_t k = kSettleChunks; k < chunks.size(); ++k) {
    const int64_t ns = played.NsOf(chunks[k].firstIndex);
    if (ns >= 0) errors.push_back((ns - chunks[k].ns) / 1000 - chunks[k].delayUs);
  }
  return errors;
}

// Everything still queued came in after the chunk's last frame: that
// frame's wait is the delay reported at its delivery.
std::vector<int64_t> CaptureErrorsUs(const std::vector<ChunkSeen> &chunks, int64_t startNs) {
  std::vector<int64_t> errors;
  for (size_t k = kSettleChunks; k < chunks.size(); ++k) {
    const int64_t cameNs = startNs + (chunks[k].firstIndex + kChunkFrames) * 1000000000 / kRate;
    errors.push_back((chunks[k].ns - cameNs) / 1000 - chunks[k].delayUs);
  }
  return errors;
}

TEST_P(StreamDelay, MatchesTheStatusQueryWithinTenMilliseconds) {
  const DelayCase c = GetParam();
  const bool capture = c.direction == KELPCM_CAPTURE;
  KelPCMFormat block = Block(capture ? "sim1" : "sim0:TIMELINE=1", kRate, kChannels);
  Side side;
  side.direction = c.direction;
  KelPCMConfig cfg = Config(c.direction, capture ? nullptr : &block, capture ? &block : nullptr, &kPatternOps, &side);
  KelPCM *pcm = Play(&cfg, c.latencyMs);
  ASSERT_NE(nullptr, pcm);
  CaptureStart start;
  if (capture) start.Watch(pcm);
  const bool ran = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(side.mutex);
        return side.chunks.size() >= static_cast<size_t>(kChunks);
      },
      Limit(10000));
  const int64_t startNs = start.Stop();
  const KelPCMStreamStatus st = StatusOf(pcm);
  ASSERT_TRUE(PauseStream(cfg, pcm, {capture ? "ALSAc_sim1" : "ALSAp_sim0:TIM"}));
  // An XRUN would cost frames the card's clock counted, and the measure.
  EXPECT_EQ(0u, (capture ? st.capture : st.playback).xruns);
  ASSERT_TRUE(ran);
  std::vector<ChunkSeen> chunks;
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    chunks = side.chunks;
  }
  // Every frame handed over was played, or delivered, once and in order.
  if (!capture) ExpectPattern(simcard::CheckPattern(simcard::SimCard::ReadPlayedSamples("sim0"), kChannels), kRate);
  std::vector<int64_t> reported;
  for (size_t k = kSettleChunks; k < chunks.size(); ++k) reported.push_back(chunks[k].delayUs);
  const std::vector<int64_t> errors = capture ? CaptureErrorsUs(chunks, startNs) : PlaybackErrorsUs(chunks);
  ASSERT_GE(errors.size(), static_cast<size_t>(kChunks - kSettleChunks) / 2);
  const int64_t medianReported = Median(reported);
  const int64_t medianError = Median(errors);
  RecordProperty("reported_us", std::to_string(medianReported));
  RecordProperty("measured_minus_reported_us", std::to_string(medianError));
  EXPECT_GT(medianReported, 0);
  EXPECT_LE(medianReported, c.maxReportedMs * 1000);
  EXPECT_LE(std::abs(medianError), 10000) << "reported " << medianReported << " us";
}

// The card's buffer, the device ring's cushion and the chunk in hand bound
// what is queued: 150 ms of card and 107 ms of cushion by default, 20 ms of
// card and one chunk of cushion at the lowest setting; asking for less than
// that gives the lowest.
INSTANTIATE_TEST_SUITE_P(
    Latencies, StreamDelay,
    ::testing::Values(DelayCase{"PlaybackDefault", KELPCM_PLAYBACK, 0, 300},
                      DelayCase{"PlaybackLow", KELPCM_PLAYBACK, 20, 60},
                      DelayCase{"PlaybackMiddle", KELPCM_PLAYBACK, 80, 160},
                      DelayCase{"PlaybackBelowTheLowest", KELPCM_PLAYBACK, 5, 60},
                      DelayCase{"CaptureDefault", KELPCM_CAPTURE, 0, 300},
                      DelayCase{"CaptureLow", KELPCM_CAPTURE, 20, 60},
                      DelayCase{"CaptureMiddle", KELPCM_CAPTURE, 80, 160}),
    [](const ::testing::TestParamInfo<DelayCase> &info) { return std::string(info.param.label); });

class Latency : public SimTest {};

// A negative latency is refused; one above the highest plays as the default
// does, with its wait before the card opens; a low one opens at once.
TEST_F(Latency, RefusesANegativeValueAndKeepsTheRange) {
  KelPCMFormat sim0 = Block("sim0", kRate, kChannels);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  errno = 0;
  EXPECT_EQ(nullptr, KelPCMPlayWithLatency(&cfg, -1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, KelPCMPlayWithLatency(nullptr, 20));
  EXPECT_EQ(EINVAL, errno);
  struct Wait {
    int latencyMs;
    bool waits;
  };
  for (const Wait w : {Wait{1000, true}, Wait{150, true}, Wait{80, false}, Wait{20, false}}) {
    LogCapture log;
    KelPCM *pcm = KelPCMPlayWithLatency(&cfg, w.latencyMs);
    ASSERT_NE(nullptr, pcm) << w.latencyMs;
    EXPECT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, kChunkFrames)) << w.latencyMs;
    ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"})) << w.latencyMs;
    const std::string text = log.Text();
    EXPECT_EQ(w.waits, text.find("startLatencyMs start 50000 ") != std::string::npos) << w.latencyMs;
    EXPECT_EQ(w.waits, text.find("startLatencyMs start ") != std::string::npos) << w.latencyMs;
  }
}

}  // namespace
