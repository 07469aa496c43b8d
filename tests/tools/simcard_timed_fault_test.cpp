// Faults that hit a device at given times (FAULT=...): what each call returns
// during the fault and after it, and which frames the fault costs. Every
// handle here is non-blocking or waits with a bound.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
// Every window below starts 200 ms after the first open of its NAME and
// lasts 300 ms; the test looks before, inside and after it.
constexpr double kFaultAt = 0.2;
constexpr double kFaultEnd = 0.5;
constexpr double kBefore = 0.1;
constexpr double kInside = 0.35;
constexpr double kAfter = 0.6;
constexpr double kDone = 0.8;
constexpr int kAny = 1000;  // a result the case does not check

void SleepUntil(double at) {
  while (NowSeconds() < at) usleep(2000);
}

// One second of buffer in 10 ms periods: no window below fills it, and a
// wait wakes per period.
int ConfigureForFaults(SimPcmHandle *pcm) {
  snd_pcm_t *handle = pcm->get();
  snd_pcm_hw_params_t *hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = kRate / 100;
  snd_pcm_uframes_t buffer = kRate;
  int err = snd_pcm_hw_params_any(handle, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(handle, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(handle, hw, kChannels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(handle, hw, kRate, 0);
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(handle, hw, &period, nullptr);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(handle, hw, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(handle, hw);
  return err;
}

// A capture handle read without blocking: every frame it delivers, and when
// it was last read empty.
class FaultedCapture {
 public:
  int Open(const std::string &device) {
    int err = pcm_.Open(device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err >= 0) err = ConfigureForFaults(&pcm_);
    if (err >= 0) err = snd_pcm_start(pcm_.get());
    return err;
  }

  // Reads what is there; -EAGAIN once it is all read, or the first error.
  int ReadAvailable() {
    std::vector<int16_t> chunk(480 * kChannels);
    for (;;) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), chunk.data(), 480);
      if (n == -EAGAIN) emptied_at_ = NowSeconds();
      if (n < 0) return static_cast<int>(n);
      frames_.insert(frames_.end(), chunk.begin(), chunk.begin() + n * kChannels);
    }
  }

  snd_pcm_t *get() const { return pcm_.get(); }
  double emptied_at() const { return emptied_at_; }
  const std::vector<int16_t> &frames() const { return frames_; }

 private:
  SimPcmHandle pcm_;
  std::vector<int16_t> frames_;
  double emptied_at_ = 0;
};

snd_pcm_state_t StateNow(snd_pcm_t *pcm) {
  snd_pcm_avail_update(pcm);  // reaches the card, which sets the state
  return snd_pcm_state(pcm);
}

int DelayResult(snd_pcm_t *pcm) {
  snd_pcm_sframes_t delay = 0;
  return snd_pcm_delay(pcm, &delay);
}

// What brings a capture back once the window is over.
enum class Recovery { kNone, kResume, kPrepare, kReopen, kGone };

struct FaultCase {
  const char *label;
  const char *fault;
  snd_pcm_state_t state;   // inside the window
  int read;                // a read once what was there is read
  int wait;                // snd_pcm_wait(pcm, 50): 0 timed out, 1 ready
  int delay;               // snd_pcm_delay
  int open;                // another open of the device
  int set_params;          // snd_pcm_set_params on that one
  Recovery recovery;
  double lost_min;         // pattern frames lost, in s at the rate, as bounds;
  double lost_max;         // negative: measured from the test's own timestamps
};

// Names the case by its fault in test listings.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.fault; }

class SimTimedFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-timed-fault"); }
};

void ExpectResult(int expected, int actual, const char *what) {
  if (expected != kAny) {
    EXPECT_EQ(expected, actual) << what;
  }
}

TEST_P(SimTimedFaultTest, CallsReturnWhatTheFaultMakesThemAndTheRecoveryLosesOnlyItsFrames) {
  const FaultCase &c = GetParam();
  const std::string device = std::string("sim:") + c.label + ",FAULT=" + c.fault;
  const double t0 = NowSeconds();
  FaultedCapture capture;
  ASSERT_EQ(0, capture.Open(device));
  const double opened = NowSeconds();

  SleepUntil(t0 + kBefore);
  EXPECT_EQ(-EAGAIN, capture.ReadAvailable()) << "before the fault";
  const double last_good_read = capture.emptied_at();

  SleepUntil(t0 + kInside);
  EXPECT_EQ(c.state, StateNow(capture.get()));
  EXPECT_EQ(c.read, capture.ReadAvailable());
  ExpectResult(c.wait, snd_pcm_wait(capture.get(), 50), "wait");
  ExpectResult(c.delay, DelayResult(capture.get()), "delay");
  EXPECT_EQ(c.state, snd_pcm_state(capture.get()));
  {
    SimPcmHandle other;
    EXPECT_EQ(c.open, other.Open(device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK));
    if (c.open == 0) {
      EXPECT_EQ(c.set_params, other.Configure(kChannels, kRate));
    }
  }
  if (c.recovery == Recovery::kResume || c.recovery == Recovery::kPrepare) {
    EXPECT_EQ(0, snd_pcm_resume(capture.get())) << "libasound returns 0 whatever the card says";
    EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(capture.get())) << "not back before the window is over";
    EXPECT_EQ(0, snd_pcm_recover(capture.get(), -ESTRPIPE, 1)) << "returns at once";
    EXPECT_EQ(SND_PCM_STATE_SUSPENDED, snd_pcm_state(capture.get()));
  }

  SleepUntil(t0 + kAfter);
  const double recovering = NowSeconds();
  FaultedCapture reopened;
  switch (c.recovery) {
    case Recovery::kNone:
      break;
    case Recovery::kResume:
      EXPECT_EQ(SND_PCM_STATE_SUSPENDED, StateNow(capture.get())) << "stays suspended until resumed";
      EXPECT_EQ(0, snd_pcm_resume(capture.get()));
      EXPECT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(capture.get()));
      break;
    case Recovery::kPrepare:
      EXPECT_EQ(0, snd_pcm_resume(capture.get()));
      EXPECT_EQ(SND_PCM_STATE_SUSPENDED, StateNow(capture.get())) << "a card that cannot resume";
      EXPECT_EQ(0, snd_pcm_prepare(capture.get()));
      EXPECT_EQ(0, snd_pcm_start(capture.get()));
      break;
    case Recovery::kReopen:
    case Recovery::kGone:
      EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, StateNow(capture.get())) << "a removed handle stays removed";
      EXPECT_EQ(-ENODEV, capture.ReadAvailable());
      EXPECT_EQ(-ENODEV, snd_pcm_prepare(capture.get()));
      EXPECT_EQ(c.recovery == Recovery::kReopen ? 0 : -ENODEV, reopened.Open(device));
      break;
  }
  const double recovered = NowSeconds();

  SleepUntil(t0 + kDone);
  const bool gone = c.recovery == Recovery::kReopen || c.recovery == Recovery::kGone;
  EXPECT_EQ(gone ? -ENODEV : -EAGAIN, capture.ReadAvailable()) << "after the window";
  if (c.recovery == Recovery::kReopen) {
    EXPECT_EQ(-EAGAIN, reopened.ReadAvailable());
    const simcard::PatternReport fresh = simcard::CheckPattern(reopened.frames(), kChannels);
    EXPECT_TRUE(fresh.Clean()) << fresh.Describe();
    EXPECT_GT(fresh.frames, 0u);
  }

  const simcard::PatternReport report = simcard::CheckPattern(capture.frames(), kChannels);
  EXPECT_EQ(0u, report.repeated + report.reordered + report.silent + report.invalid) << report.Describe();
  EXPECT_EQ(0u, report.leading_silence) << report.Describe();
  double lost_min = c.lost_min;
  double lost_max = c.lost_max;
  if (c.recovery == Recovery::kResume) {
    // From the fault's moment to the resume.
    lost_min = recovering - (opened + kFaultAt);
    lost_max = recovered - (t0 + kFaultAt);
  } else if (c.recovery == Recovery::kPrepare) {
    // The prepare drops what was captured since the last read.
    lost_min = recovering - last_good_read;
    lost_max = recovered - (last_good_read - 0.05);
  }
  EXPECT_GE(static_cast<double>(report.lost) + 1, lost_min * kRate) << report.Describe();
  EXPECT_LE(static_cast<double>(report.lost) - 1, lost_max * kRate) << report.Describe();
}

constexpr double kWindow = kFaultEnd - kFaultAt;

INSTANTIATE_TEST_SUITE_P(
    Faults, SimTimedFaultTest,
    ::testing::Values(
        FaultCase{"stall", "stall@200+300", SND_PCM_STATE_RUNNING, -EAGAIN, 0, 0, 0, 0, Recovery::kNone, kWindow,
                  kWindow},
        FaultCase{"vanish", "vanish@200", SND_PCM_STATE_DISCONNECTED, -ENODEV, -ENODEV, -ENODEV, -ENODEV, 0,
                  Recovery::kGone, 0, 0},
        FaultCase{"vanish_back", "vanish@200+300", SND_PCM_STATE_DISCONNECTED, -ENODEV, -ENODEV, -ENODEV, -ENODEV, 0,
                  Recovery::kReopen, 0, 0},
        FaultCase{"suspend", "suspend@200+300", SND_PCM_STATE_SUSPENDED, -ESTRPIPE, -ESTRPIPE, -ESTRPIPE, 0, -ESTRPIPE,
                  Recovery::kResume, 0, 0},
        FaultCase{"cold", "cold@200+300", SND_PCM_STATE_SUSPENDED, -ESTRPIPE, -ESTRPIPE, -ESTRPIPE, 0, -ESTRPIPE,
                  Recovery::kPrepare, 0, 0},
        FaultCase{"eio", "eio@200+300", SND_PCM_STATE_RUNNING, -EIO, 1, 0, 0, 0, Recovery::kNone, 0, 0},
        FaultCase{"ratestep", "ppm+100000@200", SND_PCM_STATE_RUNNING, -EAGAIN, 1, 0, 0, 0, Recovery::kNone, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.label); });

class SimTimedPlaybackTest : public ::testing::TestWithParam<const char *> {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-timed-playback"); }
};

// Playback through a stall, a suspend and a spell of -EIO: the card plays
// every frame it took, in order, and nothing else.
TEST_P(SimTimedPlaybackTest, PlaysEveryFrameItTookThroughTheFault) {
  const std::string name = std::string("play_") + GetParam();
  const std::string device = "sim:" + name + ",FAULT=" + GetParam() + "@200+300";
  const double t0 = NowSeconds();
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.Open(device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK));
  ASSERT_EQ(0, ConfigureForFaults(&pcm));
  size_t taken = 0;
  int failures = 0;
  while (NowSeconds() < t0 + kDone) {
    const std::vector<int16_t> chunk = simcard::PatternFrames(taken, 480, kChannels);
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), chunk.data(), 480);
    if (n > 0) {
      taken += static_cast<size_t>(n);
    } else if (n == -EAGAIN) {
      const int woke = snd_pcm_wait(pcm.get(), 20);
      if (woke < 0) {
        ASSERT_EQ(-ESTRPIPE, woke) << "a suspend that hit while waiting";
      }
    } else if (n == -ESTRPIPE) {
      ++failures;
      ASSERT_EQ(0, snd_pcm_resume(pcm.get()));
      usleep(5000);
    } else {
      ASSERT_EQ(-EIO, n);
      ++failures;
      usleep(5000);
    }
  }
  EXPECT_GT(failures, 0) << "the fault showed";
  ASSERT_EQ(0, snd_pcm_nonblock(pcm.get(), 0));
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  EXPECT_EQ(simcard::PatternFrames(0, taken, kChannels), SimCard::ReadPlayedSamples(name));
}

INSTANTIATE_TEST_SUITE_P(Faults, SimTimedPlaybackTest, ::testing::Values("suspend", "eio"));

class SimTimedClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-timed-clock"); }
};

// A stall stops the clock: avail stands still, a wait times out, and a
// blocking read returns only once the stall is over.
TEST_F(SimTimedClockTest, StallHoldsTheClockAndBlocksABlockingRead) {
  const double t0 = NowSeconds();
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.Open("sim:stalled,FAULT=stall@200+300", SND_PCM_STREAM_CAPTURE));
  ASSERT_EQ(0, ConfigureForFaults(&pcm));
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  SleepUntil(t0 + kInside);
  const snd_pcm_sframes_t stood = snd_pcm_avail_update(pcm.get());
  std::vector<int16_t> all(static_cast<size_t>(stood) * kChannels);
  ASSERT_EQ(stood, snd_pcm_readi(pcm.get(), all.data(), static_cast<snd_pcm_uframes_t>(stood)));
  EXPECT_EQ(0, snd_pcm_wait(pcm.get(), 50)) << "nothing comes in a stall";
  EXPECT_EQ(0, snd_pcm_avail_update(pcm.get()));
  EXPECT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm.get()));
  std::vector<int16_t> chunk(480 * kChannels);
  EXPECT_EQ(480, snd_pcm_readi(pcm.get(), chunk.data(), 480));
  EXPECT_GE(NowSeconds(), t0 + kFaultEnd) << "the read waited for the stall to end";
}

// A drain on a card stalled for good gives up as the kernel does.
TEST_F(SimTimedClockTest, DrainOnACardStalledForGoodFailsWithEio) {
  const double t0 = NowSeconds();
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim:stuck,FAULT=stall@100", SND_PCM_STREAM_PLAYBACK, kChannels, kRate));
  ASSERT_EQ(0, pcm.WriteAll(simcard::PatternFrames(0, kRate / 20, kChannels), 480));
  SleepUntil(t0 + 0.15);
  EXPECT_EQ(-EIO, snd_pcm_drain(pcm.get()));
  EXPECT_EQ(SND_PCM_STATE_SETUP, snd_pcm_state(pcm.get()));
}

// Across a rate step the frame count goes on without a jump, at the new rate.
TEST_F(SimTimedClockTest, RateStepKeepsTheFrameCountContinuous) {
  const double t0 = NowSeconds();
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.Open("sim:stepped,FAULT=ppm+100000@200", SND_PCM_STREAM_CAPTURE));
  const double opened = NowSeconds();
  ASSERT_EQ(0, pcm.Configure(kChannels, kRate, 1000000));
  ASSERT_EQ(0, snd_pcm_start(pcm.get()));
  SleepUntil(t0 + kBefore);
  const ClockReading first = ReadCardClock(pcm.get());
  SleepUntil(t0 + 0.45);
  const ClockReading second = ReadCardClock(pcm.get());
  // Bounds that hold however the test thread was delayed, the step being
  // somewhere between the open's start and end plus 200 ms.
  const double fast = kRate * 1.1;
  const double step_earliest = t0 + kFaultAt;
  const double step_latest = opened + kFaultAt;
  const double fewest = kRate * (step_earliest - first.latest) + fast * (second.earliest - step_latest);
  const double most = kRate * (step_latest - first.earliest) + fast * (second.latest - step_earliest);
  const double frames = static_cast<double>(second.frames - first.frames);
  EXPECT_GE(frames + 2, fewest);
  EXPECT_LE(frames - 2, most);
  std::vector<int16_t> all;
  ASSERT_EQ(0, pcm.ReadFrames(static_cast<size_t>(second.frames), 480, &all));
  const simcard::PatternReport report = simcard::CheckPattern(all, kChannels);
  EXPECT_TRUE(report.Clean()) << report.Describe();
}

}  // namespace
