// What reaches the card, side by side on the same simulated card in the same
// run: the library (one playback stream through callbacks, paused as soon as
// its data ends) and a small program calling alsa-lib directly as a user
// would write it (snd_pcm_set_params, a loop of snd_pcm_writei that recovers
// an XRUN with snd_pcm_recover and writes the chunk again, snd_pcm_drain).
// Both play the card's frame-index pattern, first on a card without faults,
// then on one that forces an XRUN every 2 s. Figures: frames lost, silence
// inserted inside the audio, tail lost (handed over and never played), and
// per XRUN the audio lost, the silence inserted and the time the card stood
// stopped (from the card's timeline). Option (or environment):
// --delivery_seconds=N (OSTREL_PCM_DELIVERY_SECONDS, default 12), the length
// of each XRUN run; the run without faults takes half of it.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/kel_pcm.h"
#include "include/kel_thread.h"
#include "pcm/pcm_config.h"
#include "support/quiet_stdout.h"
#include "support/simcard.h"
#include "support/worker_state.h"

int delivery_seconds = 12;  // set by main in pcm_bench.cpp

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr size_t kChunkFrames = 480;
constexpr unsigned kLatencyUs = 150000;  // what the library asks every card for
constexpr long kXrunEveryPeriods = 53;    // 37.5 ms periods: about 2 s

// Positional device arguments keep the name within the library's 31
// characters: NAME, FAIL_OPENS, FAIL_ALWAYS, REFUSE_RATE, XRUN_AFTER,
// XRUN_EVERY, PPM, TIMELINE.
std::string Device(const std::string &name, long xrunEvery) {
  return "sim:" + name + ",0,0,0,0," + std::to_string(xrunEvery) + ",0,1";
}

struct Delivery {
  size_t handed = 0;          // frames handed over
  size_t lost = 0;            // pattern frames never played, inside the audio
  size_t silence = 0;         // silent frames inside the audio
  size_t leading = 0;         // silence before the first frame
  size_t tail = 0;            // the last frames handed over and never played
  int xruns = 0;              // jumps in the pattern: the queues XRUNs dropped
  double stoppedMs = 0;       // how long the card stood still after its start, all together
  bool ok = false;
};

// Each XRUN drops the card's queue, so each one shows as a jump forward in
// the pattern; silence between two frames is skipped.
int CountJumps(const std::vector<int16_t> &samples) {
  int jumps = 0;
  int64_t previous = -1;
  for (size_t f = 0; f + 1 < samples.size(); f += kChannels) {
    if (samples[f] == 0 && samples[f + 1] == 0) continue;
    const int64_t period = static_cast<int64_t>(ostrel_sim::kPatternPeriod);
    const int64_t index = (-1 - samples[f + 1]) * period + (samples[f] - 1);
    if (previous >= 0 && index > previous + 1) ++jumps;
    previous = index;
  }
  return jumps;
}

// How long the card stood still after it first started: the gaps in its
// timeline beyond the time the frames between two periods take to play.
double StoppedMs(const std::vector<simcard::TimelineEntry> &timeline) {
  double stopped = 0;
  for (size_t i = 1; i < timeline.size(); ++i) {
    const double playedMs = static_cast<double>(timeline[i].frame - timeline[i - 1].frame) * 1000.0 / kRate;
    const double tookMs = static_cast<double>(timeline[i].ns - timeline[i - 1].ns) / 1e6;
    if (tookMs - playedMs > 0.2) stopped += tookMs - playedMs;
  }
  return stopped;
}

Delivery Measure(const std::string &name, size_t handed) {
  Delivery d;
  d.handed = handed;
  const std::vector<int16_t> played = simcard::SimCard::ReadPlayedSamples(name);
  const simcard::PatternReport r = simcard::CheckPattern(played, kChannels);
  d.lost = r.lost;
  d.silence = r.silent;
  d.leading = r.leading_silence;
  const int64_t reached = r.first_index < 0 ? 0 : r.last_index + 1;
  d.tail = handed > static_cast<size_t>(reached) ? handed - static_cast<size_t>(reached) : 0;
  d.xruns = CountJumps(played);
  d.stoppedMs = StoppedMs(simcard::SimCard::ReadTimeline(name));
  d.ok = r.repeated == 0 && r.reordered == 0 && r.invalid == 0 && r.first_index == 0;
  return d;
}

// ---------------------------------------------------------------------------
// The user's program: alsa-lib called directly.

Delivery PlayWithAlsaLib(const std::string &name, long xrunEvery, size_t chunks) {
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, Device(name, xrunEvery).c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0) return {};
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, kRate, 1,
                         kLatencyUs) < 0) {
    snd_pcm_close(pcm);
    return {};
  }
  for (size_t c = 0; c < chunks; ++c) {
    const std::vector<int16_t> chunk = simcard::PatternFrames(c * kChunkFrames, kChunkFrames, kChannels);
    size_t done = 0;
    while (done < kChunkFrames) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm, chunk.data() + done * kChannels, kChunkFrames - done);
      if (n < 0) {
        if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) break;
        continue;  // the rest of the chunk again
      }
      done += static_cast<size_t>(n);
    }
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  return Measure(name, chunks * kChunkFrames);
}

// ---------------------------------------------------------------------------
// The library: a playback stream whose callback hands over the pattern and
// ends its data after `chunks` chunks; the stream is paused at once.

struct PatternFile {
  size_t chunks = 0;
  std::atomic<size_t> calls{0};
};

int32_t ReadPattern(KelPCM *pcm, void *buffer, int32_t len) {
  PatternFile *f = static_cast<PatternFile *>(KelPCMGetPrivateData(pcm));
  if (f == nullptr) return 0;
  const size_t call = f->calls.fetch_add(1);
  if (call >= f->chunks) return 0;
  const size_t frames = static_cast<size_t>(len) / (kChannels * sizeof(int16_t));
  const std::vector<int16_t> chunk = simcard::PatternFrames(call * frames, frames, kChannels);
  memcpy(buffer, chunk.data(), chunk.size() * sizeof(int16_t));
  return len;
}

const KelPCMOps kPatternOps = {ReadPattern, nullptr};

bool WaitFor(const std::function<bool()> &done, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Delivery PlayWithLibrary(const std::string &name, long xrunEvery, size_t chunks) {
  const std::string device = Device(name, xrunEvery);
  PatternFile file;
  file.chunks = chunks;
  KelPCMFormat ply = pcmsim::Block(device.c_str(), kRate, kChannels);
  KelPCMConfig cfg = pcmsim::Config(KELPCM_PLAYBACK, &ply, nullptr, &kPatternOps, &file);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == nullptr) return {};
  const int limitMs = static_cast<int>(chunks) * 10 + 10000;
  const bool ended = WaitFor([&] { return file.calls.load() > chunks; }, limitMs);
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  const std::string worker = device + "_ply";
  WaitFor([&] { return KelPCMTotalSize(pcm, KELPCM_PLAYBACK) == 0 && WorkerState(worker.c_str()) == KEL_THREAD_PAUSE; },
          5000);
  KelPCMThreadStop(worker.c_str());
  Delivery d = Measure(name, chunks * kChunkFrames);
  d.ok = d.ok && ended;
  return d;
}

// ---------------------------------------------------------------------------

double Ms(size_t frames) { return static_cast<double>(frames) * 1000.0 / kRate; }

void PrintRow(const char *what, double library, double alsaLib, const char *unit) {
  char ratio[32] = "-";
  if (alsaLib > 0) snprintf(ratio, sizeof(ratio), "%.2f", library / alsaLib);
  if (alsaLib == 0 && library == 0) snprintf(ratio, sizeof(ratio), "equal");
  printf("  %-40s %10.1f %10.1f %s   %s\n", what, library, alsaLib, unit, ratio);
}

void PrintRun(const char *title, const Delivery &lib, const Delivery &raw) {
  printf("\n%s (%.1f s handed over)%s\n", title, Ms(lib.handed) / 1000, lib.ok && raw.ok ? "" : "  [a run failed]");
  printf("  %-40s %10s %10s      %s\n", "", "library", "alsa-lib", "library / alsa-lib");
  PrintRow("frames lost inside the audio", Ms(lib.lost), Ms(raw.lost), "ms");
  PrintRow("silence inserted inside the audio", Ms(lib.silence), Ms(raw.silence), "ms");
  PrintRow("tail lost (handed over, never played)", Ms(lib.tail), Ms(raw.tail), "ms");
  PrintRow("silence before the first frame", Ms(lib.leading), Ms(raw.leading), "ms");
  PrintRow("XRUNs (jumps in the pattern)", lib.xruns, raw.xruns, "  ");
  if (lib.xruns == 0 && raw.xruns == 0) return;
  auto per = [](double total, int xruns) { return xruns > 0 ? total / xruns : 0.0; };
  PrintRow("per XRUN: audio lost", per(Ms(lib.lost), lib.xruns), per(Ms(raw.lost), raw.xruns), "ms");
  PrintRow("per XRUN: silence inserted", per(Ms(lib.silence), lib.xruns), per(Ms(raw.silence), raw.xruns), "ms");
  PrintRow("per XRUN: card stopped", per(lib.stoppedMs, lib.xruns), per(raw.stoppedMs, raw.xruns), "ms");
}

void BM_Delivery(benchmark::State &state) {
  const size_t xrunChunks = static_cast<size_t>(delivery_seconds) * 100;
  const size_t steadyChunks = xrunChunks / 2;
  Delivery libSteady, rawSteady, libXrun, rawXrun;
  for (auto _ : state) {
    QuietStdout quiet;
    libSteady = PlayWithLibrary("dlib", 0, steadyChunks);
    rawSteady = PlayWithAlsaLib("draw", 0, steadyChunks);
    libXrun = PlayWithLibrary("xlib", kXrunEveryPeriods, xrunChunks);
    rawXrun = PlayWithAlsaLib("xraw", kXrunEveryPeriods, xrunChunks);
  }
  if (!libSteady.ok || !rawSteady.ok || !libXrun.ok || !rawXrun.ok) state.SkipWithError("a run failed");
  state.counters["lost_ms"] = Ms(libSteady.lost + libXrun.lost);
  state.counters["silence_ms"] = Ms(libSteady.silence + libXrun.silence);
  state.counters["tail_ms"] = Ms(libSteady.tail + libXrun.tail);
  printf("\ndelivery on the simulated card, 48 kHz stereo, the library next to alsa-lib called directly:\n");
  PrintRun("a card without faults", libSteady, rawSteady);
  PrintRun("a card with an XRUN every 2 s", libXrun, rawXrun);
  printf("  target: nothing lost or inserted but the card's queue at an XRUN (at most 150 ms each), no tail lost\n");
}

BENCHMARK(BM_Delivery)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
