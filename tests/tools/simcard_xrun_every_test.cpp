// Periodic XRUNs chosen by XRUN_EVERY: one each time the card has moved
// another N periods since the open, whatever the application does, so a
// soak can count every one it injected.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

constexpr int kXruns = 3;
constexpr double kBoundSeconds = 5;

class SimXrunEveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-xrun-every"); }
};

// What a backend-style loop saw: frames moved and XRUNs recovered, in
// periods of `period` frames.
struct LoopResult {
  size_t frames = 0;
  int xruns = 0;
  snd_pcm_uframes_t period = 0;
};

// Moves one period per call, recovering every XRUN, until `xruns` were seen
// or the time bound is up.
LoopResult MoveUntilXruns(SimPcmHandle &pcm, snd_pcm_stream_t stream, int xruns) {
  const auto [buffer, period] = pcm.Geometry();
  std::vector<int16_t> chunk = simcard::PatternFrames(0, period, 2);
  LoopResult result;
  result.period = period;
  const double start = NowSeconds();
  while (result.xruns < xruns && NowSeconds() - start < kBoundSeconds) {
    const snd_pcm_sframes_t n = stream == SND_PCM_STREAM_PLAYBACK ? snd_pcm_writei(pcm.get(), chunk.data(), period)
                                                                  : snd_pcm_readi(pcm.get(), chunk.data(), period);
    if (n == -EPIPE) {
      ++result.xruns;
      EXPECT_EQ(0, snd_pcm_recover(pcm.get(), -EPIPE, 1));
    } else if (n > 0) {
      result.frames += static_cast<size_t>(n);
    } else {
      ADD_FAILURE() << "transfer failed: " << snd_strerror(static_cast<int>(n));
      break;
    }
  }
  return result;
}

// Opens `device` as the backend configures a card, then moves as above.
LoopResult OpenAndMoveUntilXruns(const std::string &device, snd_pcm_stream_t stream, int xruns) {
  SimPcmHandle pcm;
  if (pcm.OpenConfigured(device, stream, 2, 48000) != 0) {
    ADD_FAILURE() << "cannot open " << device;
    return LoopResult{};
  }
  return MoveUntilXruns(pcm, stream, xruns);
}

TEST_F(SimXrunEveryTest, PlaybackPlaysTheGivenPeriodsBetweenXruns) {
  const LoopResult result = OpenAndMoveUntilXruns("sim:NAME=every-play,XRUN_EVERY=6", SND_PCM_STREAM_PLAYBACK, kXruns);
  EXPECT_EQ(kXruns, result.xruns);
  EXPECT_EQ(kXruns * 6 * result.period, SimCard::ReadPlayedSamples("every-play").size() / 2)
      << "each run plays exactly up to the next multiple of 6 periods";
}

TEST_F(SimXrunEveryTest, CaptureOverrunsAfterTheGivenPeriods) {
  const LoopResult result = OpenAndMoveUntilXruns("sim:NAME=every-cap,XRUN_EVERY=6", SND_PCM_STREAM_CAPTURE, kXruns);
  EXPECT_EQ(kXruns, result.xruns);
  // Reads wake per period, so a run's last period is read or not.
  EXPECT_LE(result.frames, kXruns * 6 * result.period);
  EXPECT_GE(result.frames, kXruns * 5 * result.period);
}

TEST_F(SimXrunEveryTest, CountStartsAgainAtEveryOpen) {
  snd_pcm_uframes_t period = 0;
  for (int open = 0; open < 2; ++open) {
    const LoopResult result = OpenAndMoveUntilXruns("sim:NAME=every-reopen,XRUN_EVERY=4", SND_PCM_STREAM_PLAYBACK, 1);
    EXPECT_EQ(1, result.xruns) << "open " << open;
    period = result.period;
  }
  EXPECT_EQ(2 * 4 * period, SimCard::ReadPlayedSamples("every-reopen").size() / 2);
}

// XRUN_AFTER adds its one XRUN to the periodic ones: here at 2, 5 and 10 periods.
TEST_F(SimXrunEveryTest, CombinesWithASingleXrunAfter) {
  const LoopResult result =
      OpenAndMoveUntilXruns("sim:NAME=every-after,XRUN_AFTER=2,XRUN_EVERY=5", SND_PCM_STREAM_PLAYBACK, kXruns);
  EXPECT_EQ(kXruns, result.xruns);
  EXPECT_EQ(10 * result.period, SimCard::ReadPlayedSamples("every-after").size() / 2);
}

TEST_F(SimXrunEveryTest, NegativePeriodsAreRefused) {
  SimPcmHandle pcm;
  EXPECT_LT(pcm.Open("sim:XRUN_EVERY=-1", SND_PCM_STREAM_PLAYBACK), 0);
}

}  // namespace
