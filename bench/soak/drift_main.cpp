// ostrel_drift: how long a playback stream plays on a card whose clock runs
// fast or slow before its device ring first runs dry or overflows, and what
// is heard then. The pump keeps the monotonic clock's 10 ms grid and the
// card takes frames at its own rate; nothing compensates, so the ring's fill
// level, seen as the latency from the pump's fetch of a chunk to the card
// playing it, moves by the drift until the ring runs dry or overflows.
//   ostrel_drift [--ppm 200] [--max-seconds 60] [--calibrate-ppm 20000] [--events 3] [--markdown FILE]
// The run at --ppm is measured directly when the event comes within
// --max-seconds. Otherwise the time is estimated from the latency's slope at
// --ppm and the latency margin that a run at --calibrate-ppm (same sign, so
// the event comes soon) used up before its event.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/soak/soak_lock_probe.h"
#include "bench/soak/soak_signal.h"
#include "bench/soak/soak_streams.h"
#include "bench/soak/soak_system.h"
#include "support/simcard.h"

namespace {

using namespace soak;

constexpr int kRate = 48000;
constexpr int kChunkFrames = kRate / 100;
constexpr int kStampEveryChunks = 10;
constexpr double kPollSeconds = 0.5;
constexpr double kChunkSeconds = 0.01;

struct LinearFit {
  double slope = 0;      // latency seconds per second
  double intercept = 0;  // latency at time 0, seconds
  double residual = 0;   // RMS of what the line leaves, seconds
  size_t samples = 0;
  double At(double t) const { return intercept + slope * t; }
};

LinearFit Fit(const std::vector<std::pair<double, double>> &points) {
  LinearFit fit;
  fit.samples = points.size();
  if (points.size() < 2) return fit;
  double st = 0, sl = 0, stt = 0, stl = 0;
  for (const auto &[t, l] : points) {
    st += t;
    sl += l;
    stt += t * t;
    stl += t * l;
  }
  const double n = static_cast<double>(points.size());
  const double denominator = n * stt - st * st;
  fit.slope = denominator != 0 ? (n * stl - st * sl) / denominator : 0;
  fit.intercept = (sl - fit.slope * st) / n;
  double squares = 0;
  for (const auto &[t, l] : points) squares += (l - fit.At(t)) * (l - fit.At(t));
  fit.residual = std::sqrt(squares / n);
  return fit;
}

// The card's timeline, read as it grows: the first frame of each period
// (counted from the open) and the monotonic time the card played it.
class Timeline {
 public:
  Timeline(const std::string &path, long ppm) : path_(path), frame_ns_(1e9 / (kRate * (1 + ppm * 1e-6))) {}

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
    *seconds = (static_cast<double>(entry.ns) + static_cast<double>(offset - entry.frame) * frame_ns_) * 1e-9;
    return true;
  }

 private:
  std::string path_;
  double frame_ns_;
  std::streamoff read_ = 0;
  std::vector<simcard::TimelineEntry> entries_;
};

struct DriftResult {
  long ppm = 0;
  int busy_silent_chunks = 0;   // set aside: a busy lock gave the card a chunk of silence (the ring gains a chunk)
  int busy_lost_chunks = 0;     // set aside: a busy lock discarded a chunk (the ring loses one)
  bool reached = false;         // the ring ran dry or overflowed within the run
  double played_s = 0;          // audio played before the event (or before the run ended)
  std::vector<Event> events;    // what was heard, in order, after the start
  std::vector<double> event_s;  // when, in seconds of audio played
  LinearFit latency;            // the drift alone, before the first event (busy locks' chunks taken out)
  double latency_at_event = 0;  // as it was, busy locks' chunks included, just before the event
  double Margin() const { return std::fabs(latency_at_event - latency.intercept); }
  double DriftAloneSeconds() const { return latency.slope != 0 ? Margin() / std::fabs(latency.slope) : 0; }
};

class DriftRun {
 public:
  DriftRun(const std::string &card, long ppm, double max_seconds, size_t events_wanted)
      : card_(card),
        ppm_(ppm),
        max_seconds_(max_seconds),
        events_wanted_(events_wanted),
        tracker_(PatternCode()),
        timeline_(simcard::SimCard::TimelinePath(card), ppm) {}

  DriftResult Run() {
    StreamSetup setup;
    setup.label = "drift";
    setup.device = card_ + ":PPM=" + std::to_string(ppm_) + ",TIMELINE=1";
    setup.files = card_;
    auto source = std::make_unique<SignalSource>(SignalCode::kPattern, 2);
    source_ = source.get();
    source_->KeepStamps(static_cast<size_t>(max_seconds_ * 100 / kStampEveryChunks) + 100, kStampEveryChunks);
    SoakStream stream(setup, std::move(source));
    result_.ppm = ppm_;
    if (stream.Play()) Watch();
    stream.Pause();
    stream.StopWorker();
    Update();
    Conclude();
    return result_;
  }

 private:
  // Long enough after the first event for the others wanted: the drift
  // moves the ring by one chunk in chunk / drift seconds.
  double FollowSeconds() const {
    return (static_cast<double>(events_wanted_) - 0.8) * kChunkSeconds / (std::labs(ppm_) * 1e-6) + 2;
  }

  void Watch() {
    const double start = NowSeconds();
    double follow_until = start + max_seconds_;
    while (NowSeconds() < follow_until) {
      usleep(static_cast<useconds_t>(kPollSeconds * 1e6));
      Update();
      if (!result_.reached && FirstEvent() != nullptr) {
        result_.reached = true;
        follow_until = std::min(follow_until, NowSeconds() + FollowSeconds());
      }
      if (Heard().size() >= events_wanted_) break;
    }
  }

  // Busy locks are counted before the played file is read: a chunk the lock
  // cost reaches the file a card queue later.
  void Update() {
    const BusyLocks locks = CountedBusyLocks();
    unclaimed_reads_ += locks.reads - counted_reads_;
    unclaimed_writes_ += locks.writes - counted_writes_;
    counted_reads_ = locks.reads;
    counted_writes_ = locks.writes;
    position_ = ScanFile(simcard::SimCard::PlayedPath(card_), &tracker_, position_);
    timeline_.Update();
    ClaimBusyLockChunks();
  }

  // A single chunk of silence or a single chunk skipped, with a busy lock
  // counted for it, is the lock's and not the drift's.
  void ClaimBusyLockChunks() {
    const std::vector<Event> &events = tracker_.events();
    for (; claimed_upto_ < events.size(); ++claimed_upto_) {
      const Event &e = events[claimed_upto_];
      const bool one_chunk = e.frames == kChunkFrames;
      long *pool = e.kind == Event::kSilence ? &unclaimed_reads_
                   : e.kind == Event::kLost  ? &unclaimed_writes_
                                             : nullptr;
      const bool busy = one_chunk && pool != nullptr && *pool > 0;
      if (busy) --*pool;
      busy_.push_back(busy);
      if (busy) ++(e.kind == Event::kSilence ? result_.busy_silent_chunks : result_.busy_lost_chunks);
    }
  }

  // Events after the leading silence that the drift caused.
  std::vector<const Event *> Heard() const {
    std::vector<const Event *> heard;
    for (size_t i = 0; i < busy_.size(); ++i) {
      const Event &e = tracker_.events()[i];
      if (e.kind != Event::kLeadingSilence && !busy_[i]) heard.push_back(&e);
    }
    return heard;
  }

  const Event *FirstEvent() const {
    const std::vector<const Event *> heard = Heard();
    return heard.empty() ? nullptr : heard.front();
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

  // Latency of every stamped chunk played before the first event: from the
  // pump's fetch to the card playing its first frame. Read at the frame's
  // place in the played file it is the latency as it was; read at the place
  // the frame would have had without the busy locks' chunks it is the drift
  // alone.
  void Conclude() {
    double audio_start = 0;
    if (!timeline_.PlayedAt(Lead(), &audio_start)) return;
    const Event *first = result_.reached ? FirstEvent() : nullptr;
    const double end_index = first ? first->expected : tracker_.last_index();
    std::vector<std::pair<double, double>> drift;
    for (size_t i = 0; i < source_->stamps(); ++i) {
      const SignalSource::Stamp stamp = source_->stamp(i);
      int64_t offset = 0;
      double played = 0, unshifted = 0;
      if (static_cast<double>(stamp.index + kChunkFrames) > end_index || !PlayedOffset(stamp.index, &offset) ||
          !timeline_.PlayedAt(offset, &played) || !timeline_.PlayedAt(Lead() + stamp.index, &unshifted)) {
        continue;
      }
      drift.emplace_back(unshifted - audio_start, unshifted - stamp.seconds);
      result_.latency_at_event = played - stamp.seconds;
    }
    result_.latency = Fit(drift);
    for (const Event *e : Heard()) {
      double at = 0;
      if (!timeline_.PlayedAt(e->offset, &at)) continue;
      result_.events.push_back(*e);
      result_.event_s.push_back(at - audio_start);
    }
    result_.played_s = result_.reached && !result_.event_s.empty()
                           ? result_.event_s.front()
                           : static_cast<double>(tracker_.signal_frames()) / kRate;
    if (!result_.reached) result_.latency_at_event = result_.latency.At(result_.played_s);
  }

  std::string card_;
  long ppm_;
  double max_seconds_;
  size_t events_wanted_;
  ContinuityTracker tracker_;
  Timeline timeline_;
  SignalSource *source_ = nullptr;
  int64_t position_ = 0;
  long counted_reads_ = 0, counted_writes_ = 0;
  long unclaimed_reads_ = 0, unclaimed_writes_ = 0;
  size_t claimed_upto_ = 0;
  std::vector<bool> busy_;
  DriftResult result_;
};

const char *RingEvent(long ppm) { return ppm > 0 ? "runs dry" : "overflows"; }

std::string Heard(const Event &e) {
  char text[96];
  const double ms = e.frames * 1000.0 / kRate;
  if (e.kind == Event::kSilence) {
    snprintf(text, sizeof(text), "%.1f ms of silence (%.0f frames)", ms, e.frames);
  } else if (e.kind == Event::kLost) {
    snprintf(text, sizeof(text), "%.1f ms of audio skipped (%.0f frames)", ms, e.frames);
  } else {
    snprintf(text, sizeof(text), "%s, %.0f frames", KindName(e.kind), e.frames);
  }
  return text;
}

double Interval(const DriftResult &r) {
  if (r.event_s.size() < 2) return 0;
  return (r.event_s.back() - r.event_s.front()) / static_cast<double>(r.event_s.size() - 1);
}

void PrintRun(FILE *out, const char *what, const DriftResult &r) {
  fprintf(out, "%s: card clock %+ld ppm: ", what, r.ppm);
  if (r.reached) {
    fprintf(out, "the ring %s after %.1f s of audio\n", RingEvent(r.ppm), r.played_s);
  } else {
    fprintf(out, "%.1f s of audio without a gap (run ended)\n", r.played_s);
  }
  fprintf(
      out,
      "  latency from fetch to play: %.1f ms at the start, drifting %+.4f ms per s (%zu chunks, residual %.1f ms)\n",
      r.latency.intercept * 1e3, r.latency.slope * 1e3, r.latency.samples, r.latency.residual * 1e3);
  if (r.reached) {
    fprintf(out, "  %.1f ms when the ring %s: a margin of %.1f ms, which the drift alone uses up in %.1f s\n",
            r.latency_at_event * 1e3, RingEvent(r.ppm), r.Margin() * 1e3, r.DriftAloneSeconds());
  }
  for (size_t i = 0; i < r.events.size(); ++i) {
    fprintf(out, "  heard at %8.2f s: %s\n", r.event_s[i], Heard(r.events[i]).c_str());
  }
  if (r.events.size() >= 2) fprintf(out, "  then one every %.2f s\n", Interval(r));
  if (r.busy_silent_chunks + r.busy_lost_chunks > 0) {
    fprintf(out,
            "  set aside, a busy ring lock's (counted as they happened): %d chunks of silence (each leaves the ring a "
            "chunk fuller) and %d chunks skipped (each a chunk emptier)\n",
            r.busy_silent_chunks, r.busy_lost_chunks);
  }
}

struct Estimate {
  bool direct = false;
  double seconds = 0;
  double interval = 0;  // between the events that follow
  std::string heard;
  std::string how;
};

// The margin is the latency the calibration run used up before its event;
// the run at the asked drift uses it up at its own slope.
Estimate EstimateFrom(const DriftResult &asked, const DriftResult &calibration) {
  Estimate e;
  const double margin = calibration.Margin();
  const double slope = std::fabs(asked.latency.slope);
  e.seconds = slope > 0 ? margin / slope : 0;
  e.interval = Interval(calibration) * std::fabs(static_cast<double>(calibration.ppm) / static_cast<double>(asked.ppm));
  if (!calibration.events.empty()) e.heard = Heard(calibration.events.front());
  char how[200];
  snprintf(how, sizeof(how),
           "estimated: latency slope %+.4f ms/s over %.0f s at %+ld ppm, margin %.1f ms used up by a %+ld ppm run",
           asked.latency.slope * 1e3, asked.played_s, asked.ppm, margin * 1e3, calibration.ppm);
  e.how = how;
  return e;
}

Estimate Direct(const DriftResult &r) {
  Estimate e;
  e.direct = true;
  e.seconds = r.played_s;
  e.interval = Interval(r);
  if (!r.events.empty()) e.heard = Heard(r.events.front());
  e.how = "measured directly";
  return e;
}

std::string Every(double interval) {
  if (interval <= 0) return "not seen in the run";
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", interval);
  return text;
}

void AppendMarkdown(const std::string &path, long ppm, const Estimate &e) {
  FILE *out = fopen(path.c_str(), "a");
  if (out == nullptr) return;
  fprintf(out,
          "| drift %+ld ppm: playback until the device ring %s | %.0f s (%s) | none designed (no drift compensation) | "
          "info |\n",
          ppm, RingEvent(ppm), e.seconds, e.direct ? "measured" : "estimated");
  fprintf(out, "| drift %+ld ppm: heard then | %s, then again every %s | - | info |\n", ppm, e.heard.c_str(),
          Every(e.interval).c_str());
  fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
  const Options options(argc, argv);
  if (!options.Unknown({"ppm", "max-seconds", "calibrate-ppm", "events", "markdown", "keep"}).empty()) {
    fprintf(
        stderr,
        "usage: %s [--ppm 200] [--max-seconds 60] [--calibrate-ppm 20000] [--events 3] [--markdown FILE] [--keep]\n",
        argv[0]);
    return 2;
  }
  const long ppm = static_cast<long>(options.Number("ppm", 200));
  const double max_seconds = options.Number("max-seconds", 60);
  const long calibrate = std::labs(static_cast<long>(options.Number("calibrate-ppm", 20000))) * (ppm < 0 ? -1 : 1);
  if (ppm == 0) {
    fprintf(stderr, "--ppm must not be 0: without drift the ring neither runs dry nor overflows\n");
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
  const size_t events = static_cast<size_t>(std::max(1.0, options.Number("events", 3)));
  const DriftResult asked = DriftRun("sim0", ppm, max_seconds, events).Run();
  PrintRun(out, "run", asked);
  Estimate estimate;
  if (asked.reached) {
    estimate = Direct(asked);
  } else {
    // Long enough at the calibration drift for the event and two more.
    const double needed = 3 * 0.4 / (std::fabs(static_cast<double>(calibrate)) * 1e-6) + 10;
    const DriftResult calibration = DriftRun("sim1", calibrate, std::min(needed, 600.0), 3).Run();
    PrintRun(out, "calibration", calibration);
    if (!calibration.reached) {
      fprintf(out, "RESULT: the calibration run did not reach its event; no estimate\n");
      return 1;
    }
    estimate = EstimateFrom(asked, calibration);
  }
  fprintf(out, "\n| card clock | the device ring | after | how | heard then | and then every |\n");
  fprintf(out, "| %+ld ppm | %s | %.0f s (%.1f min) | %s | %s | %s |\n", ppm, RingEvent(ppm), estimate.seconds,
          estimate.seconds / 60, estimate.how.c_str(), estimate.heard.c_str(), Every(estimate.interval).c_str());
  if (!options.Text("markdown", "").empty()) AppendMarkdown(options.Text("markdown", ""), ppm, estimate);
  return 0;
}
