/*
 * Measures the process from inside, loads the machine with busy threads and parses options for the
 * soak programs. Deadlines rest on a monotonic clock, so a change of the wall clock does not
 * disturb them. While a LibraryLog lives, descriptor 1 of the whole process is its file, and the
 * program's own output has to go through report(). A process figure that cannot be read from /proc
 * comes out negative.
 */
#include "bench/soak/soak_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace soak {

void ReleaseReadPart(const std::string &path, int64_t read, int64_t *released) {
  if (read <= *released + (1 << 24)) return;
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd >= 0) {
    // The size is kept, so offsets of the reader and the writer stay valid. Starting at 0 again
    // also frees a last block that the previous call covered only in part.
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, read);  // best effort
    close(fd);
  }
  *released = read;
}

double NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

int CountEntries(const char *dir_path) {
  DIR *dir = opendir(dir_path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long StatusKib(const char *key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t key_length = strlen(key);
  while (std::getline(status, line)) {
    // "VmRSS:   5120 kB" gives 5120: strtol skips the blanks after the key and stops at the unit.
    if (line.compare(0, key_length, key) == 0) return strtol(line.c_str() + key_length, nullptr, 10);
  }
  return -1;
}

}  // namespace

ProcessFigures TakeProcessFigures() {
  ProcessFigures figures;
  figures.rss_kib = StatusKib("VmRSS:");
  const struct mallinfo2 heap = mallinfo2();
  // Large blocks that malloc maps directly count in hblkhd and not in uordblks.
  figures.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  // The directory being read holds one descriptor of its own.
  figures.descriptors = CountEntries("/proc/self/fd") - 1;
  figures.threads = CountEntries("/proc/self/task");
  return figures;
}

LibraryLog::LibraryLog(const std::string &path) : path_(path) {
  // Text already buffered belongs to the original output and must leave before descriptor 1
  // changes.
  fflush(stdout);
  saved_stdout_ = dup(STDOUT_FILENO);
  const int log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_stdout_ < 0 || log_fd < 0) throw std::runtime_error("cannot open the library log " + path);
  dup2(log_fd, STDOUT_FILENO);
  close(log_fd);
  report_ = fdopen(saved_stdout_, "w");
  if (report_ == nullptr) throw std::runtime_error("cannot keep standard output");
  setvbuf(report_, nullptr, _IOLBF, 0);
}

LibraryLog::~LibraryLog() {
  // Buffered log text must reach the file while descriptor 1 still points to it, and fclose comes
  // last because dup2 needs saved_stdout_ open.
  fflush(stdout);
  fflush(report_);
  dup2(saved_stdout_, STDOUT_FILENO);
  fclose(report_);  // closes saved_stdout_
}

long LibraryLog::CountLines(const char *text) const {
  fflush(stdout);
  std::ifstream log(path_);
  std::string line;
  long count = 0;
  while (std::getline(log, line)) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

CpuHogs::CpuHogs(int count, double seconds) {
  const double deadline = NowSeconds() + seconds;
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this, deadline] {
      // Threads inherit the creator's policy; make sure of normal priority.
      sched_param normal{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      // volatile keeps the compiler from removing a loop whose result nobody reads.
      volatile uint64_t sink = 1;
      while (!stop_.load(std::memory_order_relaxed) && NowSeconds() < deadline) {
        for (int spin = 0; spin < 100000; ++spin) sink = sink * 6364136223846793005ull + 1442695040888963407ull;
      }
    });
  }
}

CpuHogs::~CpuHogs() { Stop(); }

// Joined threads stay in the vector, so count() keeps its value, and the joinable test lets the
// destructor call this again.
void CpuHogs::Stop() {
  stop_.store(true);
  for (std::thread &t : threads_) {
    if (t.joinable()) t.join();
  }
}

Options::Options(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) {
      values_.emplace_back("", arg);
      continue;
    }
    arg = arg.substr(2);
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      // A value that begins with "--" needs this form, since after a blank it would be taken as
      // the next option; "-5" works both ways.
      values_.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    } else if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
      values_.emplace_back(arg, argv[++i]);
    } else {
      values_.emplace_back(arg, "1");
    }
  }
}

// Of a name given twice the first wins: "--n=1 --n=2" yields 1.
const std::string *Options::Find(const char *name) const {
  for (const auto &[key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

double Options::Number(const char *name, double fallback) const {
  const std::string *value = Find(name);
  return value ? strtod(value->c_str(), nullptr) : fallback;
}

std::string Options::Text(const char *name, const std::string &fallback) const {
  const std::string *value = Find(name);
  return value ? *value : fallback;
}

bool Options::Flag(const char *name) const {
  const std::string *value = Find(name);
  // Only the exact text "0" turns a given flag off; "--x=no" counts as on.
  return value != nullptr && *value != "0";
}

std::vector<std::string> Options::Unknown(const std::vector<std::string> &known) const {
  std::vector<std::string> unknown;
  for (const auto &entry : values_) {
    bool found = false;
    for (const std::string &k : known) found = found || k == entry.first;
    // A bare word is stored under an empty name and is reported as typed.
    if (!found) unknown.push_back(entry.first.empty() ? entry.second : "--" + entry.first);
  }
  return unknown;
}

}  // namespace soak
