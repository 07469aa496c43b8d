// Cards that stall, vanish, suspend or fail their calls, end to end: the
// status tells the fault while it lasts, the device thread costs next to
// nothing meanwhile, the callbacks keep the grid's pace, a pause completes
// at once whatever the card does, and a card that comes back plays (or
// captures) on with every frame around the fault intact.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "pcm_sim.h"
#include "support/thread_figures.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

struct FaultCase {
  const char *what;
  const char *code;   // the card's file name after the direction's letter
  const char *fault;  // the FAULT parameter: every fault begins 1 s after the card's first open
  int32_t device;     // what the status says during it
  int lastsMs;        // 0: for good
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

constexpr int kFaultAtMs = 1000;

const FaultCase kFaults[] = {
    {"stall", "st", "stall@1000+1000", KELPCM_DEVICE_STALLED, 1000},
    {"vanish_for_good", "vg", "vanish@1000", KELPCM_DEVICE_DISCONNECTED, 0},
    {"vanish_and_return", "vr", "vanish@1000+1500", KELPCM_DEVICE_DISCONNECTED, 1500},
    {"suspend_and_resume", "sr", "suspend@1000+1500", KELPCM_DEVICE_SUSPENDED, 1500},
    {"suspend_without_resume", "sn", "cold@1000+1500", KELPCM_DEVICE_SUSPENDED, 1500},
    {"eio_for_1s", "ei", "eio@1000+1000", KELPCM_DEVICE_FAILING, 1000},
};

// The card's file name in `direction`.
std::string NameOf(const FaultCase &c, int direction) {
  return std::string(direction == KELPCM_CAPTURE ? "c" : "p") + c.code;
}

// Pattern index of a stereo frame, -1 for silence.
int64_t IndexOf(const int16_t *frame) {
  if (frame[0] == 0 && frame[1] == 0) return -1;
  return (-1 - frame[1]) * static_cast<int64_t>(ostrel_sim::kPatternPeriod) + (frame[0] - 1);
}

// Stereo samples cut where the pattern starts again from near 0 (a new
// handle on the card).
std::vector<std::vector<int16_t>> SplitAtPatternRestarts(const std::vector<int16_t> &samples) {
  std::vector<std::vector<int16_t>> parts(1);
  int64_t previous = -1;
  for (size_t f = 0; f + 1 < samples.size(); f += 2) {
    const int64_t index = IndexOf(&samples[f]);
    if (index >= 0 && previous > 4800 && index < previous - 4800) parts.emplace_back();
    if (index >= 0) previous = index;
    parts.back().insert(parts.back().end(), samples.begin() + f, samples.begin() + f + 2);
  }
  return parts;
}

const KelPCMDirectionStatus &DirectionOf(const KelPCMStreamStatus &st, int direction) {
  return direction == KELPCM_CAPTURE ? st.capture : st.playback;
}

// What one faulted stream showed.
struct FaultRun {
  bool sawFault = false;
  int32_t errorSeen = 0;
  int64_t deviceCpuNs = -1;  // the device thread's CPU over kWatchMs of the fault
  int callsDuring = 0;       // callbacks over the same time
  bool recovered = false;
  uint32_t recoveries = 0;
  int64_t pauseMs = -1;
  int64_t toldAfterMs = -1;  // from the fault's start (about: the card opens just after the play)
  std::vector<int16_t> samples;  // what the application sent or received
};

constexpr int kWatchMs = 500;

class CardFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Runs one stream in `direction` on a card with the case's fault, and
  // pauses it after the card is back (or while it stays gone).
  FaultRun Run(int direction) {
    const FaultCase &c = GetParam();
    const std::string card = "sim:" + NameOf(c, direction) + ",FAULT=" + c.fault;
    EXPECT_LE(card.size(), 31u) << card;
    Endpoint e;
    KelPCMFormat block = Block(card.c_str(), 48000, 2);
    KelPCMConfig cfg = direction == KELPCM_CAPTURE ? Config(KELPCM_CAPTURE, nullptr, &block, &kEndpointOps, &e)
                                                   : Config(KELPCM_PLAYBACK, &block, nullptr, &kEndpointOps, &e);
    FaultRun run;
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    EXPECT_NE(nullptr, pcm);
    if (pcm == nullptr) return run;
    auto device = [&] { return DirectionOf(StatusOf(pcm), direction); };
    const auto played = std::chrono::steady_clock::now();
    run.sawFault = WaitUntil([&] { return device().device == c.device; }, Limit(kFaultAtMs + 3000));
    // A playback card opens after the stream's 50 ms start sleep.
    const int opensAfterMs = direction == KELPCM_PLAYBACK ? pcm->startLatencyMs : 0;
    run.toldAfterMs = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - played).count() -
                      kFaultAtMs - opensAfterMs;
    run.errorSeen = device().error;
    Watch(e, direction, &run);
    if (c.lastsMs > 0) {
      run.recovered = WaitUntil([&] { return device().device == KELPCM_DEVICE_RUNNING; }, Limit(c.lastsMs + 3000));
      // A second of audio after the card is back.
      const int calls = e.calls.load();
      WaitCalls(e, calls + 100);
    }
    run.recoveries = device().recoveries;
    const auto pauseAsked = std::chrono::steady_clock::now();
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(pcm));
    run.pauseMs = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - pauseAsked).count();
    run.samples = e.Samples();
    EXPECT_EQ(0, KelPCMThreadStop(StatusOf(pcm).worker));
    printf("figures: %s %s: told after %lld ms, device thread %.2f ms of CPU in %d ms, %d callbacks, pause %lld ms\n",
           direction == KELPCM_CAPTURE ? "capture" : "playback", c.what, static_cast<long long>(run.toldAfterMs),
           static_cast<double>(run.deviceCpuNs) / 1e6, kWatchMs, run.callsDuring, static_cast<long long>(run.pauseMs));
    return run;
  }

  // The device thread's CPU and the callbacks' pace over part of the fault.
  static void Watch(Endpoint &e, int direction, FaultRun *run) {
    const std::string prefix = direction == KELPCM_CAPTURE ? "ALSAc_sim:" : "ALSAp_sim:";
    const std::vector<pid_t> threads = thread_figures::ThreadsNamed(prefix);
    const thread_figures::Figures before = thread_figures::ReadAll(threads);
    const int calls = e.calls.load();
    std::this_thread::sleep_for(milliseconds(kWatchMs));
    run->callsDuring = e.calls.load() - calls;
    if (!threads.empty()) run->deviceCpuNs = thread_figures::Since(before, thread_figures::ReadAll(threads)).cpuNs;
  }
};

// What every case shares: told, cheap, on pace, and paused at once.
void ExpectToldAndBounded(const FaultCase &c, int direction, const FaultRun &run) {
  EXPECT_TRUE(run.sawFault) << "the status tells the fault";
  if (c.device != KELPCM_DEVICE_STALLED) {
    EXPECT_LT(run.errorSeen, 0) << "and its error";
  }
  if (direction == KELPCM_CAPTURE) {
    // Only what the card captured before the fault: the ring's chunks
    // beyond its cushion at most (the pattern check finds any silence).
    EXPECT_LE(run.callsDuring, 22) << "capture hands over nothing for the fault";
  } else {
    EXPECT_NEAR(run.callsDuring, kWatchMs / 10, Relaxed() ? kWatchMs / 10 : kWatchMs / 50)
        << "the callbacks keep the grid's pace";
  }
  if (!Relaxed()) {
    // About 1 ms of CPU a second at most while the card fails; a thread that
    // polled or spun on the failing call would cost tens.
    EXPECT_GE(run.deviceCpuNs, 0);
    EXPECT_LE(run.deviceCpuNs, 5000000) << "device thread CPU over " << kWatchMs << " ms";
    EXPECT_LE(run.pauseMs, 1000) << "a pause completes whatever the card does";
  }
  if (c.lastsMs > 0) {
    EXPECT_TRUE(run.recovered) << "the card is brought back";
    EXPECT_GE(run.recoveries, 1u);
  } else {
    EXPECT_FALSE(run.recovered);
  }
}

TEST_P(CardFault, PlaybackIsToldBoundedAndPlaysOn) {
  const FaultCase &c = GetParam();
  const FaultRun run = Run(KELPCM_PLAYBACK);
  ExpectToldAndBounded(c, KELPCM_PLAYBACK, run);
  const simcard::PatternReport r = simcard::CheckPattern(SimCard::ReadPlayedSamples(NameOf(c, KELPCM_PLAYBACK)), 2);
  EXPECT_EQ(0u, r.repeated) << r.Describe();
  EXPECT_EQ(0u, r.reordered) << r.Describe();
  EXPECT_EQ(0u, r.invalid) << r.Describe();
  EXPECT_EQ(0, r.first_index) << r.Describe();
  if (c.lastsMs == 0 || Relaxed()) return;
  EXPECT_EQ(0u, r.silent) << "no silence inside the audio: " << r.Describe();
  // What the card had queued and what the pump sent while the card was away
  // may be lost, nothing else; the audio sent after it is back plays.
  const int64_t sent = static_cast<int64_t>(run.samples.size() / 2);
  EXPECT_LE(static_cast<int64_t>(r.lost), 48LL * (c.lastsMs + 150 + 320 + 100)) << r.Describe();
  EXPECT_GE(r.last_index, sent - 48 * 500) << "plays on after the fault: " << r.Describe();
}

TEST_P(CardFault, CaptureIsToldBoundedAndCapturesOn) {
  const FaultCase &c = GetParam();
  const FaultRun run = Run(KELPCM_CAPTURE);
  ExpectToldAndBounded(c, KELPCM_CAPTURE, run);
  // A reopened card may count its pattern from 0 again: each handle's
  // frames are checked on their own.
  const bool reopened = c.device == KELPCM_DEVICE_DISCONNECTED && c.lastsMs > 0;
  const std::vector<std::vector<int16_t>> parts = SplitAtPatternRestarts(run.samples);
  ASSERT_LE(parts.size(), reopened ? 2u : 1u);
  size_t lost = 0;
  for (const std::vector<int16_t> &part : parts) {
    const simcard::PatternReport r = simcard::CheckPattern(part, 2);
    EXPECT_EQ(0u, r.repeated) << r.Describe();
    EXPECT_EQ(0u, r.reordered) << r.Describe();
    EXPECT_EQ(0u, r.invalid) << r.Describe();
    if (!Relaxed()) {
      EXPECT_EQ(0u, r.silent) << "nothing handed over for the fault: " << r.Describe();
    }
    lost += r.lost;
  }
  if (c.lastsMs > 0 && !Relaxed()) {
    EXPECT_LE(lost, static_cast<size_t>(48 * (c.lastsMs + 500))) << "only the fault's frames are lost";
  }
}

// A card whose clock stands still through the pause (or stays suspended)
// does not hold it: the close gives up on a queue the card does not take,
// and the worker stops at once after.
class PauseOnAStuckCard : public SimTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(PauseOnAStuckCard, CompletesAndTheWorkerStops) {
  const std::string card = std::string("sim:pk,FAULT=") + GetParam();
  Endpoint e;
  KelPCMFormat block = Block(card.c_str(), 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &block, nullptr, &kEndpointOps, &e);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.device == KELPCM_DEVICE_RUNNING; }, Limit(3000)));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.device != KELPCM_DEVICE_RUNNING; }, Limit(3000)));
  const std::string worker = StatusOf(pcm).worker;
  const auto asked = std::chrono::steady_clock::now();
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  EXPECT_TRUE(PauseCompleted(pcm));
  EXPECT_EQ(0, KelPCMThreadStop(worker.c_str()));
  const int64_t ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked).count();
  printf("figures: pause and stop on a card with %s: %lld ms\n", GetParam(), static_cast<long long>(ms));
  if (!Relaxed()) {
    EXPECT_LE(ms, 1000) << "the card stays stuck for 10 s more";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, PauseOnAStuckCard, ::testing::Values("stall@900+10000", "suspend@900+10000"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('@'));
                         });

INSTANTIATE_TEST_SUITE_P(Faults, CardFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.what); });

}  // namespace
