// What the kernel counts for one thread of this process, or of another
// process: its CPU time and its wakeups (context switches, voluntary and
// involuntary), found by the thread's name.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace thread_figures {

struct Figures {
  int64_t cpuNs = 0;     // time on the processor
  int64_t switches = 0;  // voluntary + involuntary context switches
};

inline std::string TaskDir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
}

// Kernel ids of the threads of `pid` (0: this process) whose name begins
// with `prefix`.
inline std::vector<pid_t> ThreadsNamed(const std::string &prefix, pid_t pid = 0) {
  std::vector<pid_t> found;
  const std::string dir_path = TaskDir(pid);
  DIR *dir = opendir(dir_path.c_str());
  if (dir == nullptr) return found;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir_path + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0) {
      found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
  }
  closedir(dir);
  return found;
}

// The figures of thread `tid` of `pid` (0: this process); zeros when it is gone.
inline Figures Read(pid_t tid, pid_t pid = 0) {
  Figures figures;
  const std::string task = TaskDir(pid) + "/" + std::to_string(tid);
  std::ifstream schedstat(task + "/schedstat");
  schedstat >> figures.cpuNs;
  std::ifstream status(task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    int64_t value = 0;
    if (fields >> key >> value && (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
      figures.switches += value;
    }
  }
  return figures;
}

// The sum over several threads.
inline Figures ReadAll(const std::vector<pid_t> &tids, pid_t pid = 0) {
  Figures total;
  for (pid_t tid : tids) {
    const Figures one = Read(tid, pid);
    total.cpuNs += one.cpuNs;
    total.switches += one.switches;
  }
  return total;
}

inline Figures Since(const Figures &before, const Figures &after) {
  return Figures{after.cpuNs - before.cpuNs, after.switches - before.switches};
}

}  // namespace thread_figures
