// Captures what the library prints on standard output, for tests whose
// behaviour is a log line. Works across threads: it redirects file
// descriptor 1 into a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class LogCapture {
 public:
  LogCapture() {
    fflush(stdout);
    char path[] = "/tmp/ostrel-log-XXXXXX";
    file_fd_ = mkstemp(path);
    unlink(path);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything printed since the capture began (it goes on capturing).
  std::string Text() {
    fflush(stdout);
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(file_fd_, buf, sizeof(buf), off);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return text;
  }

  // Number of times `needle` was printed so far.
  int Count(const std::string &needle) {
    const std::string text = Text();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  bool Contains(const std::string &needle) { return Count(needle) > 0; }

  // Restores standard output and replays what was captured there, so that
  // a failing test's log (and GoogleTest's own messages) can still be read.
  void Stop() {
    if (saved_fd_ < 0) return;
    const std::string captured = Text();
    dup2(saved_fd_, STDOUT_FILENO);
    if (!captured.empty() && write(STDOUT_FILENO, captured.data(), captured.size()) < 0) {
      perror("log replay");
    }
    close(saved_fd_);
    close(file_fd_);
    saved_fd_ = -1;
  }

 private:
  int file_fd_ = -1;
  int saved_fd_ = -1;
};
