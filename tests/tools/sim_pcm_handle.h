// An open PCM of the simulated card for the card's own tests, closed on
// scope exit, with the blocking transfers the tests repeat.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "support/simcard.h"

inline double NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Emulated targets run real-time checks with wider limits.
inline double TimingTolerance() { return getenv("OSTREL_SLOW_TARGET") ? 0.25 : 0.05; }

// A blocking call on the card may return late on a loaded machine, but
// never early.
inline ::testing::AssertionResult LastedAbout(double expected, double elapsed, double late = 0.03) {
  const double slack = getenv("OSTREL_SLOW_TARGET") ? 5 : 1;
  if (elapsed >= expected - 0.002 && elapsed <= expected + late * slack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "took " << elapsed << " s, expected " << expected << " s";
}

// Frames the card has moved (as avail counts them), and the interval of
// monotonic time in which that count was taken.
struct ClockReading {
  snd_pcm_sframes_t frames;
  double earliest;
  double latest;
};

inline ClockReading ReadCardClock(snd_pcm_t *pcm) {
  ClockReading reading{};
  reading.earliest = NowSeconds();
  reading.frames = snd_pcm_avail_update(pcm);
  reading.latest = NowSeconds();
  return reading;
}

class SimPcmHandle {
 public:
  SimPcmHandle() = default;
  ~SimPcmHandle() { Close(); }
  SimPcmHandle(const SimPcmHandle &) = delete;
  SimPcmHandle &operator=(const SimPcmHandle &) = delete;

  int Open(const std::string &device, snd_pcm_stream_t stream, int mode = 0) {
    Close();
    stream_ = stream;
    return snd_pcm_open(&pcm_, device.c_str(), stream, mode);
  }

  // The fixed configuration the device backend asks every card for.
  int Configure(unsigned channels, unsigned rate, unsigned latency_us = 150000) {
    channels_ = channels;
    return snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 0,
                              latency_us);
  }

  int OpenConfigured(const std::string &device, snd_pcm_stream_t stream, unsigned channels, unsigned rate) {
    const int err = Open(device, stream);
    return err < 0 ? err : Configure(channels, rate);
  }

  // Writes every frame with blocking writei; returns the first error.
  int WriteAll(const std::vector<int16_t> &samples, snd_pcm_uframes_t chunk_frames) {
    const size_t frames = samples.size() / channels_;
    for (size_t done = 0; done < frames;) {
      const snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(chunk_frames, frames - done);
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, &samples[done * channels_], want);
      if (n < 0) return static_cast<int>(n);
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  // Reads `frames` frames with blocking readi, or stops at the first error.
  int ReadFrames(size_t frames, snd_pcm_uframes_t chunk_frames, std::vector<int16_t> *out) {
    out->assign(frames * channels_, 0);
    for (size_t done = 0; done < frames;) {
      const snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(chunk_frames, frames - done);
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, &(*out)[done * channels_], want);
      if (n < 0) {
        out->resize(done * channels_);
        return static_cast<int>(n);
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  // Buffer and period size in frames, as the configuration chose them.
  std::pair<snd_pcm_uframes_t, snd_pcm_uframes_t> Geometry() const {
    snd_pcm_uframes_t buffer = 0, period = 0;
    EXPECT_EQ(0, snd_pcm_get_params(pcm_, &buffer, &period));
    return {buffer, period};
  }

  void Close() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  snd_pcm_t *get() const { return pcm_; }

 private:
  snd_pcm_t *pcm_ = nullptr;
  snd_pcm_stream_t stream_ = SND_PCM_STREAM_PLAYBACK;
  unsigned channels_ = 1;
};
