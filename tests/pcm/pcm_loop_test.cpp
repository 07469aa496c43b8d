// Loops from a card's capture to its playback: one worker with the loop
// copy, and two workers joined by a pipe.
#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class Loop : public SimTest {};

TEST_F(Loop, OneWorkerPlaysTheCapturedChunks) {
  int opened = 0;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMFormat cap = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  EXPECT_TRUE(WaitUntil([] { return WorkerState("sim0_sim0_loop") >= 0; }, Limit(2000)));
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_CAPTURE, 120 * 480));
  // One chunk counted per step, whatever the loop's ring holds, but for the
  // steps before the card's first captured frames, which deliver nothing
  // (the device ring's start-up cushion, a third of its 32 chunks), and,
  // where the card's threads can starve, those after its XRUNs.
  const int captured = KelPCMTotalSize(pcm, KELPCM_CAPTURE);
  const int played = KelPCMTotalSize(pcm, KELPCM_PLAYBACK);
  EXPECT_LE(captured, played);
  if (!Relaxed()) {
    EXPECT_LE(played - captured, 16 * 480);
  }
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0", "ALSAc_sim0"}));

  ExpectPattern(simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2), 40 * 480);
}

// A converted capture side loops into an unconverted playback side of the
// same application format: the card's tone comes back at its pitch.
TEST_F(Loop, OneWorkerLoopsThroughTheCaptureConverter) {
  SimCard::WriteCaptureSource("sim1", Tone(48000, 1, 1250, 9000, 48000));
  int opened = 0;
  KelPCMFormat ply = Block("sim1", 16000, 2);
  KelPCMFormat cap = Converted(Block("sim1", 48000, 1), 16000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_CAPTURE, 120 * 480));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim1", "ALSAc_sim1"}));

  std::vector<int16_t> played = TrimSilence(SimCard::ReadPlayedSamples("sim1"), 2);
  ASSERT_GT(played.size(), 2u * 16000 / 2);
  played = std::vector<int16_t>(played.begin() + 3200, played.end() - 640);
  const ToneReport tone = MeasureTone(played, 2, 1, 16000);
  EXPECT_NEAR(1250, tone.hz, 2);
  EXPECT_NEAR(9000 / std::sqrt(2.0), tone.rms, 9000 * 0.04);
  EXPECT_LE(tone.jumps, AllowedJumps(tone));
}

TEST_F(Loop, TwoWorkersCarryTheCaptureThroughAPipe) {
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMFormat cap = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap);
  KelPCM *capture = nullptr;
  KelPCM *playback = nullptr;
  LogCapture log;
  ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PLAY));
  ASSERT_NE(nullptr, capture);
  ASSERT_NE(nullptr, playback);
  EXPECT_EQ(KELPCM_CAPTURE, capture->playMode);
  EXPECT_EQ(KELPCM_PLAYBACK, playback->playMode);
  EXPECT_EQ(&pcm_loop_ops, capture->pcmOps);
  EXPECT_EQ(&pcm_loop_ops, playback->pcmOps);
  EXPECT_GT(capture->pipeFd, 2);
  EXPECT_GT(playback->pipeFd, 2);
  EXPECT_TRUE(WaitUntil([] { return WorkerState("sim0_cap") >= 0 && WorkerState("sim0_ply") >= 0; }, Limit(2000)));
  ASSERT_TRUE(WaitFrames(playback, KELPCM_PLAYBACK, 120 * 480));

  ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PAUSE));
  ASSERT_TRUE(WaitReleased(capture, {"ALSAc_sim0"}));
  ASSERT_TRUE(WaitReleased(playback, {"ALSAp_sim0"}));
  EXPECT_TRUE(log.Contains("KelPCMSendMsg2 PLAY \n"));
  EXPECT_TRUE(log.Contains("KelPCMSendMsg2 PAUSE \n"));

  ExpectPattern(simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2), 40 * 480);
}

// Each half closes its own pipe end at its pause: the other half then
// reads silence or writes into a closed pipe, and the process goes on.
TEST_F(Loop, PausingOneHalfLeavesTheOtherRunning) {
  for (int pauseFirst : {KELPCM_CAPTURE, KELPCM_PLAYBACK}) {
    SCOPED_TRACE(pauseFirst);
    KelPCMFormat ply = Block("sim2", 16000, 1);
    KelPCMFormat cap = Block("sim2", 16000, 1);
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap);
    KelPCM *capture = nullptr;
    KelPCM *playback = nullptr;
    LogCapture log;
    ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PLAY));
    ASSERT_TRUE(WaitFrames(playback, KELPCM_PLAYBACK, 30 * 160));

    KelPCMConfig first = cfg;
    first.playMode = pauseFirst;
    KelPCM *other = pauseFirst == KELPCM_CAPTURE ? playback : capture;
    ASSERT_EQ(0, KelPCMSendMsg2(&first, &capture, &playback, KEL_THREAD_PAUSE));
    ASSERT_TRUE(pauseFirst == KELPCM_CAPTURE ? WaitReleased(capture, {"ALSAc_sim2"})
                                             : WaitReleased(playback, {"ALSAp_sim2"}));
    const int moved = KelPCMTotalSize(other, pauseFirst == KELPCM_CAPTURE ? KELPCM_PLAYBACK : KELPCM_CAPTURE);
    ASSERT_TRUE(WaitFrames(other, pauseFirst == KELPCM_CAPTURE ? KELPCM_PLAYBACK : KELPCM_CAPTURE, moved + 20 * 160));
    if (pauseFirst == KELPCM_PLAYBACK) {
      EXPECT_TRUE(log.Contains("sig 13")) << log.Text();
    }

    KelPCMConfig second = cfg;
    second.playMode = pauseFirst == KELPCM_CAPTURE ? KELPCM_PLAYBACK : KELPCM_CAPTURE;
    ASSERT_EQ(0, KelPCMSendMsg2(&second, &capture, &playback, KEL_THREAD_PAUSE));
    ASSERT_TRUE(WaitReleased(other, {"ALSAp_sim2", "ALSAc_sim2"}));
  }
}

}  // namespace
