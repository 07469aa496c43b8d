/*
 * Turns what a soak run measured into a verdict, console tables and rows appended to a report.
 * Judge reads the stream accountings and process snapshots directly, while the stream table and
 * the appended rows go through Totals, which brings streams of different rates to common units. No
 * state is kept between calls, so the caller has to take all the snapshots and count the log
 * before asking for results. The limits are applied separately in Judge, in the process table and
 * in the appended rows, so a changed limit has to be changed in each of them or their results
 * disagree.
 */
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
  double checked_s = 0, startup = 0, xrun_lost = 0, xrun_lost_max = 0, tail_lost = 0;
  double beyond_lost = 0, beyond_repeated = 0, beyond_silence = 0, beyond_invalid = 0;
  int injected = 0, recovered = 0, plays = 0;
  // Starts far too high on purpose, so that min() takes the first stream's figure; with no stream
  // added it stays at 1e9.
  double coverage = 1e9;  // the lowest of the streams, in %

  // Durations and counts add up, but the two extremes do not: streams with coverage 0.99 and 0.97
  // leave 97, and worst XRUNs of 40 and 70 ms leave 70. Each amount is converted with its own
  // stream's rate before it is added, since frame counts of different rates have no common sum.
  void Add(const Accounting &a) {
    // Seconds, unlike the other durations: 48000 signal frames at a rate of 16000 add 3. The rate
    // must not be zero.
    checked_s += static_cast<double>(a.signal) / a.rate;
    coverage = std::min(coverage, a.coverage * 100);
    startup += a.Ms(a.startup_silence);
    xrun_lost += a.Ms(a.xrun_lost);
    xrun_lost_max = std::max(xrun_lost_max, a.Ms(a.xrun_lost_max));
    tail_lost += a.Ms(a.tail_lost);
    beyond_lost += a.Ms(a.beyond_lost);
    beyond_repeated += a.Ms(a.beyond_repeated);
    beyond_silence += a.Ms(a.beyond_silence);
    beyond_invalid += a.Ms(a.beyond_invalid);
    injected += a.xruns_injected;
    recovered += a.xruns_recovered;
    plays += a.plays;
  }
  double Beyond() const { return beyond_lost + beyond_repeated + beyond_silence + beyond_invalid + tail_lost; }
};

Totals Sum(const std::vector<StreamResult> &results) {
  Totals totals;
  for (const StreamResult &r : results) totals.Add(r.accounting);
  return totals;
}

// Figures are rounded for print only, so 0.3 ms lost shows as 0 although Judge fails the stream
// for it. The widths have to match the header in PrintStreamTable; the XRUN pair takes 5 + 1 + 5
// characters, the 11 of its heading.
void PrintRow(FILE *out, const char *label, const Totals &t) {
  fprintf(out, "| %-28s | %9.1f | %6.1f | %8.0f | %5d/%-5d | %9.0f | %8.0f | %5d | %9.0f | %5.0f/%.0f/%.0f/%.0f |\n",
          label, t.checked_s, t.coverage, t.startup, t.injected, t.recovered, t.xrun_lost, t.xrun_lost_max, t.plays,
          t.tail_lost, t.beyond_lost, t.beyond_repeated, t.beyond_silence, t.beyond_invalid);
}

const char *Mark(bool ok) { return ok ? "PASS" : "FAIL"; }

// Memory and threads, which a sanitizer makes its own.
const char *MarkOwn(bool ok) { return OSTREL_SOAK_SANITIZED ? "not judged (sanitizer)" : Mark(ok); }

}  // namespace

// The minima start at INT_MAX and the maxima at 0, so the first reading sets both ends. The four
// snapshots are left alone, and a peak between two calls goes unseen.
void SoakFigures::Observe(const ProcessFigures &now) {
  min_descriptors = std::min(min_descriptors, now.descriptors);
  max_descriptors = std::max(max_descriptors, now.descriptors);
  min_threads = std::min(min_threads, now.threads);
  max_threads = std::max(max_threads, now.threads);
  max_rss_kib = std::max(max_rss_kib, now.rss_kib);
}

// Every count rests on the literal text of the library's messages, so these strings have to follow
// any change in their wording.
LogCounts CountLog(const LibraryLog &log) {
  LogCounts counts;
  counts.playback_faults = log.CountLines("snd_pcm_writei failed") + log.CountLines("write sound card failed");
  counts.capture_faults = log.CountLines("read mic failed");
  counts.start_errors = log.CountLines("start error!");
  counts.prepare_errors = log.CountLines("strong error!");
  counts.pump_late = log.CountLines("KelPCMCountDelay count(");
  return counts;
}

// Collects every failure instead of stopping at the first, so one run shows all its reasons. With
// no streams, the process checks alone decide.
SoakVerdict Judge(const std::vector<StreamResult> &results, const SoakFigures &figures, long growth_kib) {
  SoakVerdict verdict;
  for (const StreamResult &r : results) {
    const Accounting &a = r.accounting;
    // Summed so that a stream gets one reason however many of the four kinds occurred; there is no
    // allowance here, anything above zero fails.
    if (a.beyond_lost + a.beyond_repeated + a.beyond_silence + a.beyond_invalid > 0) {
      verdict.Fail(r.label + ": audio lost, repeated or silent beyond a play's start-up and the XRUNs' card queues");
    }
    if (a.tail_lost > 0) verdict.Fail(r.label + ": the last pause did not play all that was handed over");
    if (a.xruns_injected != a.xruns_recovered) verdict.Fail(r.label + ": an injected XRUN was not recovered");
    // The tracker counts events past its reserved capacity without keeping them, so a loss among
    // those would be missing from its list.
    if (a.events_dropped > 0) verdict.Fail(r.label + ": more events than the tracker keeps");
    // A stream of pure silence yields just one leading silence and no loss, so it needs a check of
    // its own.
    if (a.signal == 0) verdict.Fail(r.label + ": no audio at all");
    // A cycled stream is exempt because its card is closed between plays, and that time would
    // count against it.
    if (!r.cycled && a.coverage < kMinCoverage) {
      // The cast cuts off rather than rounds: 0.949 is reported as 94 %, never as the 95 % that
      // would have passed.
      verdict.Fail(r.label + ": the card's time covers only " + std::to_string(static_cast<int>(a.coverage * 100)) +
                   " % of the time the stream was open");
    }
  }
  // Judged in sanitizer builds too, hence ahead of the return below. Fewer descriptors than at the
  // start fail as well as more.
  if (figures.released.descriptors != figures.start.descriptors) {
    verdict.Fail("descriptors did not return to their start count");
  }
  // Checks placed after this return do not run in a sanitizer build; one that holds there as well
  // belongs above it.
  if (OSTREL_SOAK_SANITIZED) return verdict;  // the sanitizer's own memory and threads
  if (figures.released.threads != figures.start.threads) verdict.Fail("threads did not return to their start count");
  // Growth runs from the warm snapshot to the last one with streams running, so start-up
  // allocations do not count. With a limit of 1024, going from 20000 to 21024 KiB passes and 21025
  // fails; shrinking passes.
  if (figures.RssGrowth() > growth_kib) verdict.Fail("resident memory grew after the warm-up");
  if (figures.HeapGrowth() > growth_kib) verdict.Fail("heap in use grew after the warm-up");
  return verdict;
}

void PrintProgressHeader(FILE *out) {
  fprintf(out, "%8s %10s %10s %6s %7s\n", "time s", "RSS KiB", "heap KiB", "fds", "threads");
}

// The column widths repeat those of PrintProgressHeader.
void PrintProgress(FILE *out, double seconds, const ProcessFigures &now) {
  fprintf(out, "%8.0f %10ld %10ld %6d %7d\n", seconds, now.rss_kib, now.heap_kib, now.descriptors, now.threads);
}

void PrintStreamTable(FILE *out, const std::vector<StreamResult> &results) {
  fprintf(out,
          "\nAudio, in ms except where counted (accepted: start-up silence, the card's queue at each XRUN; "
          "beyond: lost/repeated/silent/invalid)\n");
  fprintf(out, "| %-28s | %9s | %6s | %8s | %11s | %9s | %8s | %5s | %9s | %s |\n", "stream", "checked s", "card %",
          "start-up", "XRUN in/rec", "XRUN lost", "max/XRUN", "plays", "tail lost", "beyond");
  // The nine fixed columns with their padding and bars take 120 characters, which leaves 17 for
  // the last; a changed column width changes this number.
  fprintf(out, "|%s|\n", std::string(137, '-').c_str());
  for (const StreamResult &r : results) {
    Totals one;
    one.Add(r.accounting);
    PrintRow(out, r.label.c_str(), one);
  }
  PrintRow(out, "all streams", Sum(results));
  // Notes come after the last row so that they do not break up the table.
  for (const StreamResult &r : results) {
    for (const std::string &note : r.accounting.notes) fprintf(out, "  %s: %s\n", r.label.c_str(), note.c_str());
  }
}

// Memory is judged from warm to the end of running, descriptors and threads from start to
// released. Descriptors use Mark rather than MarkOwn because Judge also checks them under a
// sanitizer.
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

// Judge does not see these counts; start_errors and pump_late get a result in AppendSoakFigures,
// the others are just shown.
void PrintLogCounts(FILE *out, const LogCounts &c) {
  fprintf(out,
          "\nlibrary log: %ld playback and %ld capture card faults (XRUNs are recovered unlogged), %ld restarts refused "
          "(\"start error!\"), %ld failed prepares, %ld pump re-anchors (>40 ms late)\n",
          c.playback_faults, c.capture_faults, c.start_errors, c.prepare_errors, c.pump_late);
}

void PrintVerdict(FILE *out, const SoakVerdict &verdict) {
  fprintf(out, "\nRESULT: %s\n", verdict.passed ? "PASS" : "FAIL");
  for (const std::string &reason : verdict.reasons) fprintf(out, "  %s\n", reason.c_str());
}

// The rate must be that of the scanned frames, as offsets count those: offset 24000 at 48000 is
// 0.5 s. An index of -1 stands for a place the tracker did not know or that nothing followed.
void PrintEvents(FILE *out, const std::string &label, const ContinuityTracker &tracker, double rate) {
  fprintf(out, "events of %s (%zu, %zu not kept):\n", label.c_str(), tracker.events().size(), tracker.events_dropped());
  for (const Event &e : tracker.events()) {
    fprintf(out, "  at %9.4f s (frame %lld, signal %lld): %-16s %8.1f frames, index %.1f -> %.1f\n",
            static_cast<double>(e.offset) / rate, static_cast<long long>(e.offset), static_cast<long long>(e.signal),
            KindName(e.kind), e.frames, e.expected, e.landed);
  }
}

// Some rows hold limits that Judge lacks, such as the loss per XRUN and the late pump, so a row
// can say FAIL in a run that passed.
void AppendSoakFigures(const std::string &path, double seconds, const std::vector<StreamResult> &results,
                       const SoakFigures &f, const LogCounts &c, long growth_kib) {
  // Append mode keeps the rows of earlier runs. If the file cannot be opened, nothing is written
  // and the caller is not told.
  FILE *out = fopen(path.c_str(), "a");
  if (out == nullptr) return;
  const Totals t = Sum(results);
  const double s = seconds;
  fprintf(out,
          "| soak %.0f s: audio lost/repeated/silent/invalid beyond start-up and XRUN card queues | "
          "%.0f/%.0f/%.0f/%.0f ms | 0 | %s |\n",
          s, t.beyond_lost, t.beyond_repeated, t.beyond_silence, t.beyond_invalid,
          Mark(t.beyond_lost + t.beyond_repeated + t.beyond_silence + t.beyond_invalid == 0));
  fprintf(out, "| soak %.0f s: tail lost at the pauses (%d plays) | %.0f ms | 0 | %s |\n", s, t.plays, t.tail_lost,
          Mark(t.tail_lost == 0));
  // At least one XRUN must have been injected: 0 / 0 is FAIL here, while Judge accepts equal
  // counts.
  fprintf(out, "| soak %.0f s: XRUNs injected / recovered | %d / %d | all recovered | %s |\n", s, t.injected,
          t.recovered, Mark(t.injected == t.recovered && t.injected > 0));
  // The extra half millisecond follows the rounding of the printed figure: 150.4 prints as 150 and
  // passes, 150.6 prints as 151 and fails.
  fprintf(out, "| soak %.0f s: audio lost per XRUN, most / all XRUNs | %.0f / %.0f ms | <= 150 ms each | %s |\n", s,
          t.xrun_lost_max, t.xrun_lost, Mark(t.xrun_lost_max <= 150.5));
  fprintf(out, "| soak %.0f s: start-up silence, all plays | %.0f ms | accepted | info |\n", s, t.startup);
  fprintf(out, "| soak %.0f s: restarts refused after XRUNs (\"start error!\") | %ld | 0 | %s |\n", s, c.start_errors,
          Mark(c.start_errors == 0));
  // The sign is always printed, so a fall from 21000 to 20880 KiB reads -120 and passes.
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
