// ostrel_soak: four simulated cards, each with a playback and a capture
// stream through the request interface, some converted and some not, with
// XRUNs injected every few seconds, one CPU hog per core at normal priority
// and one stream paused and played again every second. Every chunk carries
// its place in the source, so each one lost, repeated or replaced by silence
// is found. The only losses accepted are a play request's start-up silence
// and the card's queue at each XRUN; a pause plays all that was handed over.
//   ostrel_soak [--seconds 60] [--hogs N] [--progress 10] [--markdown FILE] [--keep] [--events]
//               [--inject-faults] [--latency MS]
// --latency plays every stream with KelPCMPlayWithLatency at MS: the card's
// buffer, and so the loss an XRUN may cost, is that long; XRUNs still come
// every 3 to 5 s.
// Exit status 0 when nothing was lost beyond those, every XRUN was recovered
// and memory, descriptors and threads stayed flat; 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/soak_account.h"
#include "bench/soak/soak_report.h"
#include "bench/soak/soak_streams.h"
#include "bench/soak/soak_system.h"
#include "support/simcard.h"

namespace {

using namespace soak;

constexpr double kWarmSeconds = 5;
constexpr double kCycleSeconds = 1;
constexpr double kTeardownSeconds = 5;
constexpr double kXrunLossSeconds = 0.15;  // the card's queue: its 150 ms buffer
constexpr int kDefaultLatencyMs = 150;
constexpr double kRecoverySeconds = 1.0;   // losses this soon after an XRUN are its own
constexpr long kMemoryGrowthKib = 1024;
constexpr int kFaultEveryChunks = 500;  // --inject-faults: a chunk dropped and one repeated every 5 s

struct Plan {
  StreamSetup setup;
  SignalCode::Type type;
  double value_per_index;  // of the ramp's source
};

// A stream on `card`; its device asks the card for an XRUN every
// `xrun_every` periods.
StreamSetup MakeSetup(const char *label, const char *card, int direction, int app_rate, int app_channels, int dev_rate,
                      int dev_channels, long xrun_every, bool cycled = false) {
  StreamSetup setup;
  setup.label = label;
  setup.files = card;
  setup.device = xrun_every > 0 ? std::string(card) + ":XRUN_EVERY=" + std::to_string(xrun_every) : card;
  setup.direction = direction;
  setup.app_rate = app_rate;
  setup.app_channels = app_channels;
  setup.dev_rate = dev_rate;
  setup.dev_channels = dev_channels;
  setup.xrun_every = xrun_every;
  setup.cycled = cycled;
  return setup;
}

// Unconverted directions carry the card's index pattern, converted ones a
// ramp; converted captures loop a ramp file on the card (SOURCE unset, so
// the card takes NAME.capture.raw). XRUNs come every 3 to 5 s (periods of
// 37.5 ms).
std::vector<Plan> SoakPlan() {
  const int P = KELPCM_PLAYBACK, C = KELPCM_CAPTURE;
  const auto kPattern = SignalCode::kPattern, kRamp = SignalCode::kRamp;
  return {
      {MakeSetup("sim0 playback 48k/2", "sim0", P, 48000, 2, 48000, 2, 80), kPattern, 1},
      {MakeSetup("sim0 capture 48k/2", "sim0", C, 48000, 2, 48000, 2, 80), kPattern, 1},
      {MakeSetup("sim1 playback 16k/2>48k/1", "sim1", P, 16000, 2, 48000, 1, 107), kRamp, 1},
      {MakeSetup("sim1 capture 48k/1>16k/2", "sim1", C, 16000, 2, 48000, 1, 107), kRamp, 1.0 / 3},
      {MakeSetup("sim2 playback 48k/2, cycled", "sim2", P, 48000, 2, 48000, 2, 0, true), kPattern, 1},
      {MakeSetup("sim2 capture 48k/2", "sim2", C, 48000, 2, 48000, 2, 133), kPattern, 1},
      {MakeSetup("sim3 playback 8k/1>48k/2", "sim3", P, 8000, 1, 48000, 2, 93), kRamp, 1},
      {MakeSetup("sim3 capture 48k/2>8k/1", "sim3", C, 8000, 1, 48000, 2, 93), kRamp, 1.0 / 6},
  };
}

// Every stream at `latency_ms`: the card's periods shrink with its buffer,
// so as many more of them pass between XRUNs.
void PlayAtLatency(std::vector<Plan> *plans, int latency_ms) {
  if (latency_ms <= 0) return;
  for (Plan &plan : *plans) {
    StreamSetup &s = plan.setup;
    s.latency_ms = latency_ms;
    if (s.xrun_every <= 0) continue;
    s.xrun_every = s.xrun_every * kDefaultLatencyMs / latency_ms;
    s.device = s.files + ":XRUN_EVERY=" + std::to_string(s.xrun_every);
  }
}

// What the tracker of a direction decodes: the scanned side is the card for
// playback (its played file) and the application for capture.
SignalCode CodeFor(const Plan &plan) {
  const StreamSetup &s = plan.setup;
  if (plan.type == SignalCode::kPattern) return PatternCode();
  if (s.direction == KELPCM_PLAYBACK) return RampCode(plan.value_per_index, s.app_rate, s.dev_rate, s.dev_channels);
  return RampCode(plan.value_per_index, s.dev_rate, s.app_rate, s.app_channels);
}

std::unique_ptr<Endpoint> MakeEndpoint(const Plan &plan, int fault_every) {
  if (plan.setup.direction == KELPCM_CAPTURE) {
    auto check = std::make_unique<CaptureCheck>(CodeFor(plan));
    check->InjectFaults(fault_every);
    return check;
  }
  auto source =
      std::make_unique<SignalSource>(plan.type, static_cast<unsigned>(plan.setup.app_channels), plan.value_per_index);
  source->InjectFaults(fault_every);
  return source;
}

void WriteCaptureRamps(const std::vector<Plan> &plans) {
  for (const Plan &plan : plans) {
    if (plan.setup.direction != KELPCM_CAPTURE || plan.type != SignalCode::kRamp) continue;
    const SignalCode code = CodeFor(plan);
    const size_t frames = static_cast<size_t>(code.period);
    std::vector<int16_t> samples(frames * static_cast<size_t>(plan.setup.dev_channels));
    FillRamp(samples.data(), 0, frames, static_cast<unsigned>(plan.setup.dev_channels), plan.value_per_index);
    simcard::SimCard::WriteCaptureSource(plan.setup.files, samples);
  }
}

Expectations ExpectationsFor(const SoakStream &stream, long period_frames) {
  const StreamSetup &s = stream.setup();
  const bool playback = s.direction == KELPCM_PLAYBACK;
  Expectations e;
  e.playback = playback;
  e.rate = playback ? s.dev_rate : s.app_rate;
  e.chunk = e.rate / 100;
  e.xrun_every = static_cast<double>(s.xrun_every * period_frames);
  e.card_to_scanned = e.rate / s.dev_rate;
  // A converted direction's ramp places a loss to a quarter of a chunk.
  const double queue_seconds = s.latency_ms > 0 ? s.latency_ms / 1000.0 : kXrunLossSeconds;
  e.xrun_loss_bound = queue_seconds * e.rate + (s.converted() ? e.chunk / 4 : 0);
  e.recovery_window = kRecoverySeconds * e.rate;
  e.open_seconds = stream.open_seconds();
  e.play_starts = stream.play_starts();
  const auto *source = dynamic_cast<const SignalSource *>(stream.endpoint());
  if (playback && source != nullptr) e.handed_over = static_cast<double>(source->next_index());
  e.scanned_per_index = playback ? static_cast<double>(s.dev_rate) / s.app_rate : 1;
  return e;
}

class Soak {
 public:
  Soak(const Options &options, FILE *report, LibraryLog *log)
      : seconds_(options.Number("seconds", 60)),
        hogs_(static_cast<int>(options.Number("hogs", std::thread::hardware_concurrency()))),
        progress_(options.Number("progress", 10)),
        markdown_(options.Text("markdown", "")),
        show_events_(options.Flag("events")),
        fault_every_(options.Flag("inject-faults") ? kFaultEveryChunks : 0),
        latency_ms_(static_cast<int>(options.Number("latency", 0))),
        report_(report),
        log_(log) {}

  int Run() {
    std::vector<Plan> plans = SoakPlan();
    PlayAtLatency(&plans, latency_ms_);
    WriteCaptureRamps(plans);
    for (const Plan &plan : plans) {
      periods_.push_back(CardPeriodFrames(plan.setup));
      streams_.push_back(std::make_unique<SoakStream>(plan.setup, MakeEndpoint(plan, fault_every_)));
    }
    // After libasound has loaded its configuration and the card's module.
    figures_.start = TakeProcessFigures();
    fprintf(report_, "Ostrel soak: %.0f s, %zu streams on 4 simulated cards, %d CPU hogs at SCHED_OTHER\n", seconds_,
            streams_.size(), hogs_);
    if (latency_ms_ > 0) fprintf(report_, "every stream played with a latency of %d ms\n", latency_ms_);
    if (fault_every_ > 0) {
      fprintf(report_,
              "faults injected on the application side: per stream one chunk dropped and one repeated every "
              "%d chunks; the soak must find them and fail\n",
              fault_every_);
    }
    const bool started = StartAll();
    if (started) Drive();
    const bool released = StopAll();
    return Analyse(plans, started && released);
  }

 private:
  bool StartAll() {
    bool ok = true;
    for (auto &stream : streams_) {
      if (!stream->Play()) {
        fprintf(report_, "FAILED: %s did not open\n", stream->setup().label.c_str());
        ok = false;
      }
    }
    return ok;
  }

  void Drive() {
    CpuHogs hogs(hogs_, seconds_ + 1);
    const double start = NowSeconds();
    double next_cycle = start + kCycleSeconds;
    double next_progress = start + progress_;
    bool warm = false;
    PrintProgressHeader(report_);
    while (NowSeconds() - start < seconds_) {
      usleep(20000);
      const double now = NowSeconds();
      if (!warm && now - start >= std::min(kWarmSeconds, seconds_ / 4)) {
        figures_.warm = TakeProcessFigures();
        warm = true;
      }
      if (now >= next_cycle) {
        CycleStreams();
        next_cycle += kCycleSeconds;
      }
      if (progress_ > 0 && now >= next_progress) {
        PrintProgress(report_, now - start, TakeProcessFigures());
        next_progress += progress_;
      }
      figures_.Observe(TakeProcessFigures());
    }
    figures_.running_end = TakeProcessFigures();
    hogs.Stop();
  }

  void CycleStreams() {
    for (auto &stream : streams_) {
      if (!stream->setup().cycled) continue;
      if (!stream->Pause() || !stream->Play()) ++cycle_failures_;
    }
  }

  bool StopAll() {
    bool ok = true;
    for (auto &stream : streams_) {
      if (stream->open() && !stream->Pause()) ok = false;
    }
    for (auto &stream : streams_) {
      if (stream->plays() > 0 && !stream->StopWorker()) ok = false;
    }
    const int threads = figures_.start.threads;
    const int descriptors = figures_.start.descriptors;
    WaitFor(
        [&] {
          const ProcessFigures now = TakeProcessFigures();
          return now.threads <= threads && now.descriptors <= descriptors;
        },
        kTeardownSeconds);
    figures_.released = TakeProcessFigures();
    return ok;
  }

  int Analyse(const std::vector<Plan> &plans, bool lifecycle_ok) {
    std::vector<StreamResult> results;
    for (size_t i = 0; i < streams_.size(); ++i) results.push_back(AnalyseStream(plans[i], *streams_[i], periods_[i]));
    const LogCounts counts = CountLog(*log_);
    SoakVerdict verdict = Judge(results, figures_, kMemoryGrowthKib);
    if (!lifecycle_ok) verdict.Fail("a stream did not open, pause or stop in time");
    if (cycle_failures_ > 0) verdict.Fail("a pause and play of the cycled stream failed");
    PrintStreamTable(report_, results);
    PrintProcessTable(report_, figures_, kMemoryGrowthKib);
    PrintLogCounts(report_, counts);
    PrintVerdict(report_, verdict);
    if (!markdown_.empty()) AppendSoakFigures(markdown_, seconds_, results, figures_, counts, kMemoryGrowthKib);
    return verdict.passed ? 0 : 1;
  }

  StreamResult AnalyseStream(const Plan &plan, SoakStream &stream, long period) {
    StreamResult result;
    result.label = plan.setup.label;
    result.cycled = plan.setup.cycled;
    result.open_seconds = stream.open_seconds();
    result.plays = stream.plays();
    const Expectations expect = ExpectationsFor(stream, period);
    if (plan.setup.direction == KELPCM_CAPTURE) {
      ContinuityTracker &tracker = static_cast<CaptureCheck *>(stream.endpoint())->tracker();
      tracker.Finish();
      result.accounting = Account(tracker, expect);
      if (show_events_) PrintEvents(report_, plan.setup.label, tracker, expect.rate);
    } else {
      ContinuityTracker tracker(CodeFor(plan));
      ScanFile(simcard::SimCard::PlayedPath(plan.setup.files), &tracker);
      tracker.Finish();
      result.accounting = Account(tracker, expect);
      if (show_events_) PrintEvents(report_, plan.setup.label, tracker, expect.rate);
    }
    result.accounting.plays = stream.plays();
    return result;
  }

  double seconds_;
  int hogs_;
  double progress_;
  std::string markdown_;
  bool show_events_;
  int fault_every_;
  int latency_ms_;
  FILE *report_;
  LibraryLog *log_;
  std::vector<std::unique_ptr<SoakStream>> streams_;
  std::vector<long> periods_;
  SoakFigures figures_;
  int cycle_failures_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const Options options(argc, argv);
  const std::vector<std::string> unknown =
      options.Unknown({"seconds", "hogs", "progress", "markdown", "keep", "events", "inject-faults", "latency"});
  if (!unknown.empty()) {
    fprintf(
        stderr,
        "usage: %s [--seconds 60] [--hogs N] [--progress 10] [--markdown FILE] [--keep] [--events] [--inject-faults] "
        "[--latency MS]\n",
        argv[0]);
    return 2;
  }
  if (options.Flag("keep")) setenv("OSTREL_SIM_KEEP", "1", 1);
  const std::string dir = simcard::SimCard::Setup("soak");
  LibraryLog log(dir + "/ostrel.log");
  if (options.Flag("keep")) fprintf(log.report(), "card files and library log in %s\n", dir.c_str());
  Soak soak(options, log.report(), &log);
  return soak.Run();
}
