// Capture streams end to end on the simulated card: callbacks and ring,
// conversion, mute with a dump, and streams with both directions.
#include <fcntl.h>

#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

const std::vector<std::string> kSim0Capture = {"ALSAc_sim0"};

class Capture : public SimTest {};

// Drops the all-zero chunks that stand for "nothing captured yet".
std::vector<int16_t> AudibleChunks(const std::vector<int16_t> &samples, size_t chunkSamples) {
  std::vector<int16_t> audible;
  for (size_t at = 0; at + chunkSamples <= samples.size(); at += chunkSamples) {
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = begin + static_cast<std::ptrdiff_t>(chunkSamples);
    if (std::any_of(begin, end, [](int16_t s) { return s != 0; })) audible.insert(audible.end(), begin, end);
  }
  return audible;
}

TEST_F(Capture, CallbackReceivesTheCardsFramesWholeAndInOrder) {
  Endpoint sink;
  KelPCMFormat cap = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(sink, 100));
  EXPECT_EQ(1, CountThreads("ALSAc_sim0"));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Capture));

  EXPECT_TRUE(sink.lensAllSame);
  EXPECT_EQ(1920, sink.lastLen.load());
  ExpectPattern(simcard::CheckPattern(sink.Samples(), 2), 50 * 480);
}

TEST_F(Capture, RingDeliversTheCardsFramesWholeAndInOrder) {
  int opened = 0;
  KelPCMFormat cap = Block("sim0", 48000, 1);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitOpen(pcm));
  std::vector<int16_t> got;
  std::vector<int16_t> chunk(480);
  const auto deadline = std::chrono::steady_clock::now() + Limit(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(960, KelPCMGetData(pcm, KELPCM_CAPTURE, chunk.data(), 960));
    got.insert(got.end(), chunk.begin(), chunk.end());
    std::this_thread::sleep_for(milliseconds(4));
  }
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Capture));

  const std::vector<int16_t> audible = AudibleChunks(got, 480);
  ExpectPattern(simcard::CheckPattern(audible, 1), 80 * 480);
}

// A 48 kHz mono card captured as 16 kHz stereo: both channels carry the
// card's tone at its pitch and level.
TEST_F(Capture, ConvertedToneKeepsFrequencyAndLevel) {
  SimCard::WriteCaptureSource("sim0", Tone(48000, 1, 1250, 10000, 48000));
  Endpoint sink;
  KelPCMFormat cap = Converted(Block("sim0", 48000, 1), 16000, 2);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(sink, 120));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Capture));

  EXPECT_TRUE(sink.lensAllSame);
  EXPECT_EQ(640, sink.lastLen.load());
  std::vector<int16_t> got = AudibleChunks(sink.Samples(), 320);
  ASSERT_GT(got.size(), 2u * 16000 * 5 / 10);
  got = std::vector<int16_t>(got.begin() + 3200, got.end());  // past the resampler's start-up
  for (unsigned channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE(channel);
    const ToneReport tone = MeasureTone(got, 2, channel, 16000);
    EXPECT_NEAR(1250, tone.hz, 2);
    EXPECT_NEAR(10000 / std::sqrt(2.0), tone.rms, 10000 * 0.04);
    EXPECT_LE(tone.jumps, AllowedJumps(tone)) << tone.crossings << " crossings";
  }
}

// Muted capture still hands the application the audio; the dump of that
// direction gets zeros.
TEST_F(Capture, MuteZeroesTheDumpButNotTheCallback) {
  const std::string dumpPath = dir_ + "/cap.dump";
  const int dump = open(dumpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GT(dump, 2);
  Endpoint sink;
  KelPCMFormat cap = Block("sim0", 48000, 2);
  cap.save.fd = dump;
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return !AudibleChunks(sink.Samples(), 960).empty(); }, Limit(3000)));
  const KelPCMStatus mute = {1, 7};
  ASSERT_EQ(0, KelPCMStatusChange(pcm, &mute));
  const int mutedAt = sink.calls.load();
  ASSERT_TRUE(WaitCalls(sink, mutedAt + 50));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Capture));

  const std::vector<int16_t> received = sink.Samples();
  const std::vector<uint8_t> bytes = SimCard::ReadFile(dumpPath);
  close(dump);
  ASSERT_EQ(received.size() * 2, bytes.size());
  const int16_t *dumped = reinterpret_cast<const int16_t *>(bytes.data());
  // The callback saw the pattern to the end.
  ExpectPattern(simcard::CheckPattern(received, 2), 40 * 480);
  const size_t after = static_cast<size_t>(mutedAt + 1) * 960;
  ASSERT_LT(after, received.size());
  size_t zeros = 0;
  for (size_t i = after; i < received.size(); ++i) zeros += dumped[i] == 0 ? 1 : 0;
  EXPECT_EQ(received.size() - after, zeros);
  EXPECT_NE(0, memcmp(received.data(), dumped, bytes.size()));
}

// Both directions without the loop bit count one chunk per step, so the
// stream keeps the 10 ms grid.
TEST_F(Capture, BothDirectionsKeepTheTenMillisecondGrid) {
  Endpoint both;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMFormat cap = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE, &ply, &cap, &kEndpointOps, &both);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(both, 2));
  const int startCalls = both.calls.load();
  std::this_thread::sleep_for(milliseconds(1000));
  const int steps = (both.calls.load() - startCalls) / 2;  // one fetch and one delivery per step
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0", "ALSAc_sim0"}));
  // Counting both directions would make it about 50.
  EXPECT_GT(steps, Relaxed() ? 60 : 80);
  EXPECT_LT(steps, 120);
}

}  // namespace
