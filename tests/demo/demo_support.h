// Scratch directories, file helpers and bounded child processes for the
// demo tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait_until.h"

// A fresh directory that is the working directory while the object lives.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/ostrel-demo-XXXXXX";
    path_ = mkdtemp(templ);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::filesystem::path previous_;
};

inline std::string ReadFileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFileText(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Outcome of a child process: its exit status, or timed_out when it had to
// be killed.
struct ChildResult {
  bool timed_out = false;
  bool exited = false;
  int status = -1;
};

// Forks a child that runs `body` and ends with its result (unless the body
// ends the process itself). Its standard output goes to `stdout_path`, or
// stays the parent's (where a LogCapture sees it) when the path is empty.
inline pid_t StartChild(const std::function<int()> &body, const std::string &stdout_path = "") {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!stdout_path.empty()) {
    FILE *out = freopen(stdout_path.c_str(), "w", stdout);
    if (out == nullptr) _exit(97);
  }
  const int code = body();
  fflush(stdout);
  _exit(code);
}

// Waits at most `limit` for the child, killing it when it is late.
inline ChildResult WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  ChildResult result;
  if (pid < 0) return result;
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.timed_out = true;
    return result;
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

inline ChildResult RunInChild(const std::function<int()> &body, std::chrono::milliseconds limit) {
  return WaitChild(StartChild(body), limit);
}

// What a program printed and how it ended.
struct ProgramResult {
  ChildResult child;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) in `cwd`, at most `limit`.
// `prepare` runs in the child before the program starts; when it returns
// false the program is not started and the child ends with status 90.
inline ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &cwd,
                                std::chrono::milliseconds limit,
                                const std::function<bool()> &prepare = [] { return true; }) {
  char out_path[] = "/tmp/ostrel-out-XXXXXX";
  char err_path[] = "/tmp/ostrel-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0 || !prepare()) _exit(90);
    std::vector<char *> args;
    if (const char *emulator = getenv("OSTREL_EMULATED")) args.push_back(const_cast<char *>(emulator));
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(91);
  }
  ProgramResult result;
  result.child = WaitChild(pid, limit);
  result.out = ReadFileText(out_path);
  result.err = ReadFileText(err_path);
  close(out_fd);
  close(err_fd);
  unlink(out_path);
  unlink(err_path);
  return result;
}

// Whether `log` holds a message that `function` logged: "[function][NNNN]"
// followed by `message`.
inline bool LoggedBy(const std::string &log, const std::string &function, const std::string &message) {
  const std::string head = "[" + function + "][";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t line = at + head.size();
    if (log.size() < line + 5 || log[line + 4] != ']') continue;
    bool digits = true;
    for (size_t i = line; i < line + 4; ++i) digits = digits && isdigit(static_cast<unsigned char>(log[i]));
    if (digits && log.compare(line + 5, message.size(), message) == 0) return true;
  }
  return false;
}

// Whether every character of `text` is in the class `is`, and there are `n`.
template <typename Class>
bool AllOf(const std::string &text, size_t n, Class is) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!is(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
