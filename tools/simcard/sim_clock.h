// The card's sample clock: CLOCK_MONOTONIC scaled by a ppm offset. Exact in
// 64-bit integers (32-bit ARM has no 128-bit type) for runs up to a day.
#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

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

constexpr int64_t kNeverNs = std::numeric_limits<int64_t>::max();

// When a device's clock changes rate or stands still, in monotonic ns.
struct ClockPlan {
  struct Step {
    int64_t at_ns;
    long ppm;
  };
  struct Stall {
    int64_t from_ns;
    int64_t until_ns;  // kNeverNs: for good
  };
  long ppm = 0;  // before the first step
  std::vector<Step> steps;
  std::vector<Stall> stalls;

  long PpmAt(int64_t ns) const {
    long at = ppm;
    int64_t latest = std::numeric_limits<int64_t>::min();
    for (const Step &step : steps) {
      if (step.at_ns <= ns && step.at_ns >= latest) {
        latest = step.at_ns;
        at = step.ppm;
      }
    }
    return at;
  }
  bool StalledAt(int64_t ns) const {
    return std::any_of(stalls.begin(), stalls.end(),
                       [ns](const Stall &stall) { return ns >= stall.from_ns && ns < stall.until_ns; });
  }
};

// The card clock of one run: frames counted from a start, piecewise at the
// plan's rates, standing still in its stalls. Each piece starts from the
// whole frames the one before had counted, so the count never jumps.
class RunClock {
 public:
  static constexpr size_t kMaxSegments = 17;

  void Start(const ClockPlan &plan, unsigned rate, int64_t start_ns, int64_t frames) {
    count_ = 0;
    Add(plan, rate, start_ns, frames);
    std::array<int64_t, kMaxSegments> changes{};
    size_t changes_count = 0;
    auto note = [&](int64_t ns) {
      if (ns > start_ns && ns != kNeverNs && changes_count < changes.size()) changes[changes_count++] = ns;
    };
    for (const ClockPlan::Step &step : plan.steps) note(step.at_ns);
    for (const ClockPlan::Stall &stall : plan.stalls) {
      note(stall.from_ns);
      note(stall.until_ns);
    }
    std::sort(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(changes_count));
    for (size_t i = 0; i < changes_count && count_ < kMaxSegments; ++i) {
      if (changes[i] != segments_[count_ - 1].start_ns) Add(plan, rate, changes[i], FramesAt(changes[i]));
    }
  }

  // Whole frames counted at `ns` (not before the start).
  int64_t FramesAt(int64_t ns) const {
    const Segment &segment = segments_[SegmentAt(ns)];
    return segment.frames + segment.clock.FramesIn(ns - segment.start_ns);
  }

  // The first moment at which `frames` have been counted; kNeverNs if the
  // clock stands still for good before.
  int64_t NsFor(int64_t frames) const {
    if (count_ == 0) return kNeverNs;
    if (frames <= segments_[0].frames) return segments_[0].start_ns;
    for (size_t i = 0; i < count_; ++i) {
      const Segment &segment = segments_[i];
      const int64_t end = i + 1 < count_ ? segments_[i + 1].frames : std::numeric_limits<int64_t>::max();
      if (!segment.stalled && frames <= end) return segment.start_ns + segment.clock.NsFor(frames - segment.frames);
    }
    return kNeverNs;
  }

  // Calls f(frame, lost) for each stall of the run that ends: the signal
  // frames that went by unseen before the card counted `frame`.
  template <typename F>
  void ForEachStall(unsigned rate, const ClockPlan &plan, F f) const {
    for (size_t i = 0; i + 1 < count_; ++i) {
      if (!segments_[i].stalled) continue;
      const CardClock signal(rate, plan.PpmAt(segments_[i].start_ns));
      f(segments_[i].frames, signal.FramesIn(segments_[i + 1].start_ns - segments_[i].start_ns));
    }
  }

 private:
  struct Segment {
    int64_t start_ns;
    int64_t frames;
    bool stalled;
    CardClock clock;
  };

  void Add(const ClockPlan &plan, unsigned rate, int64_t start_ns, int64_t frames) {
    const bool stalled = plan.StalledAt(start_ns);
    segments_[count_++] = {start_ns, frames, stalled, stalled ? CardClock() : CardClock(rate, plan.PpmAt(start_ns))};
  }

  size_t SegmentAt(int64_t ns) const {
    size_t i = 0;
    while (i + 1 < count_ && segments_[i + 1].start_ns <= ns) ++i;
    return i;
  }

  std::array<Segment, kMaxSegments> segments_{};
  size_t count_ = 0;
};

}  // namespace ostrel_sim
