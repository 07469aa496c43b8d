// ostrel_drift: streams on cards whose clocks run fast or slow, for as long
// as asked, with every frame checked. For each card clock offset a playback
// stream and a capture stream run side by side, each on a card of its own
// (all at once, so a long run takes its length once). The pump follows each
// card's clock, so after the start-up nothing may be skipped, padded or
// repeated, and the device ring's fill, seen as the latency between the
// pump and the card, stays in a band instead of drifting until the ring
// runs dry or overflows.
//   ostrel_drift [--ppm 200,-200] [--seconds 60] [--markdown FILE] [--keep]
// Exit status 0 when every run was clean, 1 when one was not (its rows say
// which), 2 for bad options.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/soak/soak_signal.h"
#include "bench/soak/soak_streams.h"
#include "bench/soak/soak_system.h"
#include "support/simcard.h"
#include "support/value_range.h"

namespace {

using namespace soak;

constexpr int kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr int kStampEveryChunks = 10;
constexpr double kPollSeconds = 0.5;
constexpr double kStartSeconds = 2;  // the start-up: the cushion fills
constexpr double kProgressSeconds = 60;

// Frames per second of (seconds, index) pairs, least squares.
double Slope(const std::vector<std::pair<double, double>> &points) {
  if (points.size() < 2) return 0;
  double st = 0, si = 0, stt = 0, sti = 0;
  for (const auto &[t, i] : points) {
    st += t;
    si += i;
    stt += t * t;
    sti += t * i;
  }
  const double n = static_cast<double>(points.size());
  const double denominator = n * stt - st * st;
  return denominator != 0 ? (n * sti - st * si) / denominator : 0;
}

// How much faster than the system clock's 10 ms grid the pump moved frames
// over the second half of the run, in ppm.
double PumpPpm(const std::vector<std::pair<double, double>> &indexAtSeconds) {
  if (indexAtSeconds.size() < 4) return 0;
  const std::vector<std::pair<double, double>> late(indexAtSeconds.begin() + indexAtSeconds.size() / 2,
                                                    indexAtSeconds.end());
  return (Slope(late) / kRate - 1) * 1e6;
}

// What was heard besides the signal itself, after the start-up's silence.
struct Heard {
  double lost = 0, silent = 0, repeated = 0, invalid = 0;  // frames
  int events = 0;
  explicit Heard(const std::vector<Event> &events_seen) {
    for (const Event &e : events_seen) {
      if (e.kind == Event::kLeadingSilence || e.kind == Event::kTrailingSilence) continue;
      ++events;
      (e.kind == Event::kLost       ? lost
       : e.kind == Event::kSilence  ? silent
       : e.kind == Event::kRepeated ? repeated
                                    : invalid) += e.frames;
    }
  }
};

// The card's timeline, read as it grows: the first frame of each period
// (counted from the open) and the monotonic time the card played it.
class Timeline {
 public:
  Timeline(const std::string &path, long ppm) : path_(path), frame_s_(1 / (kRate * (1 + ppm * 1e-6))) {}

  void Update() {
    std::ifstream in(path_);
    in.seekg(read_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      long long frame = 0, ns = 0;
      if (sscanf(line.c_str(), "%lld %lld", &frame, &ns) == 2) entries_.push_back({frame, ns});
      read_ = in.tellg();
    }
  }

  // Monotonic seconds at which frame `offset` of the played file was played.
  bool PlayedAt(int64_t offset, double *seconds) const {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), offset,
                                  [](int64_t o, const simcard::TimelineEntry &e) { return o < e.frame; });
    if (after == entries_.begin() || after == entries_.end()) return false;
    const simcard::TimelineEntry &entry = *(after - 1);
    *seconds = static_cast<double>(entry.ns) * 1e-9 + static_cast<double>(offset - entry.frame) * frame_s_;
    return true;
  }

 private:
  std::string path_;
  double frame_s_;
  std::streamoff read_ = 0;
  std::vector<simcard::TimelineEntry> entries_;
};


// Capture: every chunk goes through the tracker; every tenth notes the
// card index of its first frame and when it was delivered.
class StampedCapture : public Endpoint {
 public:
  explicit StampedCapture(size_t capacity) : tracker_(PatternCode()) { stamps_.reserve(capacity); }
  int32_t Receive(const void *buffer, int32_t len) override {
    const auto *samples = static_cast<const int16_t *>(buffer);
    tracker_.Scan(samples, static_cast<size_t>(len) / (kChannels * sizeof(int16_t)));
    const int64_t index = simcard::StereoPatternIndex(samples);
    if (chunks_++ % kStampEveryChunks == 0 && index >= 0 && stamps_.size() < stamps_.capacity()) {
      stamps_.emplace_back(NowSeconds(), static_cast<double>(index));
    }
    return len;
  }
  // Read only once the stream is released.
  ContinuityTracker &tracker() { return tracker_; }
  const std::vector<std::pair<double, double>> &stamps() const { return stamps_; }

 private:
  ContinuityTracker tracker_;
  int64_t chunks_ = 0;
  std::vector<std::pair<double, double>> stamps_;  // seconds, index
};

struct DirectionResult {
  bool ran = false;
  double seconds = 0;  // of signal
  std::vector<Event> events;
  Range latency;  // seconds
  double pumpPpm = 0;
};

// One card clock offset: playback on one card, capture on another.
class DriftRun {
 public:
  DriftRun(long ppm, char playCard, char captureCard, double seconds)
      : ppm_(ppm),
        playName_(1, playCard),
        captureName_(1, captureCard),
        tracker_(PatternCode()),
        timeline_(simcard::SimCard::TimelinePath(playName_), ppm) {
    const size_t stamps = static_cast<size_t>(seconds * 100 / kStampEveryChunks) + 100;
    auto source = std::make_unique<SignalSource>(SignalCode::kPattern, kChannels);
    source->KeepStamps(stamps, kStampEveryChunks);
    source_ = source.get();
    playback_ = std::make_unique<SoakStream>(Setup(playName_, KELPCM_PLAYBACK, ",TIMELINE=1"), std::move(source));
    auto capture = std::make_unique<StampedCapture>(stamps);
    capture_ = capture.get();
    capturing_ = std::make_unique<SoakStream>(Setup(captureName_, KELPCM_CAPTURE, ""), std::move(capture));
  }

  long ppm() const { return ppm_; }

  void Start() {
    play_.ran = playback_->Play();
    capture_result_.ran = capturing_->Play();
  }

  // Scans what the card has played so far and lets the file's disk space go.
  void Update() {
    const std::string path = simcard::SimCard::PlayedPath(playName_);
    const int64_t scanned = ScanFile(path, &tracker_, position_);
    ReleaseReadPart(path, scanned, &released_);
    position_ = scanned;
    timeline_.Update();
  }

  void Stop() {
    playback_->Pause();
    capturing_->Pause();
    playback_->StopWorker();
    capturing_->StopWorker();
    Update();
    tracker_.Finish();
    capture_->tracker().Finish();
    ConcludePlayback();
    ConcludeCapture();
  }

  int EventsSoFar() { return Heard(tracker_.events()).events; }
  const DirectionResult &playback() const { return play_; }
  const DirectionResult &capture() const { return capture_result_; }

 private:
  StreamSetup Setup(const std::string &name, int direction, const char *extra) const {
    StreamSetup setup;
    setup.label = name;
    // At most 31 characters: "sim:NAME=a,PPM=-4000,TIMELINE=1".
    setup.device = "sim:NAME=" + name + ",PPM=" + std::to_string(ppm_) + extra;
    setup.files = name;
    setup.direction = direction;
    return setup;
  }

  int64_t Lead() const {
    const auto &events = tracker_.events();
    return !events.empty() && events.front().kind == Event::kLeadingSilence
               ? static_cast<int64_t>(events.front().frames)
               : 0;
  }

  // Where source frame `index` lies in the played file: after the leading
  // silence, moved on by every silence before it and back by every chunk
  // skipped. False for a frame that was skipped.
  bool PlayedOffset(int64_t index, int64_t *offset) const {
    int64_t shift = Lead();
    for (const Event &e : tracker_.events()) {
      if (e.kind == Event::kLeadingSilence) continue;
      if (e.expected > static_cast<double>(index)) break;
      if (e.kind == Event::kLost && static_cast<double>(index) < e.landed) return false;
      shift += static_cast<int64_t>(e.kind == Event::kSilence ? e.frames : -e.frames);
    }
    *offset = index + shift;
    return true;
  }

  // Latency of every stamped chunk after the start-up: from the pump's
  // fetch to the card playing its first frame.
  void ConcludePlayback() {
    play_.events = tracker_.events();
    play_.seconds = static_cast<double>(tracker_.signal_frames()) / kRate;
    std::vector<std::pair<double, double>> fetched;
    const double first = source_->stamps() ? source_->stamp(0).seconds : 0;
    for (size_t i = 0; i < source_->stamps(); ++i) {
      const SignalSource::Stamp stamp = source_->stamp(i);
      fetched.emplace_back(stamp.seconds, static_cast<double>(stamp.index));
      int64_t offset = 0;
      double played = 0;
      if (stamp.seconds < first + kStartSeconds || !PlayedOffset(stamp.index, &offset) ||
          !timeline_.PlayedAt(offset, &played)) {
        continue;
      }
      play_.latency.Add(played - stamp.seconds);
    }
    play_.pumpPpm = PumpPpm(fetched);
  }

  // Capture latency up to a constant (the card's start): delivery time less
  // the card time of the chunk's first frame.
  void ConcludeCapture() {
    ContinuityTracker &tracker = capture_->tracker();
    capture_result_.events = tracker.events();
    capture_result_.seconds = static_cast<double>(tracker.signal_frames()) / kRate;
    const auto &stamps = capture_->stamps();
    const double cardRate = kRate * (1 + ppm_ * 1e-6);
    for (const auto &[seconds, index] : stamps) {
      if (seconds >= stamps.front().first + kStartSeconds) capture_result_.latency.Add(seconds - index / cardRate);
    }
    capture_result_.pumpPpm = PumpPpm(stamps);
  }

  long ppm_;
  std::string playName_, captureName_;
  ContinuityTracker tracker_;  // the played file
  Timeline timeline_;
  SignalSource *source_ = nullptr;
  StampedCapture *capture_ = nullptr;
  std::unique_ptr<SoakStream> playback_, capturing_;
  int64_t position_ = 0, released_ = 0;
  DirectionResult play_, capture_result_;
};

std::string Frames(const Heard &h) {
  char text[160];
  snprintf(text, sizeof(text), "%.0f / %.0f / %.0f", h.lost, h.silent, h.repeated + h.invalid);
  return text;
}

bool Clean(const DirectionResult &r) { return r.ran && Heard(r.events).events == 0; }

void PrintDirection(FILE *out, const char *what, const DirectionResult &r, bool playback) {
  const Heard h(r.events);
  if (!r.ran) {
    fprintf(out, "  %s: the stream did not start\n", what);
    return;
  }
  fprintf(out, "  %s: %.1f s of signal; after the start %.0f frames %s, %.0f padded, %.0f repeated, %.0f invalid\n",
          what, r.seconds, h.lost, playback ? "skipped" : "lost", h.silent, h.repeated, h.invalid);
  if (playback) {
    fprintf(out, "    latency from fetch to play %.1f..%.1f ms (%.1f ms wide, %zu chunks)", r.latency.low * 1e3,
            r.latency.high * 1e3, r.latency.Width() * 1e3, r.latency.samples);
  } else {
    fprintf(out, "    latency from card to delivery moves within %.1f ms (%zu chunks)", r.latency.Width() * 1e3,
            r.latency.samples);
  }
  fprintf(out, "; the pump ran %+.1f ppm against the system clock\n", r.pumpPpm);
  int shown = 0;
  for (const Event &e : r.events) {
    if (e.kind == Event::kLeadingSilence || e.kind == Event::kTrailingSilence) continue;
    if (++shown > 5) break;
    fprintf(out, "    heard at %.2f s of signal: %s, %.0f frames\n", static_cast<double>(e.signal) / kRate,
            KindName(e.kind), e.frames);
  }
}

void AppendMarkdown(const std::string &path, const DriftRun &run, double seconds) {
  FILE *out = fopen(path.c_str(), "a");
  if (out == nullptr) return;
  const long ppm = run.ppm();
  const DirectionResult &p = run.playback();
  const DirectionResult &c = run.capture();
  fprintf(out, "| drift %+ld ppm, %.0f s: playback frames skipped / padded / repeated after the start | %s | 0 | %s |\n",
          ppm, seconds, Frames(Heard(p.events)).c_str(), Clean(p) ? "PASS" : "FAIL");
  fprintf(out,
          "| drift %+ld ppm: playback latency from fetch to play (device ring and card queue) | %.0f..%.0f ms "
          "(%.0f ms wide), pump %+.0f ppm | bounded | info |\n",
          ppm, p.latency.low * 1e3, p.latency.high * 1e3, p.latency.Width() * 1e3, p.pumpPpm);
  fprintf(out, "| drift %+ld ppm, %.0f s: capture frames lost / padded / repeated after the start | %s | 0 | %s |\n",
          ppm, seconds, Frames(Heard(c.events)).c_str(), Clean(c) ? "PASS" : "FAIL");
  fprintf(out,
          "| drift %+ld ppm: capture latency from card to delivery moves within | %.0f ms, pump %+.0f ppm | bounded | "
          "info |\n",
          ppm, c.latency.Width() * 1e3, c.pumpPpm);
  fclose(out);
}

void AppendReanchors(const std::string &path, long reanchors) {
  FILE *out = fopen(path.c_str(), "a");
  if (out == nullptr) return;
  fprintf(out, "| drift: pump re-anchors during the runs (a worker stalled over 40 ms) | %ld | 0 on an idle machine | info |\n",
          reanchors);
  fclose(out);
}

std::vector<long> ParsePpms(const std::string &text) {
  std::vector<long> ppms;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char *end = nullptr;
    const long v = strtol(item.c_str(), &end, 10);
    if (end == item.c_str() || *end != '\0' || std::labs(v) > 500000) return {};
    ppms.push_back(v);
  }
  return ppms;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options(argc, argv);
  const std::vector<long> ppms = ParsePpms(options.Text("ppm", "200,-200"));
  const double seconds = options.Number("seconds", 60);
  // Two cards per offset, named a, b, c, ...: sim's devices take any name.
  constexpr size_t kMaxRuns = 13;
  if (!options.Unknown({"ppm", "seconds", "markdown", "keep"}).empty() || ppms.empty() || ppms.size() > kMaxRuns ||
      seconds < 5) {
    fprintf(stderr, "usage: %s [--ppm 200,-200] [--seconds 60 (at least 5)] [--markdown FILE] [--keep]\n", argv[0]);
    return 2;
  }
  if (options.Flag("keep")) setenv("OSTREL_SIM_KEEP", "1", 1);
  const std::string dir = simcard::SimCard::Setup("drift");
  LibraryLog log(dir + "/ostrel.log");
  FILE *out = log.report();
  const int threads = TakeProcessFigures().threads;
  // Workers end a moment after they are stopped and log as they go.
  struct QuietEnd {
    int threads;
    ~QuietEnd() {
      WaitFor([this] { return TakeProcessFigures().threads <= threads; }, 5);
    }
  } quiet_end{threads};

  std::vector<std::unique_ptr<DriftRun>> runs;
  for (size_t i = 0; i < ppms.size(); ++i) {
    runs.push_back(std::make_unique<DriftRun>(ppms[i], static_cast<char>('a' + 2 * i),
                                              static_cast<char>('b' + 2 * i), seconds));
  }
  fprintf(out, "%zu card clock offsets, a playback and a capture stream each, %.0f s:\n", runs.size(), seconds);
  fflush(out);
  for (auto &run : runs) run->Start();
  const double start = NowSeconds();
  double progress = start + kProgressSeconds;
  while (NowSeconds() < start + seconds) {
    usleep(static_cast<useconds_t>(std::min(kPollSeconds, start + seconds - NowSeconds()) * 1e6));
    for (auto &run : runs) run->Update();
    if (NowSeconds() >= progress) {
      progress += kProgressSeconds;
      fprintf(out, "  %.0f s:", NowSeconds() - start);
      for (auto &run : runs) fprintf(out, " %+ld ppm %d events;", run->ppm(), run->EventsSoFar());
      fprintf(out, " (playback so far)\n");
      fflush(out);
    }
  }
  bool clean = true;
  for (auto &run : runs) {
    run->Stop();
    fprintf(out, "card clock %+ld ppm:\n", run->ppm());
    PrintDirection(out, "playback", run->playback(), true);
    PrintDirection(out, "capture", run->capture(), false);
    clean = clean && Clean(run->playback()) && Clean(run->capture());
    if (!options.Text("markdown", "").empty()) AppendMarkdown(options.Text("markdown", ""), *run, seconds);
  }
  // A worker the machine stalls for more than 40 ms gives up the lost time:
  // the fill jumps, and a playback ring may run dry. That is the machine's,
  // not the card clock's.
  const long reanchors = log.CountLines("KelPCMCountDelay count(");
  fprintf(out, "pump re-anchors (a worker stalled for more than 40 ms), all streams: %ld\n", reanchors);
  if (!options.Text("markdown", "").empty()) AppendReanchors(options.Text("markdown", ""), reanchors);
  fprintf(out, "RESULT: %s\n", clean ? "no frame skipped, lost, padded or repeated after the start"
                                     : "frames were skipped, lost, padded or repeated");
  return clean ? 0 : 1;
}
