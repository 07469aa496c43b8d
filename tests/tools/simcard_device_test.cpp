// The simulated card driven through libasound as the device backend drives
// it: configuration, real-time blocking transfers, polling, XRUNs.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

class SimCardTest : public ::testing::Test {
 protected:
  // Runs once for each suite. The parameterized fixtures derived below inherit it, so one run of
  // the program can call Setup with this name more than once.
  static void SetUpTestSuite() { SimCard::Setup("simcard"); }
};

// One open to try: the PCM name as snd_pcm_open gets it, with card parameters after the colon if
// there are some, and the direction.
struct DeviceCase {
  const char *device;
  snd_pcm_stream_t stream;
};

// GoogleTest finds this by the type of its argument; without it a failing case would be listed as
// raw bytes.
void PrintTo(const DeviceCase &c, std::ostream *out) {
  *out << c.device << (c.stream == SND_PCM_STREAM_PLAYBACK ? " playback" : " capture");
}

class SimDeviceOpen : public SimCardTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SimDeviceOpen, OpensAndConfiguresLikeTheBackend) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured(GetParam().device, GetParam().stream, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  // 150 ms at 48000 Hz is 7200 frames, and the tolerance of 480 frames is 10 ms, so 6720 to 7680
  // pass.
  EXPECT_NEAR(7200.0, static_cast<double>(buffer), 480.0);  // 150 ms
  // The division drops the remainder, so two whole periods have to fit: a buffer of 7200 with a
  // period of 4000 gives 1 and fails.
  EXPECT_GE(buffer / period, 2u);
  EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(pcm.get()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryDevice, SimDeviceOpen,
    ::testing::Values(DeviceCase{"sim", SND_PCM_STREAM_PLAYBACK}, DeviceCase{"sim", SND_PCM_STREAM_CAPTURE},
                      DeviceCase{"sim0", SND_PCM_STREAM_PLAYBACK}, DeviceCase{"sim0", SND_PCM_STREAM_CAPTURE},
                      DeviceCase{"sim1", SND_PCM_STREAM_PLAYBACK}, DeviceCase{"sim1", SND_PCM_STREAM_CAPTURE},
                      DeviceCase{"sim2", SND_PCM_STREAM_PLAYBACK}, DeviceCase{"sim2", SND_PCM_STREAM_CAPTURE},
                      DeviceCase{"sim3", SND_PCM_STREAM_PLAYBACK}, DeviceCase{"sim3", SND_PCM_STREAM_CAPTURE},
                      DeviceCase{"sim:NAME=other", SND_PCM_STREAM_PLAYBACK}));

TEST_F(SimCardTest, OwnConfigurationDefinesNullAndOnlyTheCardsItNames) {
  SimPcmHandle pcm;
  EXPECT_EQ(0, pcm.Open("null", SND_PCM_STREAM_PLAYBACK)) << "the card configuration defines the null device";
  EXPECT_LT(pcm.Open("sim9", SND_PCM_STREAM_PLAYBACK), 0);
}

// The count includes ".", ".." and the descriptor opendir itself holds, so a process with three
// files open gets 6. Only the difference between two calls means something. It is 0 if the
// directory does not open.
int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir && readdir(dir)) ++count;
  if (dir) closedir(dir);
  return count;
}

TEST_F(SimCardTest, ClosingReleasesEveryDescriptor) {
  // An ASSERT in here leaves only the lambda. Both handles are destroyed when it returns, so
  // nothing they own should be open when the descriptors are counted.
  const auto use_both_directions = [] {
    SimPcmHandle playback, capture;
    ASSERT_EQ(0, playback.OpenConfigured("sim:NAME=fds,TIMELINE=1", SND_PCM_STREAM_PLAYBACK, 2, 48000));
    // The source is the play file of the handle above, so playback has to be opened first: a
    // SOURCE that does not exist fails the open.
    ASSERT_EQ(0, capture.OpenConfigured("sim:SOURCE=fds.play.raw", SND_PCM_STREAM_CAPTURE, 2, 48000));
    ASSERT_EQ(0, playback.WriteAll(simcard::PatternFrames(0, 480, 2), 480));
    std::vector<int16_t> captured;
    ASSERT_EQ(0, capture.ReadFrames(480, 480, &captured));
  };
  use_both_directions();  // libasound keeps its configuration from the first open on
  const int before = OpenDescriptors();
  // Five rounds make a leak of one descriptor per round a difference of 5.
  for (int i = 0; i < 5; ++i) use_both_directions();
  EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(SimCardTest, AcceptsEveryRateAndChannelCountInRange) {
  for (unsigned rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u}) {
    for (unsigned channels : {1u, 2u}) {
      for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        // A new handle per combination, 8 rates x 2 channel counts x 2 directions = 32 opens, so
        // no configuration is left over from the one before.
        SimPcmHandle pcm;
        EXPECT_EQ(0, pcm.OpenConfigured("sim0", stream, channels, rate)) << rate << " Hz, " << channels << " ch";
      }
    }
  }
}

TEST_F(SimCardTest, RefusesWhatTheCardDoesNotOffer) {
  struct Case {
    snd_pcm_format_t format;
    unsigned channels;
    unsigned rate;
  };
  // Each case breaks one limit and keeps to the others: two wrong formats, one channel too many, a
  // rate above the range and one below it.
  for (const Case &c : {Case{SND_PCM_FORMAT_U8, 2, 48000}, Case{SND_PCM_FORMAT_S32_LE, 2, 48000},
                        Case{SND_PCM_FORMAT_S16_LE, 3, 48000}, Case{SND_PCM_FORMAT_S16_LE, 2, 96000},
                        Case{SND_PCM_FORMAT_S16_LE, 1, 4000}}) {
    SimPcmHandle pcm;
    // The open has to succeed, or the failure below would say nothing about the parameters.
    ASSERT_EQ(0, pcm.Open("sim0", SND_PCM_STREAM_PLAYBACK));
    // The 0 forbids resampling in libasound, which could otherwise hide that the card lacks the
    // rate. 150000 is the latency in microseconds.
    EXPECT_LT(snd_pcm_set_params(pcm.get(), c.format, SND_PCM_ACCESS_RW_INTERLEAVED, c.channels, c.rate, 0, 150000),
              0)
        << "format " << c.format << ", " << c.channels << " ch, " << c.rate << " Hz";
  }
}

struct PlaybackCase {
  const char *device;
  const char *name;  // of the play file
  unsigned channels;
  unsigned rate;
  // Length of the audio at the nominal rate. The time it takes on the test's clock differs once
  // ppm is not 0.
  double card_seconds;
  // Has to repeat the PPM in the device string, or be 0 where that has none: the expected time
  // comes from this field alone.
  double ppm;
};

void PrintTo(const PlaybackCase &c, std::ostream *out) {
  *out << c.device << ", " << c.channels << " ch, " << c.rate << " Hz";
}

class SimPlayback : public SimCardTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(SimPlayback, RunsOnTheCardClockAndRecordsEveryFrame) {
  const PlaybackCase &c = GetParam();
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured(c.device, SND_PCM_STREAM_PLAYBACK, c.channels, c.rate));
  const std::vector<int16_t> audio =
      simcard::PatternFrames(0, static_cast<size_t>(c.card_seconds * c.rate), c.channels);
  // Taken before the first write, because the card starts somewhere inside WriteAll; the drain
  // then returns once the last frame is played.
  const double start = NowSeconds();
  ASSERT_EQ(0, pcm.WriteAll(audio, c.rate / 100));
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  // A fast card needs less time: 0.5 s at 100000 ppm takes 0.5 / 1.1 = 0.455 s, and at -100000 ppm
  // 0.5 / 0.9 = 0.556 s.
  const double seconds = c.card_seconds / (1 + c.ppm * 1e-6);
  EXPECT_NEAR(seconds, NowSeconds() - start, seconds * TimingTolerance());
  // Comparing whole vectors checks the length too, so a frame missing at the end or silence added
  // after it fails.
  EXPECT_EQ(audio, SimCard::ReadPlayedSamples(c.name));
}

INSTANTIATE_TEST_SUITE_P(Clocks, SimPlayback,
                         ::testing::Values(PlaybackCase{"sim0", "sim0", 2, 48000, 1.0, 0},
                                           PlaybackCase{"sim:NAME=slow,PPM=-100000", "slow", 1, 16000, 0.5, -100000},
                                           PlaybackCase{"sim1:PPM=100000", "sim1", 2, 22050, 0.5, 100000}));

TEST_F(SimCardTest, CaptureRunsInRealTimeAndDeliversThePattern) {
  for (unsigned channels : {1u, 2u}) {
    // Each pass opens the device anew and expects the pattern from frame 0 again.
    SimPcmHandle pcm;
    ASSERT_EQ(0, pcm.OpenConfigured("sim1", SND_PCM_STREAM_CAPTURE, channels, 16000));
    std::vector<int16_t> captured;
    const double start = NowSeconds();
    // 8000 frames at 16000 Hz are 0.5 s, read in chunks of 10 ms.
    ASSERT_EQ(0, pcm.ReadFrames(8000, 160, &captured));
    EXPECT_NEAR(0.5, NowSeconds() - start, TimingTolerance());
    EXPECT_EQ(simcard::PatternFrames(0, 8000, channels), captured) << channels << " ch";
  }
}

TEST_F(SimCardTest, DrainPlaysWhatIsQueuedEvenBeforeTheStart) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim2", SND_PCM_STREAM_PLAYBACK, 1, 8000));
  const std::vector<int16_t> audio = simcard::PatternFrames(0, 400, 1);  // 50 ms, below the start threshold
  ASSERT_EQ(0, pcm.WriteAll(audio, 400));
  // Shows that the write did not start the card, so the 50 ms measured below belong to the drain
  // alone.
  ASSERT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(pcm.get()));
  const double start = NowSeconds();
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  EXPECT_TRUE(LastedAbout(0.05, NowSeconds() - start));
  EXPECT_EQ(audio, SimCard::ReadPlayedSamples("sim2"));

  // A finished drain leaves the handle in the SETUP state, so it has to be prepared before it can
  // be drained again.
  ASSERT_EQ(0, snd_pcm_prepare(pcm.get()));
  const double empty_start = NowSeconds();
  EXPECT_EQ(0, snd_pcm_drain(pcm.get())) << "nothing queued";
  EXPECT_TRUE(LastedAbout(0, NowSeconds() - empty_start));
}

TEST_F(SimCardTest, WaitAndPollWakeWhenAPeriodIsReady) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim0", SND_PCM_STREAM_CAPTURE, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  const double period_s = static_cast<double>(period) / 48000;
  double start = NowSeconds();  // the period counts from the card's start
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  EXPECT_EQ(1, snd_pcm_wait(pcm.get(), 1000));
  EXPECT_TRUE(LastedAbout(period_s, NowSeconds() - start));
  EXPECT_GE(snd_pcm_avail_update(pcm.get()), static_cast<snd_pcm_sframes_t>(period));

  std::vector<int16_t> chunk(period * 2);
  // Takes out the period that is ready, so that the poll below has to wait for the next one.
  ASSERT_EQ(static_cast<snd_pcm_sframes_t>(period), snd_pcm_readi(pcm.get(), chunk.data(), period));
  pollfd fds[4];
  const int count = snd_pcm_poll_descriptors(pcm.get(), fds, 4);
  ASSERT_GE(count, 1);
  unsigned short revents = 0;
  start = NowSeconds();
  // A descriptor can wake without an event for the stream. libasound then translates it to revents
  // 0 and the poll is repeated, for one second at most.
  do {
    ASSERT_GT(poll(fds, static_cast<nfds_t>(count), 1000), 0);
    ASSERT_EQ(0, snd_pcm_poll_descriptors_revents(pcm.get(), fds, static_cast<unsigned>(count), &revents));
  } while (revents == 0 && NowSeconds() - start < 1.0);
  // Compared as a whole, so an error bit next to POLLIN fails as well.
  EXPECT_EQ(POLLIN, revents);
  // Only an upper bound: part of this period may have been captured before start was taken again.
  EXPECT_LT(NowSeconds() - start, period_s + 0.03);
}

TEST_F(SimCardTest, PlaybackWaitBlocksWhileTheBufferIsFull) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim0", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  // A timeout of 0 asks without waiting.
  EXPECT_EQ(1, snd_pcm_wait(pcm.get(), 0)) << "an empty buffer has room";
  const double start = NowSeconds();  // the period counts from the card's start
  ASSERT_EQ(0, pcm.WriteAll(simcard::PatternFrames(0, buffer, 2), buffer));
  ASSERT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm.get())) << "a full buffer starts the card";
  // There is room again once the card has played one period, which is what the next line times.
  EXPECT_EQ(1, snd_pcm_wait(pcm.get(), 1000));
  EXPECT_TRUE(LastedAbout(static_cast<double>(period) / 48000, NowSeconds() - start));
}

}  // namespace
