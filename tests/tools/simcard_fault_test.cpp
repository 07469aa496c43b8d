// Faults and options chosen by device parameters, and the files the card
// reads and writes besides the played audio.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

class SimFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-fault"); }

  // The handle is closed on return, so each call is a complete open and close, and what the card
  // remembers between calls lies outside the handle.
  static int OpenOnce(const std::string &device, snd_pcm_stream_t stream) {
    SimPcmHandle pcm;
    return pcm.Open(device, stream);
  }
};

TEST_F(SimFaultTest, FirstOpensFailPerNameAndDirection) {
  // Each direction gives -EBUSY, -EBUSY, then 0 from there on. The checks depend on their order,
  // since each open moves the count for this name and direction.
  const std::string device = "sim:NAME=flaky,FAIL_OPENS=2";
  EXPECT_EQ(-EBUSY, OpenOnce(device, SND_PCM_STREAM_PLAYBACK));
  EXPECT_EQ(-EBUSY, OpenOnce(device, SND_PCM_STREAM_PLAYBACK));
  EXPECT_EQ(0, OpenOnce(device, SND_PCM_STREAM_PLAYBACK));
  EXPECT_EQ(0, OpenOnce(device, SND_PCM_STREAM_PLAYBACK)) << "the count goes on, it does not restart";
  EXPECT_EQ(-EBUSY, OpenOnce(device, SND_PCM_STREAM_CAPTURE)) << "capture counts on its own";
  EXPECT_EQ(-EBUSY, OpenOnce(device, SND_PCM_STREAM_CAPTURE));
  EXPECT_EQ(0, OpenOnce(device, SND_PCM_STREAM_CAPTURE));
  EXPECT_EQ(0, OpenOnce("sim:NAME=steady", SND_PCM_STREAM_PLAYBACK));
  EXPECT_EQ(-EBUSY, OpenOnce("sim0:FAIL_OPENS=1", SND_PCM_STREAM_PLAYBACK)) << "named cards take parameters too";
}

TEST_F(SimFaultTest, OpenFailuresAreCountedExactlyAcrossThreads) {
  constexpr int kThreads = 16;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&failed] {
      // No other test uses this name, so the count starts at zero. If two threads could take the
      // same number, more than five of the sixteen opens would fail.
      if (OpenOnce("sim:NAME=contended,FAIL_OPENS=5", SND_PCM_STREAM_CAPTURE) == -EBUSY) ++failed;
    });
  }
  // All threads have to be done before the total is read.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(5, failed.load());
}

TEST_F(SimFaultTest, EveryOpenFailsWhenAskedTo) {
  for (int i = 0; i < 3; ++i) {
    // The error differs from the -EBUSY of FAIL_OPENS, and it does not wear off with repeated
    // tries.
    EXPECT_EQ(-ENODEV, OpenOnce("sim:FAIL_ALWAYS=1", SND_PCM_STREAM_PLAYBACK));
    EXPECT_EQ(-ENODEV, OpenOnce("sim:FAIL_ALWAYS=1", SND_PCM_STREAM_CAPTURE));
  }
}

TEST_F(SimFaultTest, BadParametersFailTheOpen) {
  // The FAULT entries break its form one way each: an unknown kind, a negative start, an empty
  // length, no "@", a rate step out of range, without an amount or with a length, a trailing "/",
  // and a list of five.
  for (const char *device : {"sim:PPM=2000000", "sim:TIMELINE=2", "sim:NAME=a/b", "sim:XRUN_AFTER=-1",
                             "sim:SOURCE=missing.raw", "sim:BOGUS=1", "sim:FAULT=melt@5", "sim:FAULT=stall@-1+5",
                             "sim:FAULT=eio@5+", "sim:FAULT=stall5", "sim:FAULT=ppm900000@5", "sim:FAULT=ppm@5",
                             "sim:FAULT=ppm5@5+3", "sim:FAULT=eio@5/", "sim:FAULT=eio@1/eio@2/eio@3/eio@4/eio@5"}) {
    // Any negative result will do, and the loop goes on after a failure so that each bad string is
    // reported.
    EXPECT_LT(OpenOnce(device, SND_PCM_STREAM_CAPTURE), 0) << device;
  }
}

TEST_F(SimFaultTest, RefusedRateIsNotOffered) {
  for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
    SimPcmHandle refused, offered;
    EXPECT_EQ(-EINVAL, refused.OpenConfigured("sim:REFUSE_RATE=44100", stream, 2, 44100));
    // The same device takes another rate, so it is the rate that was refused and not the
    // parameter.
    EXPECT_EQ(0, offered.OpenConfigured("sim:REFUSE_RATE=44100", stream, 2, 48000));
  }
}

// An XRUN N periods after the first start, however well the application
// keeps up, and only one.
TEST_F(SimFaultTest, ForcedXrunHitsAfterTheGivenPeriods) {
  for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
    SimPcmHandle pcm;
    ASSERT_EQ(0, pcm.OpenConfigured("sim:NAME=forced,XRUN_AFTER=6", stream, 2, 48000));
    const auto [buffer, period] = pcm.Geometry();
    // The same chunk is sent each time; for playback only the number of frames played is checked
    // below, not their content.
    std::vector<int16_t> chunk = simcard::PatternFrames(0, period, 2);
    size_t moved = 0;
    snd_pcm_sframes_t n = 0;
    const double start = NowSeconds();
    // The limit ends the loop if no XRUN comes; n is then not negative and the -EPIPE check fails
    // instead of the test hanging.
    while (NowSeconds() - start < 3) {
      n = stream == SND_PCM_STREAM_PLAYBACK ? snd_pcm_writei(pcm.get(), chunk.data(), period)
                                            : snd_pcm_readi(pcm.get(), chunk.data(), period);
      if (n < 0) break;
      moved += static_cast<size_t>(n);
    }
    EXPECT_EQ(-EPIPE, n) << "stream " << stream;
    if (stream == SND_PCM_STREAM_CAPTURE) {
      // Reads wake per avail_min, so the frames since the last wake-up are read or not.
      EXPECT_LE(moved, 6 * period);
      // More than five periods and at most six, because the sixth may be cut off before a read has
      // fetched it.
      EXPECT_GT(moved, 5 * period);
      // With a period of 1200 frames, for example, this is 6 x 1200 / 48000 = 0.15 s.
      EXPECT_TRUE(LastedAbout(6.0 * period / 48000, NowSeconds() - start));
    } else {
      // The writes also count frames still in the buffer at the XRUN, so the play file is measured
      // instead of moved. Halving turns stereo samples into frames.
      EXPECT_EQ(6 * period, SimCard::ReadPlayedSamples("forced").size() / 2);
    }
    // For -EPIPE libasound prepares the stream again, without which the next transfer would fail
    // too.
    ASSERT_EQ(0, snd_pcm_recover(pcm.get(), -EPIPE, 1));
    std::vector<int16_t> more;
    if (stream == SND_PCM_STREAM_CAPTURE) {
      // Twelve periods are twice the distance to the first XRUN, so one that came back at the same
      // interval would show.
      EXPECT_EQ(0, pcm.ReadFrames(12 * period, period, &more)) << "one forced XRUN only";
    } else {
      EXPECT_EQ(0, pcm.WriteAll(simcard::PatternFrames(0, 12 * period, 2), period)) << "one forced XRUN only";
    }
  }
}

// The card clock's drift shows in how many frames it moves per second.
TEST_F(SimFaultTest, ClockRunsFastOrSlowByThePpmGiven) {
  for (long ppm : {-20000L, 0L, 20000L}) {
    SimPcmHandle pcm;
    ASSERT_EQ(0, pcm.Open("sim:PPM=" + std::to_string(ppm), SND_PCM_STREAM_CAPTURE));
    // One second of buffer holds what comes in during the sleep without a read: about 19600 frames
    // at 20000 ppm, against 48000.
    ASSERT_EQ(0, pcm.Configure(2, 48000, 1000000));
    ASSERT_EQ(0, snd_pcm_start(pcm.get()));
    const ClockReading first = ReadCardClock(pcm.get());
    usleep(400000);
    const ClockReading second = ReadCardClock(pcm.get());
    ASSERT_GE(first.frames, 0);
    ASSERT_GT(second.frames, first.frames);
    // Bounds that hold however the test thread was delayed; one frame for rounding.
    const double frames = static_cast<double>(second.frames - first.frames);
    // The longest time that can lie between the readings gives the lowest rate, the shortest the
    // highest. With 19200 frames in 0.399 to 0.401 s the bounds are about 47878 and 48123 Hz, and
    // 48000 lies between them.
    const double slowest = (frames - 1) / (second.latest - first.earliest);
    const double fastest = (frames + 1) / (second.earliest - first.latest);
    const double expected = 48000.0 * (1 + ppm * 1e-6);
    EXPECT_GE(expected, slowest) << ppm << " ppm";
    EXPECT_LE(expected, fastest) << ppm << " ppm";
  }
}

TEST_F(SimFaultTest, TimelineHasOnePeriodPerLineOnTheCardClock) {
  SimPcmHandle pcm;
  ASSERT_EQ(0, pcm.OpenConfigured("sim:NAME=timed,TIMELINE=1", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  const auto [buffer, period] = pcm.Geometry();
  const double start = NowSeconds();
  // Ten and a half periods make 11 lines: the half period at the end starts at frame 10 x period
  // and gets a line of its own.
  ASSERT_EQ(0, pcm.WriteAll(simcard::PatternFrames(0, 10 * period + period / 2, 2), 480));
  ASSERT_EQ(0, snd_pcm_drain(pcm.get()));
  const double end = NowSeconds();

  const std::vector<simcard::TimelineEntry> timeline = SimCard::ReadTimeline("timed");
  ASSERT_EQ(11u, timeline.size());
  const double period_ns = 1e9 * static_cast<double>(period) / 48000;
  for (size_t i = 0; i < timeline.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(i * period), timeline[i].frame);
    // Each line is compared with the first and not with its neighbour, so rounding errors cannot
    // add up unseen.
    EXPECT_NEAR(static_cast<double>(timeline[0].ns) + static_cast<double>(i) * period_ns,
                static_cast<double>(timeline[i].ns), 1.0);
  }
  // The card's timestamps have to lie between the two readings of the test's clock, which ties
  // both to one time base.
  EXPECT_GE(static_cast<double>(timeline.front().ns), start * 1e9);
  EXPECT_LE(static_cast<double>(timeline.back().ns), end * 1e9);
}

TEST_F(SimFaultTest, CaptureLoopsARawFile) {
  const std::vector<int16_t> source = simcard::PatternFrames(5000, 300, 2);
  // Both files have to exist before the device is opened.
  SimCard::WriteCaptureSource("sim2", source);
  SimCard::WriteFile(SimCard::Dir() + "/custom.raw", simcard::PatternFrames(9000, 70, 1));
  struct Case {
    std::string device;
    unsigned channels;
    std::vector<int16_t> loop;
  };
  // A bare SOURCE name is looked up in the card's directory, a full path is taken as given.
  for (const Case &c : {Case{"sim2", 2, source}, Case{"sim:SOURCE=custom.raw", 1, simcard::PatternFrames(9000, 70, 1)},
                        Case{"sim:SOURCE=" + SimCard::Dir() + "/custom.raw", 1, simcard::PatternFrames(9000, 70, 1)}}) {
    SimPcmHandle pcm;
    ASSERT_EQ(0, pcm.OpenConfigured(c.device, SND_PCM_STREAM_CAPTURE, c.channels, 8000)) << c.device;
    std::vector<int16_t> captured;
    const size_t loop_frames = c.loop.size() / c.channels;
    // Two and a half loops, 750 frames for the 300-frame file and 175 for the 70-frame one, so the
    // wrap is crossed twice and the end falls inside a loop.
    ASSERT_EQ(0, pcm.ReadFrames(loop_frames * 5 / 2, 80, &captured));
    for (size_t i = 0; i < captured.size(); ++i) {
      // The index counts samples, and the loop holds whole frames, so left and right stay in place
      // across the wrap.
      ASSERT_EQ(c.loop[i % c.loop.size()], captured[i]) << c.device << " sample " << i;
    }
  }
}

}  // namespace
