// Scratch directories, whole-file helpers and child processes for the
// configuration file tests.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait_until.h"

// A fresh directory under /tmp (reachable by an unprivileged user too),
// removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ostrel-config-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    chmod(path_.c_str(), 0755);
    for (const std::string &name : Names()) unlink(File(name).c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

  // Names of the entries in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline int OpenFdCount() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The user a child runs as when the tests run as root.
constexpr uid_t kUnprivilegedId = 65534;

// Waits (bounded) for a child; kills it when it takes too long. Returns its
// exit status, or -1 when it did not exit normally.
inline int Reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  int status = 0;
  const bool done = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and returns its result, or -1. With
// `unprivileged`, the child drops root first, so that file permissions apply.
template <typename Body>
int RunInChild(Body body, bool unprivileged = false) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
         setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      _exit(125);
    }
    const int result = body();
    fflush(stdout);
    _exit(result);
  }
  return pid < 0 ? -1 : Reap(pid);
}

template <typename Body>
int RunUnprivileged(Body body) {
  return RunInChild(body, true);
}
