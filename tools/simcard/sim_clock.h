// The card's sample clock: CLOCK_MONOTONIC scaled by a ppm offset. Exact in
// 64-bit integers (32-bit ARM has no 128-bit type) for runs up to a day.
#pragma once

#include <time.h>

#include <cmath>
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
  CardClock(unsigned rate, long ppm) : scaled_rate_(static_cast<uint64_t>(rate) * static_cast<uint64_t>(1000000 + ppm)) {}

  // Whole frames the card has moved `ns` after it started:
  // floor(ns * scaled_rate / 1e15), split so that no product overflows.
  int64_t FramesIn(int64_t ns) const {
    if (ns <= 0 || scaled_rate_ == 0) return 0;
    const uint64_t ms_part = static_cast<uint64_t>(ns) / 1000000 * scaled_rate_;
    const uint64_t rest = static_cast<uint64_t>(ns) % 1000000 * scaled_rate_;
    const uint64_t whole = ms_part / 1000000000;
    const uint64_t fraction = ms_part % 1000000000 * 1000000 + rest;
    return static_cast<int64_t>(whole + fraction / kFemto);
  }

  // The first moment after the start at which `frames` frames have moved:
  // estimated in floating point, then made exact against FramesIn.
  int64_t NsFor(int64_t frames) const {
    if (frames <= 0 || scaled_rate_ == 0) return 0;
    int64_t ns = static_cast<int64_t>(
        std::ceil(static_cast<double>(frames) * static_cast<double>(kFemto) / static_cast<double>(scaled_rate_)));
    while (FramesIn(ns) < frames) ++ns;
    while (ns > 0 && FramesIn(ns - 1) >= frames) --ns;
    return ns;
  }

 private:
  static constexpr uint64_t kFemto = 1000000000000000ull;  // ns per second times the ppm base
  uint64_t scaled_rate_ = 0;  // rate * (1e6 + ppm)
};

}  // namespace ostrel_sim
