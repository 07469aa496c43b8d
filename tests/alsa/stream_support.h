// End-to-end runs of device contexts on the simulated card, with the test
// in the engine's place: one chunk per 10 ms through Write (playback) or
// Read (capture), from a thread at the worker's real-time scheduling. Also
// what the card made of it: the pattern's continuity, the card's stops and
// the latency from a chunk's write to the card's playing it.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alsa/kel_alsa_probe.h"
#include "alsa_test_support.h"
#include "support/simcard.h"

namespace alsa_test {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = kRate / 100;
constexpr int kChunkBytes = kFrames * kChannels * 2;
constexpr int64_t kCardBufferFrames = kRate * 150 / 1000;

// How many chunks a capture may trail by when its reads end: the start-up
// cushion and the card's settle time. Under emulation the card settles
// slower, by as much again.
inline int CaptureTrailChunks() { return getenv("OSTREL_SLOW_TARGET") != nullptr ? 40 : 20; }

inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// While it lives, the calling thread runs first-in first-out at the highest
// priority, as the engine's worker does.
class RealTimeScope {
 public:
  RealTimeScope() {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
  }
  ~RealTimeScope() { pthread_setschedparam(pthread_self(), policy_, &param_); }
  RealTimeScope(const RealTimeScope &) = delete;
  RealTimeScope &operator=(const RealTimeScope &) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// Calls step(i) for i = 0, 1, ... on a 10 ms grid of the monotonic clock, as
// the engine's pump does, for as long as it returns true.
template <typename Step>
void EveryTenMsWhile(Step step) {
  timespec tick{};
  clock_gettime(CLOCK_MONOTONIC, &tick);
  for (int i = 0; step(i); ++i) {
    tick.tv_nsec += 10000000;
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
    }
  }
}

// As EveryTenMsWhile, `steps` times.
template <typename Step>
void EveryTenMs(int steps, Step step) {
  EveryTenMsWhile([&](int i) {
    if (i >= steps) return false;
    step(i);
    return true;
  });
}

struct PlaybackRun {
  std::vector<int16_t> played;                    // everything the card played
  std::vector<int64_t> writeNs;                   // when chunk i was written
  std::vector<simcard::TimelineEntry> timeline;   // with TIMELINE=1
  KelALSAProbe probe{};                           // just before Close
};

// Writes pattern frames [first, first + chunks * kFrames) through a playback
// context on `device`, closes it right after the last chunk and returns what
// the card `name` played.
inline PlaybackRun PlayPattern(const std::string &device, const std::string &name, int chunks,
                               uint64_t first = 0) {
  PlaybackRun run;
  RealTimeScope scheduling;
  void *handle = nullptr;
  EXPECT_EQ(KelPCMALSAOpen(&handle, device.c_str(), kChannels, kPlaybackMode, kRate), 0);
  int next = 0;
  auto writeNext = [&] {
    const std::vector<int16_t> chunk =
        simcard::PatternFrames(first + static_cast<uint64_t>(next) * kFrames, kFrames, kChannels);
    run.writeNs.push_back(MonotonicNs());
    KelPCMALSAWrite(handle, chunk.data(), kChunkBytes, kChannels * 2);
    ++next;
  };
  // As the engine's pump does, the time an XRUN cost the card's queue is
  // taken back: one more chunk per step until it is repaid.
  uint64_t lostSeen = 0;
  int64_t owed = 0;
  EveryTenMsWhile([&](int) {
    if (next == chunks) return false;
    writeNext();
    KelALSAProbe now{};
    KelPCMALSAProbe(handle, &now);
    owed += static_cast<int64_t>(now.lostFrames - lostSeen);
    lostSeen = now.lostFrames;
    if (owed >= kFrames && next < chunks) {
      writeNext();
      owed -= kFrames;
    }
    return true;
  });
  KelPCMALSAProbe(handle, &run.probe);
  KelPCMALSAClose(&handle);
  run.played = simcard::SimCard::ReadPlayedSamples(name);
  run.timeline = simcard::SimCard::ReadTimeline(name);
  return run;
}

// Reads `chunks` chunks from a capture context on a 10 ms grid and keeps
// what the reads delivered: a read that returns -EAGAIN (the ring rebuilds
// its cushion after an XRUN) delivered nothing, as the engine treats it.
inline std::vector<int16_t> CapturePattern(const std::string &device, int chunks, KelALSAProbe *probe = nullptr) {
  // Allocated first: the card captures from the open on, and the reads
  // must begin right after it.
  std::vector<int16_t> captured(static_cast<size_t>(chunks) * kFrames * kChannels);
  RealTimeScope scheduling;
  void *handle = nullptr;
  EXPECT_EQ(KelPCMALSAOpen(&handle, device.c_str(), kChannels, kCaptureMode, kRate), 0);
  size_t delivered = 0;
  EveryTenMs(chunks, [&](int) {
    if (KelPCMALSARead(handle, &captured[delivered * kFrames * kChannels], kChunkBytes, kChannels * 2) == 0) ++delivered;
  });
  if (probe != nullptr) KelPCMALSAProbe(handle, probe);
  KelPCMALSAClose(&handle);
  captured.resize(delivered * kFrames * kChannels);
  return captured;
}

// Pattern index of a stereo frame, -1 for silence.
inline int64_t IndexOf(const int16_t *frame) {
  if (frame[0] == 0 && frame[1] == 0) return -1;
  return (-1 - frame[1]) * static_cast<int64_t>(ostrel_sim::kPatternPeriod) + (frame[0] - 1);
}

// How a stereo pattern stream runs once it began: each forward jump (frames
// lost) with its size, backward steps, and the silence between pattern
// frames (not the silence before the first or after the last).
struct Continuity {
  std::vector<int64_t> jumps;  // frames lost at each jump
  int backward = 0;
  int64_t silent = 0;
  int64_t first = -1;  // pattern index of the first frame
  int64_t last = -1;   // and of the last
};

inline Continuity Follow(const std::vector<int16_t> &samples) {
  Continuity c;
  int64_t silence = 0;  // since the last pattern frame
  for (size_t pos = 0; (pos + 1) * kChannels <= samples.size(); ++pos) {
    const int64_t index = IndexOf(&samples[pos * kChannels]);
    if (index < 0) {
      silence += c.last >= 0 ? 1 : 0;
      continue;
    }
    c.silent += silence;
    silence = 0;
    if (c.first < 0) c.first = index;
    if (c.last >= 0 && index > c.last + 1) c.jumps.push_back(index - c.last - 1);
    if (c.last >= 0 && index <= c.last) ++c.backward;
    c.last = index;
  }
  return c;
}

// Where the card stood still: timeline entries after an interval longer
// than one of the card's periods.
inline std::vector<size_t> CardStops(const std::vector<simcard::TimelineEntry> &timeline) {
  std::vector<size_t> stops;
  if (timeline.size() < 2) return stops;
  const int64_t period_ns = timeline[1].ns - timeline[0].ns;
  for (size_t i = 1; i < timeline.size(); ++i) {
    if (timeline[i].ns - timeline[i - 1].ns > period_ns + period_ns / 10) stops.push_back(i);
  }
  return stops;
}

// Time from a frame's place on the write grid (its chunk's write plus its
// offset in the chunk) to the card's playing it, for the first frame of
// each period the card played, in ns; silent periods are skipped.
struct Latency {
  size_t entry;  // timeline entry
  int64_t ns;
};

inline std::vector<Latency> PlayLatencies(const PlaybackRun &run, uint64_t first = 0) {
  std::vector<Latency> out;
  for (size_t i = 0; i < run.timeline.size(); ++i) {
    const size_t at = static_cast<size_t>(run.timeline[i].frame) * kChannels;
    if (at + kChannels > run.played.size()) break;
    const int64_t index = IndexOf(&run.played[at]) - static_cast<int64_t>(first);
    if (index < 0 || index / kFrames >= static_cast<int64_t>(run.writeNs.size())) continue;
    const int64_t fetched = run.writeNs[static_cast<size_t>(index / kFrames)] + index % kFrames * 1000000000LL / kRate;
    out.push_back({i, run.timeline[i].ns - fetched});
  }
  return out;
}

// Median latency of the entries in [from, to).
inline int64_t MedianLatency(const std::vector<Latency> &latencies, size_t from, size_t to) {
  std::vector<int64_t> picked;
  for (const Latency &l : latencies) {
    if (l.entry >= from && l.entry < to) picked.push_back(l.ns);
  }
  if (picked.empty()) return -1;
  std::nth_element(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(picked.size() / 2), picked.end());
  return picked[picked.size() / 2];
}

// Keeps every CPU busy while it lives, one spinning thread per core. They
// spin at the idle policy: real-time threads are not held up by them any
// more than by ordinary ones, and tests running beside this one in the
// same suite keep their CPU time.
class CpuHogs {
 public:
  CpuHogs() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      hogs_.emplace_back([this] {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~CpuHogs() {
    stop_ = true;
    for (std::thread &hog : hogs_) hog.join();
  }
  CpuHogs(const CpuHogs &) = delete;
  CpuHogs &operator=(const CpuHogs &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hogs_;
};

}  // namespace alsa_test
