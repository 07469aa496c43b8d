// The capture pattern of the simulated card, shared by the plugin that
// produces it and the test support that checks it.
#pragma once

#include <cstdint>

namespace ostrel_sim {

// Channel 0 counts 1..kPatternPeriod with the low part of the frame index;
// channel 1 carries the high part, negated. No pattern sample is zero, so
// silence inserted anywhere is visible, and a stereo frame names its own
// index exactly (up to kPatternPeriod squared frames, hours of audio).
constexpr uint64_t kPatternPeriod = 32767;

constexpr int16_t PatternSample(uint64_t frame, unsigned channel, unsigned channels) {
  if (channel >= channels) return 0;
  if (channel == 0) return static_cast<int16_t>(1 + frame % kPatternPeriod);
  return static_cast<int16_t>(-1 - static_cast<int64_t>(frame / kPatternPeriod % kPatternPeriod));
}

}  // namespace ostrel_sim
