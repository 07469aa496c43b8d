// Streams on the simulated card for the engine's end-to-end tests: stream
// descriptions, pattern-producing and recording callbacks, and bounded waits
// for a stream to open and to be released.
#pragma once

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/kel_pcm.h"
#include "include/kel_pcm_status.h"
#include "pcm_config.h"
#include "include/kel_thread.h"
#include "support/log_capture.h"
#include "support/sanitized.h"
#include "support/simcard.h"
#include "support/wait_until.h"
#include "support/worker_state.h"

namespace pcmsim {

using std::chrono::milliseconds;

// Under emulation or a sanitizer the card's real-time threads can starve and
// lose or pad audio on the device side. The engine's own faults (a chunk
// repeated, reordered or corrupted, or lost at a boundary it writes itself)
// stay strict either way.
inline bool Relaxed() { return kSanitizedBuild || getenv("OSTREL_SLOW_TARGET") != nullptr; }

// Waits stretch by this much when relaxed.
inline milliseconds Limit(int ms) { return milliseconds(Relaxed() ? ms * 5 : ms); }

// The pattern arrived whole and in order; when relaxed, up to 5 % of its
// span may be missing or silent.
inline void ExpectPattern(const simcard::PatternReport &r, int64_t minSpanFrames) {
  EXPECT_EQ(0u, r.repeated) << r.Describe();
  EXPECT_EQ(0u, r.reordered) << r.Describe();
  EXPECT_EQ(0u, r.invalid) << r.Describe();
  const int64_t span = r.last_index - r.first_index + 1;
  EXPECT_GE(span, minSpanFrames) << r.Describe();
  const size_t allowed = Relaxed() ? static_cast<size_t>(span / 20) : 0;
  EXPECT_LE(r.lost, allowed) << r.Describe();
  EXPECT_LE(r.silent, allowed) << r.Describe();
}

// What the application side of one stream produced or received.
struct Endpoint {
  unsigned channels = 2;
  std::atomic<int> calls{0};
  std::atomic<int> endAfter{-1};   // inputData/outputData return 0 from this call on
  std::atomic<int> stallAtCall{-1};
  std::atomic<int> stallMs{0};
  std::atomic<int> lastLen{0};
  std::atomic<bool> lensAllSame{true};
  std::mutex mutex;
  std::vector<int16_t> samples;  // received (capture) or sent (playback)
  uint64_t nextFrame = 0;        // playback: the pattern frame to send next
  std::vector<int16_t> tone;     // playback: sent instead of the pattern when set
  size_t toneAt = 0;

  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
  }
};

inline Endpoint *EndpointOf(KelPCM *pcm) { return static_cast<Endpoint *>(KelPCMGetPrivateData(pcm)); }

// Returns false when the call is past the end of the data.
inline bool CountCall(Endpoint *e, int32_t len) {
  const int call = e->calls.fetch_add(1);
  const int previous = e->lastLen.exchange(len);
  if (previous != 0 && previous != len) e->lensAllSame = false;
  if (call == e->stallAtCall.load()) std::this_thread::sleep_for(milliseconds(e->stallMs.load()));
  const int end = e->endAfter.load();
  return end < 0 || call < end;
}

// Sends the pattern (every frame names its index) or the endpoint's tone.
inline int32_t SendChunk(KelPCM *pcm, void *buffer, int32_t len) {
  Endpoint *e = EndpointOf(pcm);
  if (e == nullptr || !CountCall(e, len)) return 0;
  int16_t *out = static_cast<int16_t *>(buffer);
  const size_t count = static_cast<size_t>(len) / sizeof(int16_t);
  std::lock_guard<std::mutex> lock(e->mutex);
  if (!e->tone.empty()) {
    for (size_t i = 0; i < count; ++i) out[i] = e->tone[(e->toneAt + i) % e->tone.size()];
    e->toneAt += count;
  } else {
    const std::vector<int16_t> chunk = simcard::PatternFrames(e->nextFrame, count / e->channels, e->channels);
    std::copy(chunk.begin(), chunk.end(), out);
    e->nextFrame += count / e->channels;
  }
  e->samples.insert(e->samples.end(), out, out + count);
  return len;
}

inline int32_t ReceiveChunk(KelPCM *pcm, void *buffer, int32_t len) {
  Endpoint *e = EndpointOf(pcm);
  if (e == nullptr || !CountCall(e, len)) return 0;
  const int16_t *in = static_cast<const int16_t *>(buffer);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->samples.insert(e->samples.end(), in, in + static_cast<size_t>(len) / sizeof(int16_t));
  return len;
}

inline const KelPCMOps kEndpointOps = {SendChunk, ReceiveChunk};

// Names of this process's threads (device threads are "ALSAp_<card>" and
// "ALSAc_<card>").
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline int CountThreads(const std::string &name) {
  int count = 0;
  for (const std::string &n : ThreadNames()) count += n == name ? 1 : 0;
  return count;
}

inline int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

inline size_t HeapInUse() { return mallinfo2().uordblks; }

inline KelPCMStreamStatus StatusOf(const KelPCM *pcm) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  EXPECT_EQ(0, KelPCMGetStatus(pcm, &st));
  return st;
}

// The handle's pause has released it (bounded wait).
inline bool PauseCompleted(const KelPCM *pcm, milliseconds limit = Limit(5000)) {
  return WaitUntil(
      [&] {
        const KelPCMStreamStatus st = StatusOf(pcm);
        return st.state == KELPCM_STREAM_RELEASED && st.pauseCompleted == 1;
      },
      limit);
}

// A stream is open once its private data can be read back (a stream whose
// private data is null opens unseen: use its frame totals instead).
inline bool WaitOpen(KelPCM *pcm, milliseconds limit = Limit(3000)) {
  return WaitUntil([&] { return KelPCMGetPrivateData(pcm) != nullptr; }, limit);
}

inline bool WaitFrames(KelPCM *pcm, int direction, int frames, milliseconds limit = Limit(5000)) {
  return WaitUntil([&] { return KelPCMTotalSize(pcm, direction) >= frames; }, limit);
}

inline bool WaitCalls(const Endpoint &e, int calls, milliseconds limit = Limit(5000)) {
  return WaitUntil([&] { return e.calls.load() >= calls; }, limit);
}

// Released: no longer open and its device threads are gone.
inline bool WaitReleased(KelPCM *pcm, const std::vector<std::string> &deviceThreads,
                         milliseconds limit = Limit(5000)) {
  return WaitUntil(
      [&] {
        if (KelPCMTotalSize(pcm, KELPCM_PLAYBACK) != 0 || KelPCMTotalSize(pcm, KELPCM_CAPTURE) != 0) return false;
        for (const std::string &t : deviceThreads) {
          if (CountThreads(t) != 0) return false;
        }
        return true;
      },
      limit);
}

// Pauses a one-worker stream and waits until it is released.
inline bool PauseStream(KelPCMConfig cfg, KelPCM *pcm, const std::vector<std::string> &deviceThreads) {
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  return WaitReleased(pcm, deviceThreads);
}

// The test's own scratch card directory; every test runs in its own process.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = simcard::SimCard::Setup("pcm"); }
  std::string dir_;
};

// Frequency (Hz) and RMS level of a tone, from the upward zero crossings of
// one channel of interleaved samples; `jumps` counts crossing intervals that
// stray more than 5 % from the mean (a lost, repeated or cut chunk).
struct ToneReport {
  double hz = 0;
  double rms = 0;
  int jumps = 0;
  int crossings = 0;
};

inline ToneReport MeasureTone(const std::vector<int16_t> &samples, unsigned channels, unsigned channel, int rate) {
  ToneReport r;
  std::vector<double> at;
  double energy = 0;
  const size_t frames = samples.size() / channels;
  for (size_t f = 1; f < frames; ++f) {
    const double a = samples[(f - 1) * channels + channel];
    const double b = samples[f * channels + channel];
    energy += b * b;
    if (a < 0 && b >= 0) at.push_back(static_cast<double>(f - 1) + (-a) / (b - a));
  }
  if (frames > 1) r.rms = std::sqrt(energy / static_cast<double>(frames - 1));
  r.crossings = static_cast<int>(at.size());
  if (at.size() < 3) return r;
  // The median crossing interval: a device-side gap stretches one interval,
  // not the pitch.
  std::vector<double> intervals;
  for (size_t i = 1; i < at.size(); ++i) intervals.push_back(at[i] - at[i - 1]);
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  const double period = intervals[intervals.size() / 2];
  r.hz = rate / period;
  for (size_t i = 1; i < at.size(); ++i) {
    if (std::fabs(at[i] - at[i - 1] - period) > 0.05 * period) ++r.jumps;
  }
  return r;
}

// Crossing intervals that may stray when relaxed (device-side losses).
inline int AllowedJumps(const ToneReport &r) { return Relaxed() ? r.crossings / 50 : 0; }

// Interleaved samples of a sine tone with a whole number of periods.
inline std::vector<int16_t> Tone(int rate, unsigned channels, double hz, double amplitude, size_t frames) {
  std::vector<int16_t> samples;
  for (size_t f = 0; f < frames; ++f) {
    const int16_t v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * f / rate)));
    for (unsigned c = 0; c < channels; ++c) samples.push_back(v);
  }
  return samples;
}

// The part of a recording between its first and last non-silent frame.
inline std::vector<int16_t> TrimSilence(const std::vector<int16_t> &samples, unsigned channels) {
  size_t first = 0;
  size_t last = samples.size();
  while (first < samples.size() && samples[first] == 0) ++first;
  while (last > first && samples[last - 1] == 0) --last;
  first -= first % channels;
  last += (channels - last % channels) % channels;
  return std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                              samples.begin() + static_cast<std::ptrdiff_t>(std::min(last, samples.size())));
}

}  // namespace pcmsim
