// Streams of the soak and drift programs: their descriptions, the
// application side behind the library's callbacks, and play and pause
// requests with bounded waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/soak/soak_signal.h"
#include "include/kel_pcm.h"

namespace soak {

// The application side of one stream direction, reached through the
// stream's private data; it runs on the stream's worker.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int32_t Supply(void * /*buffer*/, int32_t /*len*/) { return 0; }
  virtual int32_t Receive(const void * /*buffer*/, int32_t /*len*/) { return 0; }
};

extern const KelPCMOps kEndpointOps;

// Playback: the pattern or a ramp, on from where the last chunk ended, also
// across streams (a stream played again goes on with the next index).
class SignalSource : public Endpoint {
 public:
  SignalSource(SignalCode::Type type, unsigned channels, double value_per_index = 1);
  int32_t Supply(void *buffer, int32_t len) override;
  int64_t next_index() const { return next_.load(std::memory_order_acquire); }

  // Fetch times of every `every_chunks`-th chunk, for latency: the source
  // index of the chunk's first frame and the monotonic time it was fetched.
  struct Stamp {
    int64_t index;
    double seconds;
  };
  void KeepStamps(size_t capacity, int every_chunks);
  // For proving the checks: skip one chunk and repeat one every `chunks`.
  void InjectFaults(int chunks) { fault_every_ = chunks; }
  size_t stamps() const { return stamp_count_.load(std::memory_order_acquire); }
  Stamp stamp(size_t i) const { return stamps_[i]; }

 private:
  SignalCode::Type type_;
  unsigned channels_;
  double value_per_index_;
  std::atomic<int64_t> next_{0};
  int64_t chunks_ = 0;
  int every_chunks_ = 0;
  int fault_every_ = 0;
  std::vector<Stamp> stamps_;
  std::atomic<size_t> stamp_count_{0};
};

// Capture: every chunk delivered goes through a continuity tracker.
class CaptureCheck : public Endpoint {
 public:
  explicit CaptureCheck(const SignalCode &code) : tracker_(code) {}
  int32_t Receive(const void *buffer, int32_t len) override;
  // For proving the checks: drop one chunk and check one twice every `chunks`.
  void InjectFaults(int chunks) { fault_every_ = chunks; }
  // Read only once the stream is released.
  ContinuityTracker &tracker() { return tracker_; }

 private:
  ContinuityTracker tracker_;
  int fault_every_ = 0;
  int64_t chunks_ = 0;
};

// Which fault, if any, chunk number `chunk` gets when one of each is
// injected every `every` chunks.
enum class Fault { kNone, kDrop, kRepeat };
Fault FaultAt(int64_t chunk, int every);

struct StreamSetup {
  std::string label;   // for the report
  std::string device;  // ALSA device the stream opens, parameters included
  std::string files;   // base name of the card's files
  int direction = KELPCM_PLAYBACK;
  int app_rate = 48000;
  int app_channels = 2;
  int dev_rate = 48000;
  int dev_channels = 2;
  long xrun_every = 0;  // periods between injected XRUNs; 0: none
  bool cycled = false;  // paused and played again every second
  int latency_ms = 0;   // played with KelPCMPlayWithLatency at this latency; 0: KelPCMSendMsg, the default

  bool converted() const { return app_rate != dev_rate || app_channels != dev_channels; }
};

KelPCMConfig Describe(const StreamSetup &setup, Endpoint *endpoint);
std::string WorkerName(const StreamSetup &setup);

// Period in frames that the card chooses for the backend's configuration.
long CardPeriodFrames(const StreamSetup &setup);

// One stream of a setup through the request interface. Every wait is bounded.
class SoakStream {
 public:
  SoakStream(const StreamSetup &setup, std::unique_ptr<Endpoint> endpoint);
  bool Play();
  bool Pause();
  bool StopWorker();

  const StreamSetup &setup() const { return setup_; }
  Endpoint *endpoint() const { return endpoint_.get(); }
  bool open() const { return handle_ != nullptr; }
  int plays() const { return plays_; }
  double open_seconds() const;
  // Source indices at which each play began (playback).
  const std::vector<double> &play_starts() const { return play_starts_; }

 private:
  StreamSetup setup_;
  std::unique_ptr<Endpoint> endpoint_;
  KelPCM *handle_ = nullptr;
  int plays_ = 0;
  double opened_at_ = 0;
  double open_total_ = 0;
  std::vector<double> play_starts_;
};

}  // namespace soak
