// The lowest and highest of a series of values, and how many there were.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

struct Range {
  double low = std::numeric_limits<double>::max();
  double high = std::numeric_limits<double>::lowest();
  size_t samples = 0;
  void Add(double v) {
    low = std::min(low, v);
    high = std::max(high, v);
    ++samples;
  }
  double Width() const { return samples ? high - low : 0; }
};
