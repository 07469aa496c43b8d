// The end of a sound and the long run: a stream paused right after its last
// chunk is heard whole, short sounds too, and a stream under one CPU hog
// per core drops nothing.
#include <sched.h>

#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class Tail : public SimTest {};

// Pauses a one-worker stream and waits until its worker has finished the
// pause: its state is read under the thread lock, which the pause callback
// holds while the stream plays out and is released.
bool PauseAndWait(KelPCMConfig cfg, KelPCM *pcm, const std::string &worker) {
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  return WaitUntil(
      [&] { return KelPCMTotalSize(pcm, KELPCM_PLAYBACK) == 0 && WorkerState(worker.c_str()) == KEL_THREAD_PAUSE; },
      Limit(5000));
}

// Plays `chunks` chunks of the pattern, from `firstFrame` on, and pauses the
// moment the last one has been handed over.
bool PlaySound(const char *card, uint64_t firstFrame, int chunks) {
  Endpoint source;
  source.nextFrame = firstFrame;
  source.endAfter = chunks;
  KelPCMFormat ply = Block(card, 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == nullptr) return false;
  const bool handed = WaitCalls(source, chunks, Limit(chunks * 10 + 3000));
  return PauseAndWait(cfg, pcm, std::string(card) + "_ply") && handed;
}

TEST_F(Tail, AFilePausedRightAfterItsLastChunkIsHeardWhole) {
  ASSERT_TRUE(PlaySound("sim0", 0, 300));
  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(played, 300 * 480);
  EXPECT_EQ(0, played.first_index) << played.Describe();
  EXPECT_EQ(300 * 480 - 1, played.last_index) << played.Describe();
  EXPECT_EQ(0u, played.lost) << played.Describe();
}

// Each sound is shorter than the start cushion of the device ring.
TEST_F(Tail, TwentySoundsOf200MsAreEachHeardWhole) {
  for (int sound = 0; sound < 20; ++sound) {
    ASSERT_TRUE(PlaySound("sim0", sound * 20 * 480u, 20)) << sound;
  }
  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  EXPECT_EQ(0, played.first_index) << played.Describe();
  EXPECT_EQ(20 * 20 * 480 - 1, played.last_index) << played.Describe();
  EXPECT_EQ(0u, played.lost) << played.Describe();  // silence between the sounds is the gaps between them
  EXPECT_EQ(0u, played.repeated) << played.Describe();
  EXPECT_EQ(0u, played.reordered) << played.Describe();
  EXPECT_EQ(0u, played.invalid) << played.Describe();
}

// A busy loop on every core, for a bounded time. The stream's threads run
// at real-time priority above any hog; at the idle policy the hogs leave
// their CPU time to the tests that run beside this one in the suite.
class CpuHogs {
 public:
  explicit CpuHogs(std::chrono::seconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      hogs_.emplace_back([this, until] {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) ++spin;
      });
    }
  }
  ~CpuHogs() {
    stop_ = true;
    for (std::thread &t : hogs_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hogs_;
};

// 30 s of playback on one card and capture on another while every core
// also runs a busy loop: every frame arrives once and in order.
TEST_F(Tail, ThirtySecondsUnderACpuHogPerCoreWithoutADropout) {
  Endpoint source;
  Endpoint sink;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMFormat cap = Block("sim1", 48000, 2);
  KelPCMConfig playCfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  KelPCMConfig capCfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
  {
    CpuHogs hogs(std::chrono::seconds(40));
    KelPCM *playing = KelPCMSendMsg(&playCfg, KEL_THREAD_PLAY);
    KelPCM *capturing = KelPCMSendMsg(&capCfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, playing);
    ASSERT_NE(nullptr, capturing);
    ASSERT_TRUE(WaitCalls(source, 3000, Limit(40000)));
    ASSERT_TRUE(PauseStream(capCfg, capturing, {"ALSAc_sim1"}));
    ASSERT_TRUE(PauseAndWait(playCfg, playing, "sim0_ply"));
  }
  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(played, 2900 * 480);
  EXPECT_EQ(0, played.first_index) << played.Describe();
  const simcard::PatternReport captured = simcard::CheckPattern(sink.Samples(), 2);
  ExpectPattern(captured, 2900 * 480);
}

}  // namespace
