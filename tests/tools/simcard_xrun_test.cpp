// Underruns and overruns go through libasound's own state machine, so
// snd_pcm_recover and snd_pcm_prepare work as they do on hardware.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

// The tests let simulated cards run in real time and compare libasound's return codes, the stream
// states and the samples with what an ALSA application expects. Each test opens its own
// SimPcmHandle, and most then provoke an underrun, an overrun, a drop or a drain, or run a
// transfer loop that must avoid them. The audio is a numbered pattern, so a lost, repeated or
// reordered frame shows up when the samples are compared. Playback is judged by what
// SimCard::ReadPlayedSamples returns, capture by the frames read.
class SimXrunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-xrun"); }

  // Sleeps through the whole buffer and a margin.
  static void SleepPast(snd_pcm_uframes_t frames, unsigned rate) {
    // The ull factor widens the product before the division. For 4800 frames at 48000 Hz this
    // gives 100000 us plus the 50000 us margin, so 150 ms.
    usleep(static_cast<useconds_t>(frames * 1000000ull / rate + 50000));
  }
};

TEST_F(SimXrunTest, PlaybackUnderrunIsReportedAndRecovered) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim0", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  const std::vector<int16_t> first = simcard::PatternFrames(0, buffer, 2);
  ASSERT_EQ(0, pcm.WriteAll(first, period));
  SleepPast(buffer, 48000);

  EXPECT_EQ(-EPIPE, snd_pcm_avail_update(pcm.get()));
  EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.get()));
  // The refused write must not queue anything: its frames would show up as a repeat in the final
  // comparison.
  EXPECT_EQ(-EPIPE, snd_pcm_writei(pcm.get(), first.data(), period));
  // Recovery only prepares the stream. It stays stopped until the writes below fill the buffer
  // again.
  ASSERT_EQ(0, snd_pcm_recover(pcm.get(), -EPIPE, 1));
  EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(pcm.get()));

  // The second run continues the pattern at frame `buffer`, so the played samples must join
  // without a gap or a repeat at the underrun.
  const std::vector<int16_t> second = simcard::PatternFrames(buffer, buffer, 2);
  ASSERT_EQ(0, pcm.WriteAll(second, period));
  // Draining waits for the queued frames to play; reading the samples earlier could miss the tail.
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  std::vector<int16_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(both, SimCard::ReadPlayedSamples("sim0"));
}

// With avail_min at the whole buffer a wait lasts until the card has taken
// (or filled) all of it, which is the moment of the XRUN.
TEST_F(SimXrunTest, WaitReportsTheXrunWhenItHappens) {
  for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
    SimPcmHandle pcm;
    ASSERT_EQ(0, pcm.OpenConfigured("sim0", stream, 1, 16000));
    const auto [buffer, period] = pcm.Geometry();
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Starting from the current parameters changes avail_min alone and keeps the start threshold
    // that the playback case relies on.
    ASSERT_EQ(0, snd_pcm_sw_params_current(pcm.get(), sw));
    ASSERT_EQ(0, snd_pcm_sw_params_set_avail_min(pcm.get(), sw, buffer));
    ASSERT_EQ(0, snd_pcm_sw_params(pcm.get(), sw));
    // Playback starts by itself once the buffer is full, while capture has no write to trigger it
    // and needs an explicit start.
    if (stream == SND_PCM_STREAM_PLAYBACK) {
      ASSERT_EQ(0, pcm.WriteAll(simcard::PatternFrames(0, buffer, 1), period));
    } else {
      ASSERT_EQ(0, snd_pcm_start(pcm.get()));
    }
    const double start = NowSeconds();
    // The 1000 ms limit has to exceed the buffer's duration, or the wait would return 0 for a
    // timeout. A buffer of 1600 frames, for example, lasts 100 ms at 16000 Hz.
    EXPECT_EQ(-EPIPE, snd_pcm_wait(pcm.get(), 1000)) << "stream " << stream;
    EXPECT_TRUE(LastedAbout(static_cast<double>(buffer) / 16000, NowSeconds() - start)) << "stream " << stream;
    EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.get()));
  }
}

TEST_F(SimXrunTest, StartingAnEmptyPlaybackFailsAsOnHardware) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim0", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  EXPECT_EQ(-EPIPE, snd_pcm_start(pcm.get()));
  // The failed start leaves the stream prepared, so it has not turned into an XRUN that needs
  // recovery.
  EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(pcm.get()));
}

TEST_F(SimXrunTest, CaptureOverrunLosesTheFramesNotRead) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim1", SND_PCM_STREAM_CAPTURE, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  std::vector<int16_t> before, after;
  ASSERT_EQ(0, pcm.ReadFrames(period, period, &before));
  SleepPast(buffer, 48000);

  std::vector<int16_t> chunk(period * 2);
  EXPECT_EQ(-EPIPE, snd_pcm_readi(pcm.get(), chunk.data(), period));
  EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.get()));
  ASSERT_EQ(0, snd_pcm_recover(pcm.get(), -EPIPE, 1));
  ASSERT_EQ(0, pcm.ReadFrames(period, period, &after));

  before.insert(before.end(), after.begin(), after.end());
  const simcard::PatternReport report = simcard::CheckPattern(before, 2);
  // An overrun means a whole buffer went unread, and recovery discards it. The sleep outlasts the
  // buffer, so more may be lost: this is a lower bound.
  EXPECT_GE(report.lost, buffer) << report.Describe();
  // The gap must be the only defect: frames on both sides of it stay in order and intact.
  EXPECT_EQ(0u, report.repeated + report.reordered + report.silent + report.invalid) << report.Describe();
}

TEST_F(SimXrunTest, BackendStyleRecoveryRestartsCapture) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim1", SND_PCM_STREAM_CAPTURE, 1, 8000));
  const auto [buffer, period] = pcm.Geometry();
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  SleepPast(buffer, 8000);
  ASSERT_EQ(-EPIPE, snd_pcm_avail_update(pcm.get()));
  ASSERT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm.get()));
  // Preparing and starting by hand replaces snd_pcm_recover here. Without the start, the wait
  // below would have no running capture to wake it.
  ASSERT_EQ(0, snd_pcm_prepare(pcm.get()));
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  // A result of 1 means frames are ready; 0 would be a timeout.
  EXPECT_EQ(1, snd_pcm_wait(pcm.get(), 1000));
  std::vector<int16_t> chunk;
  EXPECT_EQ(0, pcm.ReadFrames(80, 80, &chunk));
}

// The device backend's playback pass: avail, wait when there is no room,
// write one 10 ms chunk, and drain at the end. Nothing may be lost or doubled.
TEST_F(SimXrunTest, BackendStylePlaybackLoopPlaysEveryChunkOnce) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim2", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  const std::vector<int16_t> audio = simcard::PatternFrames(0, 48000, 2);
  for (size_t frame = 0; frame < 48000; frame += 480) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    // An underrun would come back as a negative count, so it ends the test instead of being
    // recovered.
    ASSERT_GE(avail, 0);
    if (avail < 480) {
      ASSERT_GE(snd_pcm_wait(pcm.get(), 200), 0);
    }
    // The handle is in blocking mode, so the write takes all 480 frames even if the wait ended
    // with less room. The index is doubled because the samples of two channels are interleaved.
    ASSERT_EQ(480, snd_pcm_writei(pcm.get(), &audio[frame * 2], 480));
  }
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  EXPECT_EQ(audio, SimCard::ReadPlayedSamples("sim2"));
}

// The backend's capture pass: avail, wait when less than a chunk is there,
// else read one chunk.
TEST_F(SimXrunTest, BackendStyleCaptureLoopReadsAnUnbrokenPattern) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim2", SND_PCM_STREAM_CAPTURE, 2, 48000));
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  std::vector<int16_t> captured, chunk(480 * 2);
  const double start = NowSeconds();
  while (captured.size() < 48000 * 2 && NowSeconds() - start < 5) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    ASSERT_GE(avail, 0);
    if (avail < 480) {
      ASSERT_GE(snd_pcm_wait(pcm.get(), 200), 0);
      // A wake or a timeout does not prove that a full chunk is there, so the count is asked for
      // again before reading.
      continue;
    }
    ASSERT_EQ(480, snd_pcm_readi(pcm.get(), chunk.data(), 480));
    captured.insert(captured.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(simcard::PatternFrames(0, 48000, 2), captured);
}

TEST_F(SimXrunTest, DropDiscardsWhatIsQueued) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim3", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  const std::vector<int16_t> audio = simcard::PatternFrames(0, buffer, 2);
  const double write_start = NowSeconds();
  ASSERT_EQ(0, pcm.WriteAll(audio, buffer));  // fills the buffer, which starts the card
  const double write_end = NowSeconds();
  usleep(50000);
  const double drop_start = NowSeconds();
  ASSERT_EQ(0, snd_pcm_drop(pcm.get()));
  const double drop_end = NowSeconds();
  const std::vector<int16_t> played = SimCard::ReadPlayedSamples("sim3");
  const double frames = static_cast<double>(played.size() / 2);
  // The card started between write_start and write_end and stopped between drop_start and
  // drop_end, which bounds the frames played. With writes at 0 to 2 ms and the drop at 52 to 53
  // ms, that is at least 2399 and at most 2545, including one frame of rounding either way.
  EXPECT_GE(frames, (drop_start - write_end) * 48000 - 1) << "what played until the drop";
  EXPECT_LE(frames, (drop_end - write_start) * 48000 + 1) << "and nothing after it";
  EXPECT_TRUE(std::equal(played.begin(), played.end(), audio.begin()));
}

TEST_F(SimXrunTest, NonblockingWritesAndDrainDoNotWait) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.Open("sim3", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK));
  ASSERT_EQ(0, pcm.Configure(1, 8000));
  const auto [buffer, period] = pcm.Geometry();
  const std::vector<int16_t> audio = simcard::PatternFrames(0, buffer + period, 1);
  // The card starts with the first write: the drain ends a buffer's time
  // after it, however slow the calls in between.
  const double start = NowSeconds();
  // One period more than fits is offered, and the nonblocking write takes just the part that fits.
  EXPECT_EQ(static_cast<snd_pcm_sframes_t>(buffer), snd_pcm_writei(pcm.get(), audio.data(), buffer + period));
  EXPECT_EQ(-EAGAIN, snd_pcm_writei(pcm.get(), audio.data(), period));
  // On a nonblocking handle -EAGAIN means the drain has begun but is not finished, so the loop
  // below waits and asks again until it returns 0.
  EXPECT_EQ(-EAGAIN, snd_pcm_drain(pcm.get()));
  EXPECT_EQ(SND_PCM_STATE_DRAINING, snd_pcm_state(pcm.get()));
  int result = -EAGAIN;
  while (result == -EAGAIN && NowSeconds() - start < 2) {
    ASSERT_GE(snd_pcm_wait(pcm.get(), 1000), 0);
    result = snd_pcm_drain(pcm.get());
  }
  EXPECT_EQ(0, result);
  EXPECT_TRUE(LastedAbout(static_cast<double>(buffer) / 8000, NowSeconds() - start));
  EXPECT_EQ(SND_PCM_STATE_SETUP, snd_pcm_state(pcm.get()));
  // The extra period was never accepted, so the expected samples end at `buffer`.
  EXPECT_EQ(std::vector<int16_t>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(buffer)),
            SimCard::ReadPlayedSamples("sim3"));
}

}  // namespace
