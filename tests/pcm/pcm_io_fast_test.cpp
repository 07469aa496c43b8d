// Blocking writes, reads and drains on the test device: waits that end
// when the ring moves, when the time runs out, or when another thread
// pauses or stops the stream.
#include <thread>

#include "include/kel_pcm_io.h"
#include "pcm_sim.h"
#include "support/test_device.h"

namespace {

using namespace pcmsim;

class BlockingCalls : public ::testing::Test {
 protected:
  testdev::Installed device_;
};

void PauseHandle(KelPCM *pcm) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
}

// A write bigger than the ring waits while the ring is full and goes on as
// the pump takes chunks: every byte is taken, none overwritten.
TEST_F(BlockingCalls, AWriteWaitsWhileTheRingIsFullAndGoesOnAsItDrains) {
  KelPCMFormat card = Block("tdev7", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  const int capacity = StatusOf(pcm).playback.ringCapacity;
  std::vector<uint8_t> sound(static_cast<size_t>(capacity) * 2, 7);
  std::atomic<bool> sawFull{false};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (StatusOf(pcm).playback.ringBytes == capacity) sawFull = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(static_cast<int>(sound.size()), KelPCMWrite(pcm, sound.data(), static_cast<int>(sound.size()), -1));
  done = true;
  watcher.join();
  EXPECT_TRUE(sawFull);
  EXPECT_EQ(0, KelPCMDrain(pcm, 5000));
}

enum class Waiter { kWrite, kRead };
enum class Ending { kNoWait, kTimeout, kPause };

struct WaitCase {
  Waiter waiter;
  Ending ending;
  int expected;
  const char *name;
};

class WaitEnds : public BlockingCalls, public ::testing::WithParamInterface<WaitCase> {};

// On a made stream no pump moves the rings: a write into its full playback
// ring or a read from its empty capture ring waits until the time runs out
// (or does not wait at all), or until another thread's pause releases it.
TEST_P(WaitEnds, WhenTheTimeRunsOutOrAnotherThreadPauses) {
  const WaitCase c = GetParam();
  KelPCMFormat card = Block("tdev8", 8000, 1);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE, &card, &card);
  KelPCM *pcm = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&pcm, &cfg));
  std::vector<uint8_t> bytes(static_cast<size_t>(pcm->playback.ringSize), 1);
  ASSERT_EQ(pcm->playback.ringSize, KelPCMPutData(pcm, KELPCM_PLAYBACK, bytes.data(), pcm->playback.ringSize));
  const int timeout = c.ending == Ending::kNoWait ? 0 : c.ending == Ending::kTimeout ? 30 : -1;
  std::thread pauser;
  if (c.ending == Ending::kPause) {
    pauser = std::thread([pcm] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      PauseHandle(pcm);
    });
  }
  const int result = c.waiter == Waiter::kWrite ? KelPCMWrite(pcm, bytes.data(), 160, timeout)
                                                : KelPCMRead(pcm, bytes.data(), 160, timeout);
  EXPECT_EQ(c.expected, result);
  if (pauser.joinable()) pauser.join();
  PauseHandle(pcm);
  EXPECT_TRUE(PauseCompleted(pcm));
}

INSTANTIATE_TEST_SUITE_P(
    BlockingCalls, WaitEnds,
    ::testing::Values(WaitCase{Waiter::kWrite, Ending::kNoWait, -EAGAIN, "WriteWithoutWaiting"},
                      WaitCase{Waiter::kWrite, Ending::kTimeout, -ETIMEDOUT, "WriteTimesOut"},
                      WaitCase{Waiter::kWrite, Ending::kPause, -ENODEV, "WriteWokenByAPause"},
                      WaitCase{Waiter::kRead, Ending::kNoWait, -EAGAIN, "ReadWithoutWaiting"},
                      WaitCase{Waiter::kRead, Ending::kTimeout, -ETIMEDOUT, "ReadTimesOut"},
                      WaitCase{Waiter::kRead, Ending::kPause, -ENODEV, "ReadWokenByAPause"}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return info.param.name; });

// A read of more than will ever come returns what it took as soon as
// another thread stops the stream's worker.
TEST_F(BlockingCalls, AStopWakesAWaitingRead) {
  KelPCMFormat card = Block("tdev9", 8000, 1);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &card);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    KelPCMThreadStop("tdev9_cap");
  });
  std::vector<uint8_t> tenSeconds(8000 * 2 * 10);
  const int took = KelPCMRead(pcm, tenSeconds.data(), static_cast<int>(tenSeconds.size()), -1);
  stopper.join();
  EXPECT_GT(took, 0);
  EXPECT_LT(took, static_cast<int>(tenSeconds.size()));
  EXPECT_EQ(KELPCM_STREAM_RELEASED, StatusOf(pcm).state);
}

// What a drain says of handles that are not a stream it can play out.
TEST_F(BlockingCalls, DrainOfAForeignOrRefusedHandle) {
  int foreign = 0;
  EXPECT_EQ(-ENODEV, KelPCMDrain(reinterpret_cast<KelPCM *>(&foreign), 100));
  EXPECT_EQ(-ENODEV, KelPCMDrain(nullptr, 100));
  KelPCMFormat card = Block("tdev10", 16000, 1);
  Endpoint e;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &e);
  KelPCM *live = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  KelPCM *refused = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_EQ(KELPCM_STREAM_REFUSED, StatusOf(refused).state);
  EXPECT_EQ(-EBUSY, KelPCMDrain(refused, 2000));
  EXPECT_EQ(KELPCM_STREAM_RELEASED, StatusOf(refused).state);
  EXPECT_EQ(0, KelPCMDrain(live, 2000));
  EXPECT_EQ(0, KelPCMDrain(live, 2000)) << "released already";
}

}  // namespace
