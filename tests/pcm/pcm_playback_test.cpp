// Playback streams end to end on the simulated card: callbacks and ring,
// conversion, dumps, mute, the end of the data and the pacing grid.
#include <fcntl.h>

#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

const std::vector<std::string> kSim0Playback = {"ALSAp_sim0"};

class Playback : public SimTest {};

TEST_F(Playback, CallbackChunksReachTheCardWholeAndInOrder) {
  const std::string dumpPath = dir_ + "/play.dump";
  const int dump = open(dumpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GT(dump, 2);
  Endpoint source;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  ply.save.fd = dump;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);

  LogCapture log;
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(source, 80));
  EXPECT_EQ(1, CountThreads("ALSAp_sim0"));
  EXPECT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 80 * 480, Limit(1000)));  // counted once the callback returned
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));

  EXPECT_TRUE(log.Contains("startLatencyMs start 50000 \n")) << log.Text();
  EXPECT_TRUE(log.Contains("startLatencyMs  end  50000 \n"));
  if (!Relaxed()) {
    EXPECT_EQ(1, log.Count("]KelPCMContinue\n"));  // anchored once
    EXPECT_EQ(0, log.Count("KelPCMCountDelay count("));
  }
  EXPECT_TRUE(source.lensAllSame);
  EXPECT_EQ(1920, source.lastLen.load());

  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(played, 40 * 480);
  EXPECT_EQ(0, played.first_index);

  // The dump holds every chunk handed to the device, from the first.
  std::vector<uint8_t> dumped = SimCard::ReadFile(dumpPath);
  close(dump);
  const std::vector<int16_t> sent = source.Samples();
  ASSERT_EQ(sent.size() * 2, dumped.size());
  EXPECT_EQ(0, memcmp(sent.data(), dumped.data(), dumped.size()));
}

// The application keeps the ring about 100 ms ahead of the pump.
TEST_F(Playback, RingChunksReachTheCardWholeAndInOrder) {
  int opened = 0;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitOpen(pcm));

  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  const uint64_t chunkFrames = 480;
  while (sent < 150 * chunkFrames) {
    const auto due = 10 + (std::chrono::steady_clock::now() - start) / milliseconds(10);
    while (sent < static_cast<uint64_t>(due) * chunkFrames) {
      const std::vector<int16_t> chunk = simcard::PatternFrames(sent, chunkFrames, 2);
      ASSERT_EQ(1920, KelPCMPutData(pcm, KELPCM_PLAYBACK, chunk.data(), 1920));
      sent += chunkFrames;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 140 * 480));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));

  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(played, 100 * 480);
  EXPECT_EQ(0, played.first_index);
}

// 16 kHz stereo from the application, 48 kHz mono on the card: the left
// channel's tone keeps its pitch and level, and no chunk is lost or doubled.
TEST_F(Playback, ConvertedToneKeepsFrequencyAndLevel) {
  Endpoint source;
  source.tone = Tone(16000, 2, 1250, 8000, 16000);
  KelPCMFormat ply = Converted(Block("sim0", 16000, 2), 48000, 1);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(source, 120));
  // The step counts a chunk's frames once its callback has returned.
  EXPECT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 120 * 160, Limit(1000)));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));

  EXPECT_TRUE(source.lensAllSame);
  EXPECT_EQ(640, source.lastLen.load());
  std::vector<int16_t> played = TrimSilence(SimCard::ReadPlayedSamples("sim0"), 1);
  ASSERT_GT(played.size(), 48000u * 6 / 10);
  // Skip the resampler's start-up and the ends.
  played = std::vector<int16_t>(played.begin() + 4800, played.end() - 960);
  const ToneReport tone = MeasureTone(played, 1, 0, 48000);
  EXPECT_NEAR(1250, tone.hz, 2);
  EXPECT_NEAR(8000 / std::sqrt(2.0), tone.rms, 8000 * 0.04);
  EXPECT_LE(tone.jumps, AllowedJumps(tone)) << tone.crossings << " crossings";
}

TEST_F(Playback, MutePlaysSilenceWhileTheCallbackGoesOn) {
  Endpoint source;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(source, 50));
  const KelPCMStatus mute = {1, 0};
  ASSERT_EQ(0, KelPCMStatusChange(pcm, &mute));
  const int mutedAt = source.calls.load();
  ASSERT_TRUE(WaitCalls(source, mutedAt + 60));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));

  const std::vector<int16_t> played = SimCard::ReadPlayedSamples("sim0");
  const std::vector<int16_t> audible = TrimSilence(played, 2);
  const simcard::PatternReport before = simcard::CheckPattern(audible, 2);
  ExpectPattern(before, 40 * 480);
  EXPECT_EQ(0, before.first_index);
  EXPECT_LE(before.last_index, static_cast<int64_t>(mutedAt + 1) * 480);
  // After the muted point the card played at least 30 chunks of silence.
  size_t trailing = 0;
  for (size_t i = played.size(); i > 0 && played[i - 1] == 0; --i) ++trailing;
  EXPECT_GE(trailing, 30u * 960) << "calls after mute " << source.calls.load() - mutedAt;
}

// A callback's 0 ends the chain; the stream stays open, with its device,
// until it is paused.
TEST_F(Playback, EndOfDataStopsTheChainAndKeepsTheStreamOpen) {
  Endpoint source;
  source.endAfter = 20;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  LogCapture log;
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("failed: No data available"); }, Limit(3000)));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(21, source.calls.load());
  EXPECT_EQ(1, log.Count("pcm->outputData Full"));
  EXPECT_EQ(21 * 480, KelPCMTotalSize(pcm, KELPCM_PLAYBACK));  // the last fetch counts too
  EXPECT_EQ(1, CountThreads("ALSAp_sim0"));
  EXPECT_EQ(KEL_THREAD_CONTINUE, WorkerState("sim0_ply"));
  ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));
  EXPECT_EQ(KEL_THREAD_PAUSE, WorkerState("sim0_ply"));
}

struct StallCase {
  const char *what;
  int stallMs;
  int reanchors;
};

// A step more than 40 ms late gives up the lost time and anchors again; a
// shorter stall is caught up on the same grid.
TEST_F(Playback, PacingReanchorsOnlyAfterFallingMoreThan40MsBehind) {
  const StallCase kCases[] = {{"long stall", 90, 1}, {"short stall", 15, 0}};
  for (const StallCase &c : kCases) {
    SCOPED_TRACE(c.what);
    Endpoint source;
    source.stallAtCall = 30;
    source.stallMs = c.stallMs;
    KelPCMFormat ply = Block("sim0", 48000, 2);
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
    LogCapture log;
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(source, 60));
    ASSERT_TRUE(PauseStream(cfg, pcm, kSim0Playback));
    if (Relaxed()) {
      EXPECT_LE(c.reanchors, log.Count("KelPCMCountDelay count("));  // a slow target may fall behind on its own
      continue;
    }
    EXPECT_EQ(c.reanchors, log.Count("KelPCMCountDelay count("));
    EXPECT_EQ(1 + c.reanchors, log.Count("]KelPCMContinue\n"));
    if (c.reanchors) {
      EXPECT_TRUE(log.Contains("KelPCMCountDelay count(8).") || log.Contains("KelPCMCountDelay count(7).") ||
                  log.Contains("KelPCMCountDelay count(9)."))
          << log.Text();
    }
  }
}

TEST_F(Playback, CaptureOnlyStreamsOpenWithoutTheStartLatency) {
  Endpoint sink;
  KelPCMFormat cap = Block("sim0", 16000, 1);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
  LogCapture log;
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(sink, 5));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAc_sim0"}));
  EXPECT_EQ(0, log.Count("startLatencyMs start"));
  EXPECT_EQ(0, log.Count("startLatencyMs  end"));
  EXPECT_TRUE(log.Contains("]err 0 \n"));
}

}  // namespace
