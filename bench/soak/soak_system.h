// What the soak and drift programs need from the process around the
// library: its resource figures, a place for the library's log, CPU load
// and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace soak {

double NowSeconds();

// A played file grows by 192 kB a second: once it has been read up to
// `read` and 16 MiB past `*released`, its disk space up to there goes back
// (best effort), and `*released` moves on to `read`.
void ReleaseReadPart(const std::string &path, int64_t read, int64_t *released);

// Resources of this process at one moment.
struct ProcessFigures {
  long rss_kib = 0;     // resident memory
  long heap_kib = 0;    // malloc'd and in use, all arenas
  int descriptors = 0;  // open file descriptors
  int threads = 0;      // threads of the process
};

ProcessFigures TakeProcessFigures();

// The library logs to standard output. This sends descriptor 1 to a file
// and keeps the original standard output for the program's own report.
class LibraryLog {
 public:
  explicit LibraryLog(const std::string &path);
  ~LibraryLog();
  LibraryLog(const LibraryLog &) = delete;
  LibraryLog &operator=(const LibraryLog &) = delete;

  FILE *report() const { return report_; }
  const std::string &path() const { return path_; }
  // Lines of the log that contain `text` (the log is flushed first).
  long CountLines(const char *text) const;

 private:
  std::string path_;
  FILE *report_ = nullptr;
  int saved_stdout_ = -1;
};

// One busy thread per core at normal priority (SCHED_OTHER), each ending by
// itself at its deadline or when stopped.
class CpuHogs {
 public:
  CpuHogs(int count, double seconds);
  ~CpuHogs();
  CpuHogs(const CpuHogs &) = delete;
  CpuHogs &operator=(const CpuHogs &) = delete;
  void Stop();
  int count() const { return static_cast<int>(threads_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <typename Condition>
bool WaitFor(Condition condition, double seconds) {
  const double deadline = NowSeconds() + seconds;
  while (!condition()) {
    if (NowSeconds() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Command line: "--name value" or "--name=value"; a lone "--flag" is "1".
class Options {
 public:
  Options(int argc, char **argv);
  double Number(const char *name, double fallback) const;
  std::string Text(const char *name, const std::string &fallback) const;
  bool Flag(const char *name) const;
  // Names given that are not in `known`; the program refuses them.
  std::vector<std::string> Unknown(const std::vector<std::string> &known) const;

 private:
  const std::string *Find(const char *name) const;
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace soak
