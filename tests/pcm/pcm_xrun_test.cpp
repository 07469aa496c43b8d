// XRUNs end to end: a card that underruns or overruns loses its own queue
// and nothing else. No silence is put inside the audio, and the latency from
// the pump's fetch to the card comes back to what it was before.
#include <chrono>
#include <thread>

#include "alsa/kel_alsa_probe.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class Xrun : public SimTest {};

constexpr int64_t kCardQueueFrames = 7200;  // the card's 150 ms buffer at 48 kHz

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Hands over the pattern and notes when each chunk was fetched.
struct StampedSource {
  std::atomic<int> chunks{0};
  std::vector<int64_t> fetchNs = std::vector<int64_t>(2000, 0);
};

int32_t SupplyStamped(KelPCM *pcm, void *buffer, int32_t len) {
  StampedSource *s = static_cast<StampedSource *>(KelPCMGetPrivateData(pcm));
  if (s == nullptr) return 0;
  const int chunk = s->chunks.load();
  if (chunk >= static_cast<int>(s->fetchNs.size())) return 0;
  s->fetchNs[static_cast<size_t>(chunk)] = NowNs();
  const std::vector<int16_t> frames = simcard::PatternFrames(static_cast<uint64_t>(chunk) * 480, 480, 2);
  memcpy(buffer, frames.data(), static_cast<size_t>(len));
  s->chunks.store(chunk + 1);
  return len;
}

const KelPCMOps kStampedOps = {SupplyStamped, nullptr};

int64_t IndexOf(const int16_t *frame) {
  if (frame[0] == 0 && frame[1] == 0) return -1;
  return (-1 - frame[1]) * static_cast<int64_t>(ostrel_sim::kPatternPeriod) + (frame[0] - 1);
}

// Where in the recording the pattern jumps forward: one place per XRUN.
std::vector<size_t> Jumps(const std::vector<int16_t> &samples) {
  std::vector<size_t> at;
  int64_t previous = -1;
  for (size_t f = 0; f + 1 < samples.size() / 2; ++f) {
    const int64_t index = IndexOf(&samples[f * 2]);
    if (index < 0) continue;
    if (previous >= 0 && index > previous + 1) at.push_back(f);
    previous = index;
  }
  return at;
}

// Latency from fetch to card of the frames whose periods started in
// [fromFrame, toFrame) of the played file, median, in ms.
double MedianLatencyMs(const std::vector<simcard::TimelineEntry> &timeline, const std::vector<int16_t> &played,
                       const StampedSource &source, size_t fromFrame, size_t toFrame) {
  std::vector<double> ms;
  for (const simcard::TimelineEntry &e : timeline) {
    const size_t f = static_cast<size_t>(e.frame);
    if (f < fromFrame || f >= toFrame || f * 2 + 1 >= played.size()) continue;
    const int64_t index = IndexOf(&played[f * 2]);
    if (index < 0 || index / 480 >= static_cast<int64_t>(source.fetchNs.size())) continue;
    const double fetched = static_cast<double>(source.fetchNs[static_cast<size_t>(index / 480)]) +
                           static_cast<double>(index % 480) * 1e9 / 48000;
    ms.push_back((static_cast<double>(e.ns) - fetched) / 1e6);
  }
  if (ms.empty()) return -1;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

struct PlaybackCase {
  const char *what;
  const char *card;  // NAME first, XRUN_AFTER, XRUN_EVERY, TIMELINE=1 (positional, to fit 31 characters)
  int chunks;
  size_t xruns;
};

// Playback: the frames the card had queued are lost, at most its buffer;
// no silence is inserted; before each XRUN after the first, and at the end,
// the latency is back to what it was before the first.
TEST_F(Xrun, PlaybackLosesOnlyTheCardsQueue) {
  const PlaybackCase kCases[] = {
      {"one XRUN", "sim:xone,0,0,0,80,0,0,1", 700, 1},
      {"an XRUN every 1.5 s", "sim:xmany,0,0,0,0,40,0,1", 900, 5},
  };
  for (const PlaybackCase &c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.card).substr(4, std::string(c.card).find(',') - 4);
    StampedSource source;
    source.fetchNs.resize(static_cast<size_t>(c.chunks));
    KelPCMFormat ply = Block(c.card, 48000, 2);
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kStampedOps, &source);
    LogCapture log;
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitUntil([&] { return source.chunks.load() >= c.chunks; }, Limit(c.chunks * 10 + 5000)));
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    const std::string worker = std::string(c.card) + "_ply";
    ASSERT_TRUE(WaitUntil([&] { return WorkerState(worker.substr(0, 31).c_str()) == KEL_THREAD_PAUSE; }, Limit(5000)));
    EXPECT_EQ(0, log.Count("start error!")) << "a recovered card restarts at its start threshold";

    const std::vector<int16_t> played = SimCard::ReadPlayedSamples(name);
    const simcard::PatternReport r = simcard::CheckPattern(played, 2);
    const std::vector<size_t> jumps = Jumps(played);
    EXPECT_EQ(c.xruns, jumps.size()) << r.Describe();
    EXPECT_EQ(0u, r.repeated) << r.Describe();
    EXPECT_EQ(0u, r.reordered) << r.Describe();
    EXPECT_EQ(0u, r.invalid) << r.Describe();
    EXPECT_EQ(0, r.first_index) << r.Describe();
    EXPECT_EQ(c.chunks * 480 - 1, r.last_index) << "the tail plays: " << r.Describe();
    if (Relaxed()) continue;
    EXPECT_EQ(0u, r.silent) << "silence inside the audio: " << r.Describe();
    EXPECT_LE(static_cast<int64_t>(r.lost), static_cast<int64_t>(jumps.size()) * kCardQueueFrames) << r.Describe();
    if (jumps.empty()) continue;

    const std::vector<simcard::TimelineEntry> timeline = SimCard::ReadTimeline(name);
    const size_t second = 48000;
    const double before = MedianLatencyMs(timeline, played, source, second, jumps[0] - second / 4);
    ASSERT_GT(before, 0);
    std::vector<size_t> ends(jumps.begin() + 1, jumps.end());
    ends.push_back(played.size() / 2 - second / 2);  // the end, before the tail plays out
    for (size_t end : ends) {
      const double latency = MedianLatencyMs(timeline, played, source, end - second / 2, end);
      EXPECT_NEAR(before, latency, 15) << "latency back after an XRUN, frame " << end;
    }
  }
}

// The capture device ring's fill, sampled while the stream runs, with the
// XRUN count each sample was taken at.
struct FillSample {
  uint32_t xruns;
  int bytes;
};

// Median fill of the samples taken after `xruns` XRUNs, past the first
// `settle` of them (the cushion being rebuilt); -1 when there are too few.
int MedianFill(const std::vector<FillSample> &samples, uint32_t xruns, size_t settle) {
  std::vector<int> fill;
  for (const FillSample &f : samples) {
    if (f.xruns == xruns) fill.push_back(f.bytes);
  }
  if (fill.size() < settle + 10) return -1;
  fill.erase(fill.begin(), fill.begin() + static_cast<std::ptrdiff_t>(settle));
  std::nth_element(fill.begin(), fill.begin() + fill.size() / 2, fill.end());
  return fill[fill.size() / 2];
}

struct CaptureCase {
  const char *what;
  const char *card;  // NAME first, XRUN_AFTER, XRUN_EVERY (positional)
  int chunks;
  uint32_t xruns;  // at least this many
};

// Capture: an overrun skips the frames the card could not hold, at most its
// buffer per XRUN, and the application gets no silence inside the audio:
// the device ring rebuilds its start-up cushion after each XRUN, delivering
// nothing meanwhile, so the next XRUN is absorbed as the first was and the
// ring's fill comes back to what it was before.
TEST_F(Xrun, CaptureLosesOnlyTheCardsQueue) {
  const CaptureCase cases[] = {
      {"one XRUN", "sim:cone,0,0,0,80", 500, 1},
      {"an XRUN every 0.75 s", "sim:cmany,0,0,0,0,20", 700, 6},
  };
  constexpr int kChunkBytes = 1920;
  for (const CaptureCase &c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint sink;
    KelPCMFormat cap = Block(c.card, 48000, 2);
    KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(sink, 1, Limit(3000)));
    void *device = pcm->capture.hctx;
    std::vector<FillSample> fill;
    const auto deadline = std::chrono::steady_clock::now() + Limit(c.chunks * 20);
    while (sink.calls.load() < c.chunks && std::chrono::steady_clock::now() < deadline) {
      KelALSAProbe probe;
      KelPCMALSAProbe(device, &probe);
      fill.push_back({probe.xruns, probe.ringBytes});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(sink.calls.load(), c.chunks);
    KelALSAProbe probe;
    KelPCMALSAProbe(device, &probe);
    ASSERT_TRUE(PauseStream(cfg, pcm, {}));
    const std::vector<int16_t> received = sink.Samples();
    const simcard::PatternReport r = simcard::CheckPattern(received, 2);
    const std::vector<size_t> jumps = Jumps(received);
    ASSERT_GE(probe.xruns, c.xruns);
    EXPECT_GE(jumps.size(), c.xruns) << r.Describe();
    EXPECT_LE(jumps.size(), probe.xruns) << r.Describe();
    EXPECT_EQ(0u, r.repeated) << r.Describe();
    EXPECT_EQ(0u, r.reordered) << r.Describe();
    EXPECT_EQ(0u, r.invalid) << r.Describe();
    if (Relaxed()) continue;
    EXPECT_EQ(0u, r.silent) << "silence inside the audio: " << r.Describe();
    EXPECT_GT(r.lost, 0u) << r.Describe();
    EXPECT_LE(static_cast<int64_t>(r.lost), kCardQueueFrames * probe.xruns) << r.Describe();
    // Past the start-up cushion, and past each XRUN's rebuild (up to 200 ms).
    const int before = MedianFill(fill, 0, 40);
    const int after = MedianFill(fill, c.xruns, 40);
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    EXPECT_NEAR(before, after, 2 * kChunkBytes) << "the cushion is back after the XRUNs";
  }
}

}  // namespace
