// A scratch directory for the configuration fuzz targets, on a memory file
// system where there is one (the write-back syncs every file it writes).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Never destroyed: the exit handler that removes the directory needs it.
inline const std::string &FuzzScratchDir() {
  static const std::string *dir = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ostrel-fuzz-XXXXXX" : "/tmp/ostrel-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return new std::string(pattern);
  }();
  return *dir;
}

// Number of entries in the scratch directory other than `keep`.
inline int FuzzScratchStrays(const std::string &keep) {
  int strays = 0;
  DIR *dir = opendir(FuzzScratchDir().c_str());
  if (dir == nullptr) abort();
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != keep) ++strays;
  }
  closedir(dir);
  return strays;
}

inline void FuzzScratchRemove(const std::string &name) {
  unlink((FuzzScratchDir() + "/" + name).c_str());
  rmdir(FuzzScratchDir().c_str());
}

inline void FuzzWriteFile(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
  fclose(file);
}

inline std::string FuzzReadFile(const std::string &path) {
  std::string bytes;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) abort();
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), file)) > 0;) bytes.append(buf, n);
  fclose(file);
  return bytes;
}

// destroyCFG logs every write-back on standard output; libFuzzer reports on
// standard error.
inline void FuzzQuietStdout() {
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  if (devnull > STDOUT_FILENO) close(devnull);
}
