// A device for the engine's control-path tests: it takes and gives chunks at
// once, keeps no pace of its own and counts what it moved, so requests,
// registry, life and pump run in milliseconds. Streams made while a
// testdev::Installed is alive use it in place of ALSA. Card names that
// begin with "fail" refuse to open (-ENODEV).
#pragma once

#include <errno.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "include/kel_pcm.h"
#include "pcm/kel_pcm_device.h"

namespace testdev {

struct Device {
  std::string card;
  int mode = 0;  // 1 playback, 2 capture
  int channels = 0;
  int rate = 0;
  std::atomic<uint64_t> chunks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<int16_t> lastFirstSample{0};  // playback: the first sample of the last chunk written
  std::atomic<int64_t> nextCaptureValue{0};  // capture: chunks carry 1, 2, 3, ... in every sample
};

struct Counts {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> open{0};  // devices open now
};

inline Counts &Totals() {
  static Counts counts;
  return counts;
}

inline int Open(void **hctx, const char *cardname, int channels, int mode, int rate) {
  if (strncmp(cardname, "fail", 4) == 0) return -ENODEV;
  Device *d = new Device();
  d->card = cardname;
  d->mode = mode;
  d->channels = channels;
  d->rate = rate;
  *hctx = d;
  Totals().opens++;
  Totals().open++;
  return 0;
}

inline int Close(void **hctx) {
  if (hctx == nullptr || *hctx == nullptr) return 0;
  delete static_cast<Device *>(*hctx);
  *hctx = nullptr;
  Totals().closes++;
  Totals().open--;
  return 0;
}

inline void Count(Device *d, int len, int frameBytes) {
  d->chunks++;
  if (frameBytes > 0) d->frames += static_cast<uint64_t>(len / frameBytes);
}

inline int Read(void *hctx, void *dst, int len, int frameBytes) {
  Device *d = static_cast<Device *>(hctx);
  if (d == nullptr) return 0;
  const int16_t value = static_cast<int16_t>(++d->nextCaptureValue);
  int16_t *samples = static_cast<int16_t *>(dst);
  for (int i = 0; i < len / 2; ++i) samples[i] = value;
  Count(d, len, frameBytes);
  return 0;
}

inline int Write(void *hctx, const void *src, int len, int frameBytes) {
  Device *d = static_cast<Device *>(hctx);
  if (d == nullptr) return 0;
  if (len >= 2) d->lastFirstSample = static_cast<const int16_t *>(src)[0];
  Count(d, len, frameBytes);
  return 0;
}

inline int Connected(void *, int) { return 0; }
inline int Flush(void *) { return 0; }

inline void Probe(void *hctx, KelPCMDeviceFigures *out) {
  memset(out, 0, sizeof(*out));
  const Device *d = static_cast<const Device *>(hctx);
  if (d == nullptr) return;
  out->state = kKelALSARunning;
  out->cardFrames = d->frames.load();
}

inline const KelPCMDeviceTable &Table() {
  static const KelPCMDeviceTable table = {{Open, Close, Read, Write, Connected, Flush}, Probe, nullptr, nullptr};
  return table;
}

// Puts the test device in ALSA's place for the streams made meanwhile.
class Installed {
 public:
  Installed() { KelPCMUseDeviceTable(&Table()); }
  ~Installed() { KelPCMUseDeviceTable(nullptr); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
};

}  // namespace testdev
