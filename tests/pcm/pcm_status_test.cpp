// The stream status query: a handle's state from made to released, the
// rings' fill, a completed pause, and the card's last stream.
#include "pcm_sim.h"

namespace {

using namespace pcmsim;

class Status : public SimTest {};

TEST_F(Status, AnswersForEveryHandle) {
  KelPCMStreamStatus st;
  EXPECT_EQ(-EINVAL, KelPCMGetStatus(nullptr, nullptr));
  memset(&st, 0xee, sizeof(st));
  EXPECT_EQ(0, KelPCMGetStatus(nullptr, &st));
  EXPECT_EQ(KELPCM_STREAM_UNKNOWN, st.state);
  EXPECT_EQ(0, st.pauseCompleted);
  int never = 0;
  EXPECT_EQ(KELPCM_STREAM_UNKNOWN, StatusOf(reinterpret_cast<KelPCM *>(&never)).state);
  EXPECT_EQ(-EINVAL, KelPCMGetCardStatus(nullptr, KELPCM_PLAYBACK, &st));
  EXPECT_EQ(-EINVAL, KelPCMGetCardStatus("sim0", 3, &st));
  EXPECT_EQ(-ENOENT, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &st));
}

// A stream made but never handed to a worker: made, and its pause releases it.
TEST_F(Status, AMadeStreamIsReleasedByItsPause) {
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  KelPCM *made = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&made, &cfg));
  KelPCMStreamStatus st = StatusOf(made);
  EXPECT_EQ(KELPCM_STREAM_MADE, st.state);
  EXPECT_EQ(KELPCM_PLAYBACK, st.playMode);
  EXPECT_EQ(KELPCM_DEVICE_NONE, st.playback.device);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_EQ(0, st.capture.ringCapacity);
  EXPECT_STREQ("", st.worker);
  cfg.privatebuffer = made;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  EXPECT_TRUE(PauseCompleted(made, Limit(100)));
}

// A ring stream from its play to its completed pause: open, its ring's
// fill as the application puts and the pump takes, then released with its
// last figures; the card's status names it.
TEST_F(Status, FollowsARingStreamFromPlayToCompletedPause) {
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).state == KELPCM_STREAM_OPEN; }, Limit(2000)));
  KelPCMStreamStatus st = StatusOf(pcm);
  EXPECT_STREQ("sim0_ply", st.worker);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_EQ(KELPCM_DEVICE_NONE, st.capture.device);
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 480));

  const std::vector<int16_t> chunk = simcard::PatternFrames(0, 480, 2);
  for (int i = 0; i < 20; ++i) KelPCMPutData(pcm, KELPCM_PLAYBACK, chunk.data(), 1920);
  st = StatusOf(pcm);
  EXPECT_LE(st.playback.ringBytes, 20 * 1920);
  EXPECT_GE(st.playback.ringBytes, 10 * 1920);
  // The pump takes one chunk per step until less than a chunk is left.
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.ringBytes < 1920; }, Limit(2000)));

  KelPCMStreamStatus card;
  ASSERT_EQ(0, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &card));
  EXPECT_EQ(KELPCM_STREAM_OPEN, card.state);
  EXPECT_EQ(-ENOENT, KelPCMGetCardStatus("sim0", KELPCM_CAPTURE, &card));

  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  ASSERT_TRUE(PauseCompleted(pcm));
  st = StatusOf(pcm);
  EXPECT_EQ(KELPCM_DEVICE_CLOSED, st.playback.device);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_STREQ("sim0_ply", st.worker);
  ASSERT_EQ(0, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &card));
  EXPECT_EQ(KELPCM_STREAM_RELEASED, card.state);
  EXPECT_EQ(1, card.pauseCompleted);
  EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
}

// A pause posted before the worker has played its stream still releases it.
TEST_F(Status, APauseBeforeThePlayIsHandledCompletes) {
  KelPCMFormat sim1 = Block("sim1", 16000, 1);
  for (int i = 0; i < 5; ++i) {
    Endpoint e;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim1, nullptr, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(pcm)) << i;
  }
  EXPECT_TRUE(WaitUntil([] { return CountThreads("ALSAp_sim1") == 0; }, Limit(2000)));
}

}  // namespace
