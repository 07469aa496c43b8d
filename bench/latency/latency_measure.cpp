// The figures of a run, from the simulated card's played file and timeline.
#include "bench/latency/latency_measure.h"

#include <time.h>

#include <algorithm>
#include <map>

#include "support/simcard.h"

namespace latency {

// Turns one run into latency figures by setting the hand-over times against the card's own record
// of what it played. Analyse loads that record into Played, which leads from a pattern index to a
// frame offset and from the offset to a play time. Gaps finds jumps in the index, and each handed
// chunk is then looked up by its first index. Hand-over and play times are subtracted from each
// other, so both must be nanoseconds of one clock.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// For files "a" and xrun_every 50 the slave string is sim0:NAME=a,TIMELINE=1,XRUN_EVERY=50,
// reached through the short name "a".
std::string DeviceDefinition(const std::string &files, long xrun_every) {
  std::string device = "sim0:NAME=" + files + ",TIMELINE=1";
  if (xrun_every > 0) device += ",XRUN_EVERY=" + std::to_string(xrun_every);
  return "pcm." + files + " { type empty slave.pcm \"" + device + "\" }\n";
}

namespace {

// Sorts its own copy and takes the nearest rank: of ten values, p 0.99 gives 0.99 * 9 + 0.5 =
// 9.41, so index 9, the largest. The -1 for no values matches the unset figures.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// The played frames in order: their offset in the played file and index.
struct Played {
  std::vector<int64_t> offsets;
  std::vector<int64_t> indices;
  std::map<int64_t, int64_t> offset_of;
  std::vector<simcard::TimelineEntry> timeline;

  explicit Played(const std::string &files) : timeline(simcard::SimCard::ReadTimeline(files)) {
    const std::vector<int16_t> samples = simcard::SimCard::ReadPlayedSamples(files);
    for (size_t at = 0; at + kChannels <= samples.size(); at += kChannels) {
      const int64_t index = simcard::StereoPatternIndex(&samples[at]);
      // Skipped frames still count in the offset, because it comes from the position in the file.
      if (index < 0) continue;
      const int64_t offset = static_cast<int64_t>(at / kChannels);
      offsets.push_back(offset);
      indices.push_back(index);
      // emplace keeps the first offset should an index turn up twice.
      offset_of.emplace(index, offset);
    }
  }

  // When the frame at `offset` played; -1 outside the timeline.
  int64_t NsAt(int64_t offset) const { return simcard::PlayedAtNs(timeline, offset, kRate); }

  int64_t NsOfIndex(int64_t index) const {
    const auto found = offset_of.find(index);
    return found == offset_of.end() ? -1 : NsAt(found->second);
  }

  // How long the card stood still before it played the frame at `offset`:
  // the timeline's periods around it that started later than the frames
  // before them had lasted.
  double StoppedMsBefore(int64_t offset) const {
    // Finds the first entry that starts after the frame, so entry j - 1 is the one holding it.
    auto at = std::upper_bound(timeline.begin(), timeline.end(), offset,
                               [](int64_t o, const simcard::TimelineEntry &e) { return o < e.frame; });
    const size_t j = static_cast<size_t>(at - timeline.begin());
    double stopped = 0;
    // Starts at 1 at the lowest, as each step looks back to k - 1. With j = 6 it checks entries 4
    // to 7.
    for (size_t k = j > 2 ? j - 2 : 1; k < std::min(timeline.size(), j + 2); ++k) {
      const int64_t lasted = (timeline[k].frame - timeline[k - 1].frame) * 1000000000 / kRate;
      const double late_ms = static_cast<double>(timeline[k].ns - timeline[k - 1].ns - lasted) / 1e6;
      // The longest single delay counts, not the sum. If 480 frames (10 ms) are followed by a
      // start 25 ms later, that is 15 ms.
      stopped = std::max(stopped, late_ms);
    }
    return stopped;
  }
};

struct Gap {
  int64_t offset;   // where the played frames resume
  int64_t lost;     // frames never played
};

std::vector<Gap> Gaps(const Played &played) {
  std::vector<Gap> gaps;
  for (size_t i = 1; i < played.indices.size(); ++i) {
    // Index 479 followed by 960 means 480 missing frames; a repeat or a step back gives no gap.
    const int64_t missing = played.indices[i] - played.indices[i - 1] - 1;
    if (missing > 0) gaps.push_back({played.offsets[i], missing});
  }
  return gaps;
}

}  // namespace

Figures Analyse(const Run &run, double settle_s) {
  Figures f;
  if (!run.ok) return f;
  const Played played(run.files);
  if (played.offsets.empty() || played.timeline.empty()) return f;
  f.ok = true;
  f.first_frame_ms = static_cast<double>(played.NsAt(played.offsets.front()) - run.request_ns) / 1e6;
  f.silence_ahead_ms = static_cast<double>(played.offsets.front()) * 1000.0 / kRate;
  const std::vector<Gap> gaps = Gaps(played);
  f.xruns = static_cast<int>(gaps.size());
  std::vector<int64_t> resumed_ns;
  for (const Gap &g : gaps) {
    f.lost_ms += static_cast<double>(g.lost) * 1000.0 / kRate;
    f.stopped_ms += played.StoppedMsBefore(g.offset);
    resumed_ns.push_back(played.NsAt(g.offset));
  }
  if (f.xruns > 0) {
    // The sums become means per XRUN; without one they stay 0.
    f.lost_ms /= f.xruns;
    f.stopped_ms /= f.xruns;
  }
  const int64_t settled = run.request_ns + static_cast<int64_t>(settle_s * 1e9);
  std::vector<double> steady, after;
  for (const Handed &h : run.handed) {
    const int64_t ns = played.NsOfIndex(h.first_index);
    // A chunk whose first frame never played has no latency; it shows up in lost_ms instead.
    if (ns < 0 || h.ns < settled) continue;
    const double ms = static_cast<double>(ns - h.ns) / 1e6;
    // Chunks played less than 200 ms before the first resumption are left out, so that the stop
    // does not colour the steady figures.
    const bool before_xruns = resumed_ns.empty() || ns < resumed_ns.front() - 200000000;
    if (before_xruns) steady.push_back(ms);
    for (int64_t r : resumed_ns) {
      if (h.ns > r && h.ns <= r + 1000000000) after.push_back(ms);
    }
  }
  f.p50_ms = Percentile(steady, 0.5);
  f.p99_ms = Percentile(steady, 0.99);
  f.after_p50_ms = Percentile(after, 0.5);
  return f;
}

}  // namespace latency
