// Helpers for the device backend tests: contexts opened and closed around a
// test, ring snapshots, the thread count of the process, and a counting byte
// sequence whose every lost, repeated or reordered byte pair shows.
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alsa/kel_alsa_context.h"
#include "alsa/kel_alsa_ring.h"
#include "kel_alsa.h"

namespace alsa_test {

// A device name ALSA does not know: the device thread keeps retrying and never
// touches the ring, so a test has the ring to itself.
constexpr const char *kAbsentCard = "ostrel_absent";
constexpr int kCaptureMode = 2;
constexpr int kPlaybackMode = 1;

inline KelALSAContext *Ctx(void *handle) { return static_cast<KelALSAContext *>(handle); }

struct RingState {
  int dataSize;
  int readPos;
  int startThreshold;
  bool operator==(const RingState &o) const {
    return dataSize == o.dataSize && readPos == o.readPos && startThreshold == o.startThreshold;
  }
};

// Bytes held, offset of the oldest and the start-up cushion, as the ring's
// own helpers see them.
inline RingState Ring(void *handle) {
  const KelALSAContext *ctx = Ctx(handle);
  return RingState{KelALSARingHeld(ctx), KelALSARingReadPos(ctx), ctx->startThreshold.load()};
}

// Device threads of this process, known by their names (ALSAc_..., ALSAp_...).
inline int DeviceThreadCount() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char name[32] = {0};
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      if (FILE *comm = fopen(path.c_str(), "r")) {
        count += fgets(name, sizeof(name), comm) != nullptr && strncmp(name, "ALSA", 4) == 0;
        fclose(comm);
      }
    }
    closedir(dir);
  }
  return count;
}

// Opens a context and closes it at the end of the scope.
class OpenContext {
 public:
  OpenContext(const char *card, int channels, int mode, int rate) {
    result_ = KelPCMALSAOpen(&handle_, card, channels, mode, rate);
  }
  ~OpenContext() { KelPCMALSAClose(&handle_); }
  OpenContext(const OpenContext &) = delete;
  OpenContext &operator=(const OpenContext &) = delete;

  int result() const { return result_; }
  void *handle() const { return handle_; }
  void **address() { return &handle_; }
  KelALSAContext *ctx() const { return Ctx(handle_); }

 private:
  void *handle_ = nullptr;
  int result_ = 0;
};

// Bytes of a 16-bit counter: writing and reading them through the ring in
// any sizes (even ones) must give the counter back unbroken.
class CountingBytes {
 public:
  std::vector<uint8_t> Next(int bytes) {
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes / 2; ++i) {
      const uint16_t value = static_cast<uint16_t>(next_++ | 0x8000);  // never zero, unlike silence
      memcpy(&out[static_cast<size_t>(2 * i)], &value, 2);
    }
    return out;
  }

 private:
  uint32_t next_ = 0;
};

inline bool AllZero(const std::vector<uint8_t> &bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

inline std::string ThreadName(pthread_t thread) {
  char name[32] = {0};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

}  // namespace alsa_test
