// The card's sample clock: CLOCK_MONOTONIC scaled by a ppm offset.
#pragma once

#include <time.h>

#include <cstdint>

namespace ostrel_sim {

inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class CardClock {
 public:
  CardClock() = default;
  CardClock(unsigned rate, long ppm) : frames_per_1e15ns_(static_cast<unsigned __int128>(rate) * (1000000 + ppm)) {}

  // Whole frames the card has moved `ns` after it started.
  int64_t FramesIn(int64_t ns) const {
    if (ns <= 0 || frames_per_1e15ns_ == 0) return 0;
    return static_cast<int64_t>(static_cast<unsigned __int128>(ns) * frames_per_1e15ns_ / kScale);
  }

  // The first moment after the start at which `frames` frames have moved.
  int64_t NsFor(int64_t frames) const {
    if (frames <= 0 || frames_per_1e15ns_ == 0) return 0;
    const auto scaled = static_cast<unsigned __int128>(frames) * kScale;
    return static_cast<int64_t>((scaled + frames_per_1e15ns_ - 1) / frames_per_1e15ns_);
  }

 private:
  // Nanoseconds per second times the ppm base: frames = ns * rate * (1e6 + ppm) / kScale.
  static constexpr unsigned __int128 kScale = static_cast<unsigned __int128>(1000000000) * 1000000;
  unsigned __int128 frames_per_1e15ns_ = 0;
};

}  // namespace ostrel_sim
