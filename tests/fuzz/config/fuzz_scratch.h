// The scratch file of the configuration fuzz targets and their checks. The
// file lives on a memory file system where there is one, as the write-back
// syncs every file it writes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline void FuzzCheck(bool ok) {
  if (!ok) abort();
}

// Never destroyed: the exit handler that removes the directory needs it.
inline const std::string &FuzzScratchDir() {
  static const std::string *dir = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ostrel-fuzz-XXXXXX" : "/tmp/ostrel-fuzz-XXXXXX";
    FuzzCheck(mkdtemp(&pattern[0]) != nullptr);
    return new std::string(pattern);
  }();
  return *dir;
}

constexpr char kFuzzFileName[] = "fuzz.ini";

// Stays valid: a KelCFG keeps the caller's path.
inline const std::string &FuzzFilePath() {
  static const std::string *path = new std::string(FuzzScratchDir() + "/" + kFuzzFileName);
  return *path;
}

// Number of entries in the scratch directory besides the file.
inline int FuzzScratchStrays() {
  int strays = 0;
  DIR *dir = opendir(FuzzScratchDir().c_str());
  FuzzCheck(dir != nullptr);
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != kFuzzFileName) ++strays;
  }
  closedir(dir);
  return strays;
}

// Removes the scratch directory at exit, and sends standard output (where
// destroyCFG logs every write-back) to /dev/null; libFuzzer reports on
// standard error.
inline void FuzzSetUp() {
  FuzzFilePath();
  atexit([] {
    unlink(FuzzFilePath().c_str());
    rmdir(FuzzScratchDir().c_str());
  });
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  if (devnull > STDOUT_FILENO) close(devnull);
}

inline void FuzzWriteFile(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  FuzzCheck(file != nullptr);
  FuzzCheck(bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  fclose(file);
}

inline std::string FuzzReadFile(const std::string &path) {
  std::string bytes;
  FILE *file = fopen(path.c_str(), "rb");
  FuzzCheck(file != nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), file)) > 0;) bytes.append(buf, n);
  fclose(file);
  return bytes;
}
