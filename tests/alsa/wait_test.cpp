// How a device thread waits while its card keeps failing: an XRUN every
// period of the simulated card, with or without the engine's chunks. It
// neither spins nor wakes on a fixed period: its wakeups follow the card
// and the pump, and its CPU time stays small.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>
#include <vector>

#include "simcard_environment.h"
#include "stream_support.h"
#include "support/log_capture.h"
#include "support/thread_figures.h"
#include "support/wait_until.h"

using namespace alsa_test;
using std::chrono::milliseconds;

namespace {

struct FailingCase {
  const char *what;
  const char *device;
  int mode;
  bool engineMovesChunks;  // the test moves a chunk through the ring every 10 ms
};

void PrintTo(const FailingCase &c, std::ostream *os) { *os << c.what; }

class FailingCard : public ::testing::TestWithParam<FailingCase> {};

// What the engine would do for `length`: a chunk every 10 ms, or nothing.
void EngineFor(void *handle, int mode, bool moves, milliseconds length) {
  std::vector<uint8_t> chunk(kChunkBytes, 0x11);
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    if (moves && mode == kPlaybackMode) KelPCMALSAWrite(handle, chunk.data(), kChunkBytes, 0);
    if (moves && mode == kCaptureMode) KelPCMALSARead(handle, chunk.data(), kChunkBytes, 0);
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST_P(FailingCard, DeviceThreadNeitherSpinsNorPollsOnAFixedPeriod) {
  const FailingCase &c = GetParam();
  LogCapture log;
  OpenContext context(c.device, kChannels, c.mode, kRate);
  ASSERT_EQ(context.result(), 0);
  std::thread engine(EngineFor, context.handle(), c.mode, c.engineMovesChunks, milliseconds(3000));
  const bool failed = WaitUntil([&] { return context.ctx()->xruns.load() >= 1; }, milliseconds(900));
  std::this_thread::sleep_for(milliseconds(100));
  const std::vector<pid_t> tids = thread_figures::ThreadsNamed(c.mode == kCaptureMode ? "ALSAc_" : "ALSAp_");
  const uint32_t xruns_before = context.ctx()->xruns.load();
  const thread_figures::Figures before = thread_figures::ReadAll(tids);
  std::this_thread::sleep_for(milliseconds(2000));
  const thread_figures::Figures spent = thread_figures::Since(before, thread_figures::ReadAll(tids));
  const uint32_t xruns = context.ctx()->xruns.load() - xruns_before;
  engine.join();
  log.Stop();
  ASSERT_TRUE(failed);
  ASSERT_EQ(tids.size(), 1u);
  printf("%s: %u XRUNs, %lld wakeups, %.2f ms CPU in 2 s\n", c.what, xruns, static_cast<long long>(spent.switches),
         spent.cpuNs / 1e6);
  if (c.engineMovesChunks) {
    EXPECT_GE(xruns, 10u);  // the card kept failing throughout
  }
  // A thread that slept 1 ms between passes would have woken 2000 times.
  EXPECT_LE(spent.switches, 500);
  EXPECT_LE(spent.cpuNs, 100000000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCard,
    ::testing::Values(FailingCase{"playback_fed", "sim1:XRUN_EVERY=1", kPlaybackMode, true},
                      FailingCase{"playback_starved", "sim1:XRUN_EVERY=1", kPlaybackMode, false},
                      FailingCase{"capture_read", "sim1:XRUN_EVERY=1", kCaptureMode, true}),
    [](const ::testing::TestParamInfo<FailingCase> &info) { return std::string(info.param.what); });

}  // namespace
