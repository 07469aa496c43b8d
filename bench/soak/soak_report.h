// The soak's judgement and its tables: per stream, the process, the
// library log, and the rows it adds to the figures report.
#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/soak/soak_account.h"
#include "bench/soak/soak_system.h"

namespace soak {

struct StreamResult {
  std::string label;
  double open_seconds = 0;
  int plays = 0;
  bool cycled = false;  // paused and played again: its card is closed between plays
  Accounting accounting;
};

struct SoakFigures {
  ProcessFigures start;        // before the first stream
  ProcessFigures warm;         // once every stream has settled
  ProcessFigures running_end;  // the last moment with every stream running
  ProcessFigures released;     // after every stream and worker has gone
  int min_descriptors = INT_MAX, max_descriptors = 0;
  int min_threads = INT_MAX, max_threads = 0;
  long max_rss_kib = 0;

  void Observe(const ProcessFigures &now);
  long RssGrowth() const { return running_end.rss_kib - warm.rss_kib; }
  long HeapGrowth() const { return running_end.heap_kib - warm.heap_kib; }
};

// What the library said about the cards while the soak ran.
struct LogCounts {
  long playback_faults = 0;  // the playback card entered a fault (a failed call other than an XRUN)
  long capture_faults = 0;   // the capture card entered one
  long start_errors = 0;    // an explicit restart after an XRUN failed
  long prepare_errors = 0;  // preparing a card after an XRUN failed
  long pump_late = 0;       // the pump fell more than 40 ms behind its grid
};

LogCounts CountLog(const LibraryLog &log);

struct SoakVerdict {
  bool passed = true;
  std::vector<std::string> reasons;
  void Fail(const std::string &reason) {
    passed = false;
    reasons.push_back(reason);
  }
};

SoakVerdict Judge(const std::vector<StreamResult> &results, const SoakFigures &figures, long growth_kib);

void PrintProgressHeader(FILE *out);
void PrintProgress(FILE *out, double seconds, const ProcessFigures &now);
void PrintStreamTable(FILE *out, const std::vector<StreamResult> &results);
void PrintProcessTable(FILE *out, const SoakFigures &figures, long growth_kib);
void PrintLogCounts(FILE *out, const LogCounts &counts);
void PrintVerdict(FILE *out, const SoakVerdict &verdict);
// Every event a tracker kept, for looking into a run.
void PrintEvents(FILE *out, const std::string &label, const ContinuityTracker &tracker, double rate);
// Rows "| figure | value | target | result |" for the figures report.
void AppendSoakFigures(const std::string &path, double seconds, const std::vector<StreamResult> &results,
                       const SoakFigures &figures, const LogCounts &counts, long growth_kib);

}  // namespace soak
