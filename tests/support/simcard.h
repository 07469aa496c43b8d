// The simulated sound card (tools/simcard/) as tests and benchmarks use it:
// setting up the environment, reading what a device played, writing what a
// device captures, and generating and checking the capture pattern.
//
// Devices: sim0, sim1, sim2, sim3 (four independent full-duplex cards) and
// sim. Every one of them takes parameters as ALSA arguments,
// "sim:NAME=x,XRUN_AFTER=20" or "sim0:PPM=-300":
//   NAME=x          base name of the device's files (default: the device name)
//   FAIL_OPENS=N    the first N opens of NAME fail with -EBUSY, counted per
//                   direction for the whole process
//   FAIL_ALWAYS=1   every open fails with -ENODEV
//   REFUSE_RATE=R   the card does not offer rate R (set_params fails with -EINVAL)
//   XRUN_AFTER=N    one XRUN once the card has moved N periods since the open
//   XRUN_EVERY=N    an XRUN each time the card has moved another N periods
//   PPM=N           the card clock runs N ppm fast (N > 0) or slow (N < 0)
//   TIMELINE=1      playback writes NAME.timeline, one line per period
//   SOURCE=file     capture loops this raw file (relative to OSTREL_SIM_DIR)
//   FAULT=f[/f...]  faults at ms counted from the first open of NAME:
//                   stall@AT+FOR, vanish@AT[+FOR], suspend@AT[+FOR],
//                   cold@AT[+FOR] (cannot resume), eio@AT[+FOR], ppmN@AT
//                   (tools/simcard/README.md says what each call returns)
// Files in $OSTREL_SIM_DIR: NAME.play.raw (every frame played, appended),
// NAME.timeline ("<frame offset in NAME.play.raw> <CLOCK_MONOTONIC ns>" per
// period started), NAME.capture.raw (looped by capture when present and no
// SOURCE is given; otherwise capture delivers the pattern below).
// The card offers S16_LE, RW interleaved, 1-2 channels, 8000-48000 Hz.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/simcard/sim_pattern.h"

namespace simcard {

using ostrel_sim::PatternSample;

// Interleaved samples of the pattern's frames [first, first + count).
inline std::vector<int16_t> PatternFrames(uint64_t first, size_t count, unsigned channels) {
  std::vector<int16_t> samples;
  samples.reserve(count * channels);
  for (uint64_t frame = first; frame < first + count; ++frame) {
    for (unsigned c = 0; c < channels; ++c) samples.push_back(PatternSample(frame, c, channels));
  }
  return samples;
}

struct PatternReport {
  size_t frames = 0;           // frames scanned, leading silence included
  size_t leading_silence = 0;  // all-zero frames skipped at the start
  int64_t first_index = -1;    // pattern index of the first frame after them
  int64_t last_index = -1;     // highest index seen
  size_t lost = 0;             // indices between first and last never seen
  size_t repeated = 0;         // frames whose index was seen before
  size_t reordered = 0;        // frames that came after a higher index, first time seen
  size_t silent = 0;           // all-zero frames between pattern frames
  size_t trailing_silence = 0; // all-zero frames after the last pattern frame
  size_t invalid = 0;          // frames that are neither pattern nor silence

  bool Clean() const { return lost == 0 && repeated == 0 && reordered == 0 && silent == 0 && invalid == 0; }
  std::string Describe() const {
    char text[256];
    snprintf(text, sizeof(text),
             "%zu frames, %zu leading silence, index %lld..%lld, lost %zu, repeated %zu, reordered %zu, "
             "silent %zu, invalid %zu, trailing silence %zu",
             frames, leading_silence, static_cast<long long>(first_index), static_cast<long long>(last_index), lost,
             repeated, reordered, silent, invalid, trailing_silence);
    return text;
  }
};

// Scans interleaved frames of the capture pattern. Mono frames carry the
// index only modulo ostrel_sim::kPatternPeriod, so a mono gap or jump must
// stay under half of that (about 340 ms at 48 kHz) to be measured right.
class PatternChecker {
 public:
  explicit PatternChecker(unsigned channels, bool skip_leading_silence = true)
      : channels_(channels), skip_leading_silence_(skip_leading_silence) {}

  void Scan(const int16_t *samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f) ScanFrame(samples + f * channels_);
  }
  void Scan(const std::vector<int16_t> &samples) { Scan(samples.data(), samples.size() / channels_); }

  PatternReport Report() const {
    PatternReport report = report_;
    // A card plays silence after the last chunk until it is closed; that is
    // no gap in the audio.
    report.trailing_silence = pending_silence_;
    if (report.first_index >= 0) {
      const size_t span = static_cast<size_t>(report.last_index - report.first_index + 1);
      size_t seen = 0;
      for (size_t i = 0; i < span; ++i) seen += seen_[i] ? 1 : 0;
      report.lost = span - seen;
    }
    return report;
  }

 private:
  static constexpr int64_t kPeriod = static_cast<int64_t>(ostrel_sim::kPatternPeriod);

  void ScanFrame(const int16_t *frame) {
    ++report_.frames;
    if (IsSilent(frame)) {
      if (report_.first_index < 0 && skip_leading_silence_) {
        ++report_.leading_silence;
      } else {
        ++pending_silence_;
      }
      return;
    }
    report_.silent += pending_silence_;
    pending_silence_ = 0;
    int64_t index = 0;
    if (!Decode(frame, &index)) {
      ++report_.invalid;
      return;
    }
    Count(index);
  }

  bool IsSilent(const int16_t *frame) const {
    for (unsigned c = 0; c < channels_; ++c) {
      if (frame[c] != 0) return false;
    }
    return true;
  }

  bool Decode(const int16_t *frame, int64_t *index) const {
    const int64_t low = frame[0] - 1;
    if (low < 0) return false;
    if (channels_ == 1) {
      *index = Unwrap(low);
      return true;
    }
    const int64_t high = -1 - frame[1];
    if (high < 0 || high >= kPeriod) return false;
    *index = high * kPeriod + low;
    return true;
  }

  // Mono: the nearest index to the previous one with this remainder.
  int64_t Unwrap(int64_t low) const {
    if (previous_ < 0) return low;
    int64_t delta = (low - previous_ % kPeriod + kPeriod) % kPeriod;
    if (delta > kPeriod / 2) delta -= kPeriod;
    return std::max<int64_t>(0, previous_ + delta);
  }

  void Count(int64_t index) {
    if (report_.first_index < 0) report_.first_index = report_.last_index = index;
    if (index < report_.first_index) {
      // Earlier than where the pattern began: shift the record down.
      seen_.insert(seen_.begin(), static_cast<size_t>(report_.first_index - index), false);
      report_.first_index = index;
    }
    const size_t slot = static_cast<size_t>(index - report_.first_index);
    if (slot >= seen_.size()) seen_.resize(slot + 1, false);
    if (seen_[slot]) {
      ++report_.repeated;
    } else if (index < report_.last_index) {
      ++report_.reordered;
    }
    seen_[slot] = true;
    report_.last_index = std::max(report_.last_index, index);
    previous_ = index;
  }

  unsigned channels_;
  bool skip_leading_silence_;
  PatternReport report_;
  std::vector<bool> seen_;
  int64_t previous_ = -1;
  size_t pending_silence_ = 0;  // silence since the last pattern frame
};

inline PatternReport CheckPattern(const std::vector<int16_t> &samples, unsigned channels,
                                  bool skip_leading_silence = true) {
  PatternChecker checker(channels, skip_leading_silence);
  checker.Scan(samples);
  return checker.Report();
}

struct TimelineEntry {
  int64_t frame;  // offset of the period's first frame in NAME.play.raw
  int64_t ns;     // CLOCK_MONOTONIC time at which the card played it
};

class SimCard {
 public:
  // Makes a fresh scratch directory (a new one on every call) and points the card and
  // libasound at it and at the card's own configuration. Call it before
  // libasound is first used and before other threads start (it calls
  // setenv). The directory goes away at exit unless OSTREL_SIM_KEEP is set.
  static std::string Setup(const std::string &scratch) {
    const char *build = getenv("OSTREL_BUILD_DIR");
    const std::string root = build && *build ? std::string(build) + "/simcard-scratch" : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string templ = root + "/" + scratch + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(&templ[0])) throw std::runtime_error("cannot make scratch directory under " + root);
    Dir() = templ;
    setenv("OSTREL_SIM_DIR", templ.c_str(), 1);
    setenv("ALSA_CONFIG_PATH", ConfigPath().c_str(), 1);
    if (!getenv("OSTREL_SIM_KEEP")) {
      if (Made().empty()) atexit(RemoveDirs);
      Made().push_back(templ);
    }
    return templ;
  }

  // The scratch directory of this process ("" before Setup).
  static std::string &Dir() {
    static std::string dir;
    return dir;
  }

  // The value Setup gives ALSA_CONFIG_PATH: the card's configuration alone.
  // It is a whole ALSA configuration, so nothing of the system's (the hooks
  // and plugins of alsa.conf.d, asound.conf, ~/.asoundrc) runs in the test.
  static std::string ConfigPath() { return CardConf(); }

  static std::string CardConf() {
    const char *build = getenv("OSTREL_BUILD_DIR");
    if (build && *build) return std::string(build) + "/tools/simcard/ostrel-sim.conf";
#ifdef OSTREL_SIMCARD_CONF
    return OSTREL_SIMCARD_CONF;
#else
    throw std::runtime_error("OSTREL_BUILD_DIR is not set and the test does not link ostrel_simcard");
#endif
  }

  // Paths of a device's files; `name` is the device name without parameters
  // (or its NAME= parameter).
  static std::string PlayedPath(const std::string &name) { return Dir() + "/" + name + ".play.raw"; }
  static std::string TimelinePath(const std::string &name) { return Dir() + "/" + name + ".timeline"; }
  static std::string CaptureSourcePath(const std::string &name) { return Dir() + "/" + name + ".capture.raw"; }

  // Every byte the device has played so far (empty if nothing).
  static std::vector<uint8_t> ReadPlayed(const std::string &name) { return ReadFile(PlayedPath(name)); }

  static std::vector<int16_t> ReadPlayedSamples(const std::string &name) {
    const std::vector<uint8_t> bytes = ReadPlayed(name);
    std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(int16_t)),
              reinterpret_cast<uint8_t *>(samples.data()));
    return samples;
  }

  static std::vector<TimelineEntry> ReadTimeline(const std::string &name) {
    std::vector<TimelineEntry> entries;
    std::ifstream in(TimelinePath(name));
    TimelineEntry entry{};
    while (in >> entry.frame >> entry.ns) entries.push_back(entry);
    return entries;
  }

  // Makes `name`'s capture loop these interleaved samples (channel count as
  // the stream opens it) instead of the pattern. Takes effect at the next open.
  static void WriteCaptureSource(const std::string &name, const std::vector<int16_t> &samples) {
    WriteFile(CaptureSourcePath(name), samples);
  }

  static void WriteFile(const std::string &path, const std::vector<int16_t> &samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  static std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static std::vector<std::string> &Made() {
    static std::vector<std::string> made;
    return made;
  }

  static void RemoveDirs() {
    std::error_code ignored;
    for (const std::string &dir : Made()) std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace simcard
