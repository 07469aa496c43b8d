/*
 * Connects generated or checked 16-bit signals to audio streams that are started and stopped by
 * requests to the library. The callbacks find an Endpoint in the stream's private data, so Supply
 * and Receive run on the stream's worker, while Play and Pause run on the caller's thread and poll
 * for the outcome. SoakStream owns the endpoint and attaches it again at each Play, so signal
 * indices go on across pauses. Faults and stamps are set up in plain fields, which must happen
 * before the first Play.
 */
#include "bench/soak/soak_streams.h"

#include <alsa/asoundlib.h>

#include <cstring>

#include "bench/soak/soak_system.h"
#include "include/kel_pcm_latency.h"
#include "tests/pcm/pcm_config.h"
#include "tests/support/worker_state.h"

namespace soak {
namespace {

constexpr double kOpenWaitSeconds = 3;
constexpr double kReleaseWaitSeconds = 5;
constexpr unsigned kBackendLatencyUs = 150000;  // what the backend asks every card for

Endpoint *EndpointOf(KelPCM *pcm) { return static_cast<Endpoint *>(KelPCMGetPrivateData(pcm)); }

// A stream whose private data is cleared is being paused: no more data.
int32_t SupplyChunk(KelPCM *pcm, void *buffer, int32_t len) {
  Endpoint *endpoint = EndpointOf(pcm);
  return endpoint ? endpoint->Supply(buffer, len) : 0;
}

int32_t ReceiveChunk(KelPCM *pcm, void *buffer, int32_t len) {
  Endpoint *endpoint = EndpointOf(pcm);
  return endpoint ? endpoint->Receive(buffer, len) : 0;
}

// The plain group is the converter's input: the application side of a
// playback block, the card side of a capture block.
KelPCMFormat DirectionBlock(const StreamSetup &setup) {
  const bool playback = setup.direction == KELPCM_PLAYBACK;
  const int in_rate = playback ? setup.app_rate : setup.dev_rate;
  const int in_channels = playback ? setup.app_channels : setup.dev_channels;
  const KelPCMFormat block = pcmsim::Block(setup.device.c_str(), in_rate, in_channels);
  if (!setup.converted()) return block;
  // With 44100 Hz in the application and 48000 Hz on the card, playback converts a 44100 block to
  // 48000 and capture a 48000 block to 44100.
  return pcmsim::Converted(block, playback ? setup.dev_rate : setup.app_rate,
                           playback ? setup.dev_channels : setup.app_channels);
}

}  // namespace

const KelPCMOps kEndpointOps = {SupplyChunk, ReceiveChunk};

SignalSource::SignalSource(SignalCode::Type type, unsigned channels, double value_per_index)
    : type_(type), channels_(channels), value_per_index_(value_per_index) {}

void SignalSource::KeepStamps(size_t capacity, int every_chunks) {
  stamps_.assign(capacity, Stamp{0, 0});
  every_chunks_ = every_chunks;
}

// With every = 10, chunks 5, 15 and 25 are dropped and 10, 20 and 30 repeated. Chunk 0 is left
// alone because nothing precedes it to repeat.
Fault FaultAt(int64_t chunk, int every) {
  if (every <= 0 || chunk == 0) return Fault::kNone;
  if (chunk % every == 0) return Fault::kRepeat;
  if (chunk % every == every / 2) return Fault::kDrop;
  return Fault::kNone;
}

int32_t SignalSource::Supply(void *buffer, int32_t len) {
  const size_t frames = static_cast<size_t>(len) / (channels_ * sizeof(int16_t));
  int64_t first = next_.load(std::memory_order_relaxed);
  const Fault fault = FaultAt(chunks_, fault_every_);
  // At next index 3000 with 1000-frame chunks, a drop sends 4000 to 4999 and leaves 3000 to 3999
  // out, while a repeat sends 2000 to 2999 again and the next chunk starts at 3000.
  if (fault == Fault::kDrop) first += static_cast<int64_t>(frames);
  if (fault == Fault::kRepeat) first -= static_cast<int64_t>(frames);
  int16_t *out = static_cast<int16_t *>(buffer);
  if (type_ == SignalCode::kPattern) {
    FillPattern(out, first, frames, channels_);
  } else {
    FillRamp(out, first, frames, channels_, value_per_index_);
  }
  const size_t kept = stamp_count_.load(std::memory_order_relaxed);
  if (every_chunks_ > 0 && chunks_ % every_chunks_ == 0 && kept < stamps_.size()) {
    stamps_[kept] = Stamp{first, NowSeconds()};
    // Released after the slot is written, so a reader that gets n from stamps() finds the first n
    // stamps complete.
    stamp_count_.store(kept + 1, std::memory_order_release);
  }
  ++chunks_;
  next_.store(first + static_cast<int64_t>(frames), std::memory_order_release);
  return len;
}

int32_t CaptureCheck::Receive(const void *buffer, int32_t len) {
  const size_t frames = static_cast<size_t>(len) / (tracker_.code().channels * sizeof(int16_t));
  const Fault fault = FaultAt(chunks_++, fault_every_);
  // No scan leaves a gap in what the tracker sees, and two scans show it the same frames twice.
  const int scans = fault == Fault::kDrop ? 0 : fault == Fault::kRepeat ? 2 : 1;
  for (int i = 0; i < scans; ++i) tracker_.Scan(static_cast<const int16_t *>(buffer), frames);
  return len;
}

KelPCMConfig Describe(const StreamSetup &setup, Endpoint *endpoint) {
  const KelPCMFormat block = DirectionBlock(setup);
  const bool playback = setup.direction == KELPCM_PLAYBACK;
  return pcmsim::Config(setup.direction, playback ? &block : nullptr, playback ? nullptr : &block, &kEndpointOps,
                        endpoint);
}

// Pause and StopWorker look the worker up by this name, so it must match the library's own: "hw:0"
// gives "hw:0_ply" for playback.
std::string WorkerName(const StreamSetup &setup) {
  return setup.device + (setup.direction == KELPCM_PLAYBACK ? "_ply" : "_cap");
}

long CardPeriodFrames(const StreamSetup &setup) {
  snd_pcm_t *pcm = nullptr;
  const snd_pcm_stream_t stream = setup.direction == KELPCM_PLAYBACK ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  // A probe under its own file name leaves the stream's played file alone.
  if (snd_pcm_open(&pcm, "sim:NAME=soak-probe", stream, 0) < 0) return -1;
  snd_pcm_uframes_t buffer = 0, period = 0;
  long result = -1;
  // ALSA takes the latency in microseconds, so 20 ms becomes 20000; the 0 before it forbids
  // software resampling.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, setup.dev_channels, setup.dev_rate,
                         0, setup.latency_ms > 0 ? setup.latency_ms * 1000u : kBackendLatencyUs) == 0 &&
      snd_pcm_get_params(pcm, &buffer, &period) == 0) {
    result = static_cast<long>(period);
  }
  snd_pcm_close(pcm);
  return result;
}

SoakStream::SoakStream(const StreamSetup &setup, std::unique_ptr<Endpoint> endpoint)
    : setup_(setup), endpoint_(std::move(endpoint)) {}

bool SoakStream::Play() {
  if (handle_ != nullptr) return false;
  const auto *source = dynamic_cast<const SignalSource *>(endpoint_.get());
  // Taken before the request, because the worker may fetch chunks and move the index as soon as
  // the stream opens.
  if (source != nullptr) play_starts_.push_back(static_cast<double>(source->next_index()));
  KelPCMConfig cfg = Describe(setup_, endpoint_.get());
  handle_ = setup_.latency_ms > 0 ? KelPCMPlayWithLatency(&cfg, setup_.latency_ms) : KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (handle_ == nullptr) return false;
  ++plays_;
  opened_at_ = NowSeconds();
  // On a timeout handle_ stays set, so open() remains true and Pause can still be called for the
  // stream.
  return WaitFor([this] { return KelPCMGetPrivateData(handle_) != nullptr; }, kOpenWaitSeconds);
}

// Released once the stream is no longer open (it has moved frames by then,
// so a total of 0 means it is not found) and its worker has finished the
// pause: a playback stream has then played out all it was handed.
bool SoakStream::Pause() {
  if (handle_ == nullptr) return false;
  KelPCMConfig cfg = Describe(setup_, nullptr);
  cfg.privatebuffer = handle_;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  KelPCM *paused = handle_;
  // Cleared before the wait, so even a pause that times out leaves this object ready for a new
  // Play.
  handle_ = nullptr;
  open_total_ += NowSeconds() - opened_at_;
  const std::string worker = WorkerName(setup_);
  return WaitFor(
      [paused, &worker, this] {
        return KelPCMTotalSize(paused, setup_.direction) == 0 && WorkerState(worker.c_str()) == KEL_THREAD_PAUSE;
      },
      kReleaseWaitSeconds);
}

bool SoakStream::StopWorker() { return KelPCMThreadStop(WorkerName(setup_).c_str()) == 0; }

// Finished plays of 10 s and 5 s plus one running for 2 s give 17; waits for release are not
// counted.
double SoakStream::open_seconds() const { return open_total_ + (handle_ != nullptr ? NowSeconds() - opened_at_ : 0); }

}  // namespace soak
