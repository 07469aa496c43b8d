// Audio files whose every frame carries its own index, and what the
// simulated card made of them, for the stream demo tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "demo_support.h"
#include "support/simcard.h"

// 48000 Hz stereo S16_LE: one 10 ms chunk.
constexpr int kRate = 48000;
constexpr int kFramesPerChunk = 480;
constexpr int kBytesPerChunk = 1920;

// The first `bytes` bytes of the index pattern in stereo, as "carplay.pcm".
inline void WritePatternFile(const std::string &path, size_t bytes) {
  const size_t frames = (bytes + 3) / 4;
  std::vector<int16_t> samples = simcard::PatternFrames(0, frames, 2);
  std::string data(reinterpret_cast<const char *>(samples.data()), samples.size() * 2);
  data.resize(bytes);
  WriteFileText(path, data);
}

// What device `name` played, with the silence after its last sound dropped,
// checked against the pattern.
inline simcard::PatternReport PlayedPattern(const std::string &name, size_t *trailing_silence = nullptr) {
  std::vector<int16_t> samples = simcard::SimCard::ReadPlayedSamples(name);
  size_t end = samples.size() / 2;
  while (end > 0 && samples[2 * end - 1] == 0 && samples[2 * end - 2] == 0) --end;
  if (trailing_silence != nullptr) *trailing_silence = samples.size() / 2 - end;
  samples.resize(2 * end);
  return simcard::CheckPattern(samples, 2);
}

inline int OpenFdCount() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

inline long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline int FileMode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The file reached the card in order, each chunk once. The device ring's
// sides only try its lock, so under load a contended chunk may be dropped
// or replaced by silence (by design); a few such dropouts are tolerated,
// nothing else is.
inline ::testing::AssertionResult PlayedInOrder(const simcard::PatternReport &played) {
  constexpr size_t kDropoutFrames = 10 * kFramesPerChunk;
  if (played.repeated == 0 && played.reordered == 0 && played.invalid == 0 && played.lost <= kDropoutFrames &&
      played.silent <= kDropoutFrames) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << played.Describe();
}

// A dump file of whole chunks, between `min_chunks` and `max_chunks` of
// them, readable by all and executable by none (under the umask 022).
inline ::testing::AssertionResult DumpOfChunks(const std::string &path, long chunk, long min_chunks,
                                               long max_chunks) {
  const long size = FileSize(path);
  const int mode = FileMode(path);
  if (size % chunk == 0 && size >= min_chunks * chunk && size <= max_chunks * chunk && mode == 0644) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << path << ": " << size << " bytes (" << size / chunk << " chunks of "
                                       << chunk << "), mode " << std::oct << mode;
}
