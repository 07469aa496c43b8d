#include "bench/soak/soak_report.h"

#include <algorithm>
#include <cstdio>

#include "bench/soak/soak_build.h"

namespace soak {
namespace {

// Start-up and the restarts after XRUNs take a little of the card's time.
constexpr double kMinCoverage = 0.95;

// Milliseconds of every category over all streams (their rates differ).
struct Totals {
  double checked_s = 0, startup = 0, xrun_lost = 0, xrun_silence = 0, dry = 0, pause_lost = 0, pause_silence = 0;
  double beyond_lost = 0, beyond_repeated = 0, beyond_silence = 0, beyond_invalid = 0;
  int injected = 0, recovered = 0, pauses = 0, lock_lost = 0, lock_silent = 0;
  double coverage = 1e9;  // the lowest of the streams, in %

  void Add(const Accounting &a) {
    checked_s += static_cast<double>(a.signal) / a.rate;
    coverage = std::min(coverage, a.coverage * 100);
    startup += a.Ms(a.startup_silence);
    xrun_lost += a.Ms(a.xrun_lost);
    xrun_silence += a.Ms(a.xrun_silence);
    dry += a.Ms(a.dry_silence);
    pause_lost += a.Ms(a.pause_lost);
    pause_silence += a.Ms(a.pause_silence);
    beyond_lost += a.Ms(a.beyond_lost);
    beyond_repeated += a.Ms(a.beyond_repeated);
    beyond_silence += a.Ms(a.beyond_silence);
    beyond_invalid += a.Ms(a.beyond_invalid);
    injected += a.xruns_injected;
    recovered += a.xruns_recovered;
    pauses += a.pauses;
    lock_lost += a.lock_lost_chunks;
    lock_silent += a.lock_silent_chunks;
  }
  double Beyond() const { return beyond_lost + beyond_repeated + beyond_silence + beyond_invalid; }
};

Totals Sum(const std::vector<StreamResult> &results) {
  Totals totals;
  for (const StreamResult &r : results) totals.Add(r.accounting);
  return totals;
}

void PrintRow(FILE *out, const char *label, const Totals &t) {
  fprintf(out,
          "| %-28s | %9.1f | %6.1f | %8.0f | %5d/%-5d | %9.0f | %11.0f | %8.0f | %6d | %10.0f | %12.0f | %6d/%-6d | "
          "%5.0f/%.0f/%.0f/%.0f |\n",
          label, t.checked_s, t.coverage, t.startup, t.injected, t.recovered, t.xrun_lost, t.xrun_silence, t.dry,
          t.pauses, t.pause_lost, t.pause_silence, t.lock_lost, t.lock_silent, t.beyond_lost, t.beyond_repeated,
          t.beyond_silence, t.beyond_invalid);
}

const char *Mark(bool ok) { return ok ? "PASS" : "FAIL"; }

// Memory and threads, which a sanitizer makes its own.
const char *MarkOwn(bool ok) { return OSTREL_SOAK_SANITIZED ? "not judged (sanitizer)" : Mark(ok); }

}  // namespace

void SoakFigures::Observe(const ProcessFigures &now) {
  min_descriptors = std::min(min_descriptors, now.descriptors);
  max_descriptors = std::max(max_descriptors, now.descriptors);
  min_threads = std::min(min_threads, now.threads);
  max_threads = std::max(max_threads, now.threads);
  max_rss_kib = std::max(max_rss_kib, now.rss_kib);
}

LogCounts CountLog(const LibraryLog &log) {
  LogCounts counts;
  counts.playback_xruns = log.CountLines("snd_pcm_writei failed") + log.CountLines("write sound card failed");
  counts.capture_xruns = log.CountLines("read mic failed");
  counts.start_errors = log.CountLines("start error!");
  counts.prepare_errors = log.CountLines("strong error!");
  counts.pump_late = log.CountLines("KelPCMCountDelay count(");
  return counts;
}

SoakVerdict Judge(const std::vector<StreamResult> &results, const SoakFigures &figures, const BusyLocks &locks,
                  long growth_kib) {
  SoakVerdict verdict;
  const Totals totals = Sum(results);
  if (locks.counted && totals.lock_lost > locks.writes) {
    verdict.Fail("more chunks lost than ring writes that found the lock busy");
  }
  if (locks.counted && totals.lock_silent > locks.reads) {
    verdict.Fail("more chunks of silence than ring reads that found the lock busy");
  }
  for (const StreamResult &r : results) {
    const Accounting &a = r.accounting;
    if (a.beyond_lost + a.beyond_repeated + a.beyond_silence + a.beyond_invalid > 0) {
      verdict.Fail(r.label + ": audio lost, repeated or silent beyond the designed losses");
    }
    if (a.xruns_injected != a.xruns_recovered) verdict.Fail(r.label + ": an injected XRUN was not recovered");
    if (a.events_dropped > 0) verdict.Fail(r.label + ": more events than the tracker keeps");
    if (a.signal == 0) verdict.Fail(r.label + ": no audio at all");
    if (!r.cycled && a.coverage < kMinCoverage) {
      verdict.Fail(r.label + ": the card's time covers only " + std::to_string(static_cast<int>(a.coverage * 100)) +
                   " % of the time the stream was open");
    }
  }
  if (figures.released.descriptors != figures.start.descriptors) {
    verdict.Fail("descriptors did not return to their start count");
  }
  if (OSTREL_SOAK_SANITIZED) return verdict;  // the sanitizer's own memory and threads
  if (figures.released.threads != figures.start.threads) verdict.Fail("threads did not return to their start count");
  if (figures.RssGrowth() > growth_kib) verdict.Fail("resident memory grew after the warm-up");
  if (figures.HeapGrowth() > growth_kib) verdict.Fail("heap in use grew after the warm-up");
  return verdict;
}

void PrintProgressHeader(FILE *out) {
  fprintf(out, "%8s %10s %10s %6s %7s\n", "time s", "RSS KiB", "heap KiB", "fds", "threads");
}

void PrintProgress(FILE *out, double seconds, const ProcessFigures &now) {
  fprintf(out, "%8.0f %10ld %10ld %6d %7d\n", seconds, now.rss_kib, now.heap_kib, now.descriptors, now.threads);
}

void PrintStreamTable(FILE *out, const std::vector<StreamResult> &results) {
  fprintf(out,
          "\nAudio, in ms except where counted (designed losses, then beyond design: lost/repeated/silent/invalid)\n");
  fprintf(out, "| %-28s | %9s | %6s | %8s | %11s | %9s | %11s | %8s | %6s | %10s | %12s | %13s | %s |\n", "stream",
          "checked s", "card %", "start-up", "XRUN in/rec", "XRUN lost", "XRUN silent", "dry ring", "pauses",
          "pause lost", "pause silent", "lock lost/sil", "beyond design");
  fprintf(out, "|%s|\n", std::string(183, '-').c_str());
  for (const StreamResult &r : results) {
    Totals one;
    one.Add(r.accounting);
    PrintRow(out, r.label.c_str(), one);
  }
  PrintRow(out, "all streams", Sum(results));
  for (const StreamResult &r : results) {
    for (const std::string &note : r.accounting.notes) fprintf(out, "  %s: %s\n", r.label.c_str(), note.c_str());
  }
}

void PrintProcessTable(FILE *out, const SoakFigures &f, long growth_kib) {
  fprintf(out, "\n| %-22s | %8s | %8s | %12s | %13s | %-26s | %s |\n", "process", "start", "warm", "end, running",
          "end, released", "target", "result");
  fprintf(out, "| %-22s | %8ld | %8ld | %12ld | %13ld | %-26s | %s |\n", "resident memory KiB", f.start.rss_kib,
          f.warm.rss_kib, f.running_end.rss_kib, f.released.rss_kib, "warm to end <= +1024 KiB",
          MarkOwn(f.RssGrowth() <= growth_kib));
  fprintf(out, "| %-22s | %8ld | %8ld | %12ld | %13ld | %-26s | %s |\n", "heap in use KiB", f.start.heap_kib,
          f.warm.heap_kib, f.running_end.heap_kib, f.released.heap_kib, "warm to end <= +1024 KiB",
          MarkOwn(f.HeapGrowth() <= growth_kib));
  fprintf(out, "| %-22s | %8d | %8d | %12d | %13d | %-26s | %s |\n", "open descriptors", f.start.descriptors,
          f.warm.descriptors, f.running_end.descriptors, f.released.descriptors, "start = released",
          Mark(f.start.descriptors == f.released.descriptors));
  fprintf(out, "| %-22s | %8d | %8d | %12d | %13d | %-26s | %s |\n", "threads", f.start.threads, f.warm.threads,
          f.running_end.threads, f.released.threads, "start = released",
          MarkOwn(f.start.threads == f.released.threads));
  fprintf(out, "while running: descriptors %d..%d, threads %d..%d, peak RSS %ld KiB\n", f.min_descriptors,
          f.max_descriptors, f.min_threads, f.max_threads, f.max_rss_kib);
}

void PrintLogCounts(FILE *out, const LogCounts &c, const BusyLocks &locks) {
  fprintf(out,
          "\nlibrary log: %ld playback and %ld capture XRUNs seen by the device threads, %ld restarts refused "
          "(playback restarts at its threshold), %ld failed prepares, %ld pump re-anchors (>40 ms late)\n",
          c.playback_xruns, c.capture_xruns, c.start_errors, c.prepare_errors, c.pump_late);
  if (locks.counted) {
    fprintf(out, "device rings found busy: %ld reads (a chunk of silence), %ld writes (a chunk discarded)\n",
            locks.reads, locks.writes);
  }
}

void PrintVerdict(FILE *out, const SoakVerdict &verdict) {
  fprintf(out, "\nRESULT: %s\n", verdict.passed ? "PASS" : "FAIL");
  for (const std::string &reason : verdict.reasons) fprintf(out, "  %s\n", reason.c_str());
}

void PrintEvents(FILE *out, const std::string &label, const ContinuityTracker &tracker, double rate) {
  fprintf(out, "events of %s (%zu, %zu not kept):\n", label.c_str(), tracker.events().size(), tracker.events_dropped());
  for (const Event &e : tracker.events()) {
    fprintf(out, "  at %9.4f s (frame %lld, signal %lld): %-16s %8.1f frames, index %.1f -> %.1f\n",
            static_cast<double>(e.offset) / rate, static_cast<long long>(e.offset), static_cast<long long>(e.signal),
            KindName(e.kind), e.frames, e.expected, e.landed);
  }
}

void AppendSoakFigures(const std::string &path, double seconds, const std::vector<StreamResult> &results,
                       const SoakFigures &f, const LogCounts &c, const BusyLocks &locks, long growth_kib) {
  FILE *out = fopen(path.c_str(), "a");
  if (out == nullptr) return;
  const Totals t = Sum(results);
  const double s = seconds;
  fprintf(out,
          "| soak %.0f s: audio lost/repeated/silent/invalid beyond the design | %.0f/%.0f/%.0f/%.0f ms | 0 | %s |\n",
          s, t.beyond_lost, t.beyond_repeated, t.beyond_silence, t.beyond_invalid, Mark(t.Beyond() == 0));
  fprintf(out, "| soak %.0f s: XRUNs injected / recovered | %d / %d | all recovered | %s |\n", s, t.injected,
          t.recovered, Mark(t.injected == t.recovered && t.injected > 0));
  fprintf(
      out,
      "| soak %.0f s: designed losses: start-up silence / XRUN lost+silent / dry ring / pause lost+silent / busy-lock "
      "chunks | %.0f / %.0f+%.0f / %.0f / %.0f+%.0f ms / %d+%d | accepted | info |\n",
      s, t.startup, t.xrun_lost, t.xrun_silence, t.dry, t.pause_lost, t.pause_silence, t.lock_lost, t.lock_silent);
  if (locks.counted) {
    fprintf(out,
            "| soak %.0f s: chunks put down to a busy ring lock / busy locks counted | %d+%d / %ld+%ld | not more than "
            "counted | %s |\n",
            s, t.lock_lost, t.lock_silent, locks.writes, locks.reads,
            Mark(t.lock_lost <= locks.writes && t.lock_silent <= locks.reads));
  }
  fprintf(out, "| soak %.0f s: resident memory, warm-up to end | %+ld KiB (%ld KiB) | <= +%ld KiB | %s |\n", s,
          f.RssGrowth(), f.running_end.rss_kib, growth_kib, Mark(f.RssGrowth() <= growth_kib));
  fprintf(out, "| soak %.0f s: heap in use, warm-up to end | %+ld KiB | <= +%ld KiB | %s |\n", s, f.HeapGrowth(),
          growth_kib, Mark(f.HeapGrowth() <= growth_kib));
  fprintf(out, "| soak %.0f s: open descriptors, start / released | %d / %d | equal | %s |\n", s, f.start.descriptors,
          f.released.descriptors, Mark(f.start.descriptors == f.released.descriptors));
  fprintf(out, "| soak %.0f s: threads, start / released | %d / %d | equal | %s |\n", s, f.start.threads,
          f.released.threads, Mark(f.start.threads == f.released.threads));
  fprintf(out, "| soak %.0f s: pump re-anchors (>40 ms late) under CPU hogs | %ld | 0 | %s |\n", s, c.pump_late,
          Mark(c.pump_late == 0));
  fclose(out);
}

}  // namespace soak
