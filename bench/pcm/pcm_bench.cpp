// The stream engine on the simulated card:
//  1. pacing: when the pump fetches each playback chunk, against the 10 ms
//     grid, next to a plain real-time thread sleeping on the same grid;
//  2. CPU: process CPU time per stream-second of 48 kHz stereo playback,
//     with and without conversion, against aplay playing the same audio;
//  3. memory: resident memory added per open stream, and heap allocations
//     per pump step in steady state.
//  4. delivery: what reaches the card from the library and from alsa-lib
//     called directly, side by side (pcm_delivery_bench.cpp).
// Options (or environment): --pacing_seconds=N (OSTREL_PCM_PACING_SECONDS,
// default 60), --cpu_seconds=N (OSTREL_PCM_CPU_SECONDS, default 10),
// --delivery_seconds=N (OSTREL_PCM_DELIVERY_SECONDS, default 12).
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/kel_pcm.h"
#include "include/kel_thread.h"
#include "pcm/pcm_config.h"
#include "support/quiet_stdout.h"
#include "support/sanitized.h"
#include "support/simcard.h"

// Runs three benchmarks on the simulated card, each printing a report besides its counters. A
// Source links the two sides of a playback stream: Fetch runs on the stream's worker, copies audio
// out of it and raises its call count, while the benchmark thread polls that count through
// WaitCalls and ends the stream with Pause. The replaced malloc family counts allocations on the
// one thread that Fetch names, and only between two chosen calls. The options are read in main
// before any benchmark runs, as they set the length of the runs.
extern char **environ;
extern int delivery_seconds;  // pcm_delivery_bench.cpp

// ---------------------------------------------------------------------------
// Heap allocations counted on one thread (not under sanitizers, which own
// malloc themselves).

#define OSTREL_COUNT_ALLOCATIONS (!OSTREL_SANITIZED_BUILD)

namespace {
std::atomic<pthread_t> counted_thread{};
// Fetch stores the thread first and raises this flag after it, so counting does not begin with a
// stale thread.
std::atomic<bool> counting{false};
std::atomic<long> counted_allocations{0};
std::atomic<long> counted_message_allocations{0};

// Runs inside every malloc, so it must not allocate itself. The flag is tested first to keep the
// cost low while nothing is counted.
[[maybe_unused]] void CountAllocation(size_t size) {
  if (!counting.load(std::memory_order_relaxed) || !pthread_equal(pthread_self(), counted_thread.load())) return;
  counted_allocations.fetch_add(1, std::memory_order_relaxed);
  // A message is recognised by its size alone, so another block of the same size counts as one
  // too.
  if (size == sizeof(KelMsg)) counted_message_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if OSTREL_COUNT_ALLOCATIONS
extern "C" {
// The C library's own entry points. The replacements below call these, since calling malloc from
// malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
  CountAllocation(size);
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  // The product serves only the count and the size match; the real call gets both factors.
  CountAllocation(n * size);
  return __libc_calloc(n, size);
}
// Counts as one allocation even when the block is resized in place.
void *realloc(void *p, size_t size) {
  CountAllocation(size);
  return __libc_realloc(p, size);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

int pacing_seconds = 60;
int cpu_seconds = 10;

// Microseconds, the unit of the stream's baseTimeUs, from which Fetch takes the deviation.
uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Covers all threads of the process, so anything else running during a measurement is counted with
// it.
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using pcmsim::Block;

// The application side of one playback stream: serves audio from memory and
// records when each chunk was fetched.
struct Source {
  // Borrowed, so it must outlive the stream, and it must not be empty, because Fetch takes
  // positions modulo its size.
  const std::vector<int16_t> *audio = nullptr;
  // Counts samples, not frames, and keeps growing; the wrap happens where it is used.
  size_t at = 0;
  // Atomic because the benchmark thread polls it while the worker raises it. The plain fields
  // below are read by the benchmark only after the stream has been paused.
  std::atomic<int> calls{0};
  // Filled only up to the capacity reserved beforehand, so a Source without a reserve records
  // nothing.
  std::vector<double> deviationsUs;  // fetch time minus its tick on the stream's grid
  std::vector<uint64_t> fetchUs;
  uint64_t lastBase = 0;
  // The number of base times seen. The first one counts as well, so the reports subtract 1 to get
  // the re-anchors.
  int anchors = 0;
  // Calls are numbered from 0, so the default of -1 never matches and counting stays off.
  int countFrom = -1;  // allocations are counted between these two calls
  int countTo = -1;
};

int32_t Fetch(KelPCM *pcm, void *buffer, int32_t len) {
  // Read before anything else, so the callback's own work does not enter the deviation.
  const uint64_t now = NowUs();
  Source *s = static_cast<Source *>(KelPCMGetPrivateData(pcm));
  if (s == nullptr) return 0;
  const int call = s->calls.load();
  // With 100 and 300 the count runs from the start of call 100 to the start of call 300, which
  // spans 200 steps.
  if (call == s->countFrom) {
    counted_thread = pthread_self();
    counting = true;
  }
  if (call == s->countTo) counting = false;
  // The worker's own fields: this callback runs on the worker.
  if (pcm->baseTimeUs != s->lastBase) {
    s->lastBase = pcm->baseTimeUs;
    ++s->anchors;
  }
  // Pushing only into reserved room keeps the vectors from allocating on the worker, which would
  // disturb the timing. Both need the same reserve, as only one is checked.
  if (s->deviationsUs.capacity() > s->deviationsUs.size()) {
    // With base 1000000, times 3 and now 1030120 the deviation is 120 us. Both sides become double
    // first, since an early fetch would wrap in unsigned arithmetic.
    s->deviationsUs.push_back(static_cast<double>(now) - static_cast<double>(pcm->baseTimeUs + 10000 * pcm->times));
    s->fetchUs.push_back(now);
  }
  const size_t count = static_cast<size_t>(len) / sizeof(int16_t);
  int16_t *out = static_cast<int16_t *>(buffer);
  // Starts over at the end of the audio, so one second of samples can feed a stream of any length.
  for (size_t i = 0; i < count; ++i) out[i] = (*s->audio)[(s->at + i) % s->audio->size()];
  s->at += count;
  // Raised last, so a waiter that sees n calls knows that n chunks have been copied.
  s->calls.fetch_add(1);
  return len;
}

const KelPCMOps kSourceOps = {Fetch, nullptr};

// The same 1 kHz sine on every channel, at 48 frames a cycle for 48 kHz and 16 for 16 kHz. Whole
// seconds hold whole cycles, so the tone repeats without a jump when Fetch wraps around.
std::vector<int16_t> Tone(int rate, int channels, int seconds) {
  std::vector<int16_t> samples;
  samples.reserve(static_cast<size_t>(rate) * static_cast<size_t>(channels) * static_cast<size_t>(seconds));
  for (int f = 0; f < rate * seconds; ++f) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * f / rate));
    for (int c = 0; c < channels; ++c) samples.push_back(v);
  }
  return samples;
}

// Everything not set here stays zero. The config keeps a bare pointer to the source, which must
// therefore live until the stream has been paused.
KelPCMConfig PlaybackConfig(const KelPCMFormat &ply, Source *source) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.playback = ply;
  cfg.pcmOps = &kSourceOps;
  cfg.privatebuffer = source;
  return cfg;
}

// Polls every 2 ms and returns false once the limit has passed. What the caller sees can thus lag
// the stream by a few milliseconds.
bool WaitCalls(const Source &s, int calls, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (s.calls.load() < calls) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Pauses a stream and waits until its devices are closed and it is freed.
void Pause(KelPCMConfig cfg, KelPCM *pcm) {
  // cfg is a copy, so the caller's config still points to its Source while this one names the
  // stream to pause.
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // A total size of 0 is taken as the sign that the stream is gone. The wait gives up after 5
  // seconds, so a stream that hangs cannot block the benchmark.
  while (KelPCMTotalSize(pcm, KELPCM_PLAYBACK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the device threads' close
}

// Takes the nearest rank on a sorted copy: for 6000 values, p 0.99 gives 0.99 * 5999 + 0.5 =
// 5939.51, so index 5939. An empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct GridFigures {
  double meanPeriodUs = 0, p50 = 0, p99 = 0, max = 0;
};

// The mean period is the whole span over the number of intervals: fetches at 0, 10000 and 20100 us
// give 20100 / 2 = 10050. The other figures use magnitudes, so early and late fetches weigh the
// same. Fewer than two times leave everything at 0.
GridFigures Summarise(const std::vector<double> &deviations, const std::vector<uint64_t> &times) {
  GridFigures g;
  if (times.size() < 2) return g;
  g.meanPeriodUs = static_cast<double>(times.back() - times.front()) / static_cast<double>(times.size() - 1);
  std::vector<double> magnitude;
  for (double d : deviations) magnitude.push_back(std::fabs(d));
  g.p50 = Percentile(magnitude, 0.50);
  g.p99 = Percentile(magnitude, 0.99);
  g.max = *std::max_element(magnitude.begin(), magnitude.end());
  return g;
}

// A real-time thread that only sleeps to each 10 ms tick, as the worker's
// best case on this machine.
void GridBaseline(int steps, std::vector<double> *deviations, std::vector<uint64_t> *times) {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  // Changes the calling thread, which is why BM_Pacing runs this function on a thread of its own.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  timespec tick;
  clock_gettime(CLOCK_MONOTONIC, &tick);
  const uint64_t base = static_cast<uint64_t>(tick.tv_sec) * 1000000u + static_cast<uint64_t>(tick.tv_nsec) / 1000u;
  for (int k = 1; k <= steps; ++k) {
    tick.tv_nsec += 10000000;
    // clock_nanosleep wants nanoseconds below one second: 995000000 plus 10000000 becomes 5000000
    // in the next second.
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    // Sleeps to an absolute time, so waking late at one tick does not push back the ones after it.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    const uint64_t now = NowUs();
    deviations->push_back(static_cast<double>(now) - static_cast<double>(base + 10000u * static_cast<uint64_t>(k)));
    times->push_back(now);
  }
}

void BM_Pacing(benchmark::State &state) {
  // One step per 10 ms chunk: 60 seconds are 6000 steps.
  const int steps = pacing_seconds * 100;
  const std::vector<int16_t> audio = Tone(48000, 2, 1);
  Source source;
  source.audio = &audio;
  // These reserves also switch the recording in Fetch on and limit it to the planned number of
  // steps.
  source.deviationsUs.reserve(static_cast<size_t>(steps));
  source.fetchUs.reserve(static_cast<size_t>(steps));
  std::vector<double> baseDeviations;
  std::vector<uint64_t> baseTimes;
  baseDeviations.reserve(static_cast<size_t>(steps));
  baseTimes.reserve(static_cast<size_t>(steps));
  for (auto _ : state) {
    QuietStdout quiet;
    KelPCMConfig cfg = PlaybackConfig(Block("sim0", 48000, 2), &source);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    // Runs alongside the stream, so that both meet the same load on the machine and their figures
    // can be compared.
    std::thread baseline(GridBaseline, steps, &baseDeviations, &baseTimes);
    if (pcm == nullptr || !WaitCalls(source, steps, (pacing_seconds + 10) * 1000)) state.SkipWithError("stream");
    // Joined even after an error: the thread writes to the two vectors, and destroying a joinable
    // std::thread ends the process.
    baseline.join();
    if (pcm != nullptr) Pause(cfg, pcm);
  }
  // The recorded vectors are read here, after Pause, when the worker no longer adds to them.
  const GridFigures pump = Summarise(source.deviationsUs, source.fetchUs);
  const GridFigures base = Summarise(baseDeviations, baseTimes);
  state.counters["mean_period_us"] = pump.meanPeriodUs;
  state.counters["p99_dev_us"] = pump.p99;
  state.counters["reanchors"] = source.anchors - 1;
  printf("\npacing over %d s (%zu chunks), fetch time against the stream's 10 ms grid:\n", pacing_seconds,
         source.fetchUs.size());
  printf("  pump:     mean period %.1f us, deviation p50 %.0f us, p99 %.0f us, max %.0f us, re-anchors %d\n",
         pump.meanPeriodUs, pump.p50, pump.p99, pump.max, source.anchors - 1);
  printf("  baseline: mean period %.1f us, deviation p50 %.0f us, p99 %.0f us, max %.0f us (SCHED_FIFO sleeper)\n",
         base.meanPeriodUs, base.p50, base.p99, base.max);
  printf("  target: p99 <= 1500 us and no re-anchor on an idle machine; p99 pump / baseline %.2f\n",
         base.p99 > 0 ? pump.p99 / base.p99 : 0.0);
}

// CPU of the whole process (worker, device thread, card) while one stream
// plays `seconds` of audio.
double EngineCpuPerSecond(const KelPCMFormat &ply, const std::vector<int16_t> &audio, int seconds) {
  Source source;
  source.audio = &audio;
  QuietStdout quiet;
  KelPCMConfig cfg = PlaybackConfig(ply, &source);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  // The first ten chunks are waited for, so that opening the device and filling its buffer stay
  // out of the measured span.
  if (pcm == nullptr || !WaitCalls(source, 10, 3000)) return -1;
  const double cpu0 = ProcessCpuSeconds();
  const int from = source.calls.load();
  WaitCalls(source, from + seconds * 100, (seconds + 10) * 1000);
  const double cpu = ProcessCpuSeconds() - cpu0;
  const int chunks = source.calls.load() - from;
  Pause(cfg, pcm);
  // Divides by the chunks really fetched, 100 to a second, rather than by the seconds asked for; a
  // run that fell short is thus still scaled to its own length.
  return cpu / (chunks / 100.0);
}

// CPU of an aplay process playing the same audio to the same card.
double AplayCpuPerSecond(const std::vector<int16_t> &audio, int seconds) {
  const std::string path = simcard::SimCard::Dir() + "/aplay-source.raw";
  // The raw file has no header, so the format, channels and rate on the command line must match
  // the samples.
  simcard::SimCard::WriteFile(path, audio);
  const char *argv[] = {"aplay", "-q", "-D", "sim1", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r", "48000",
                        path.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "aplay", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up all children
  // waited for.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return cpu / seconds;
}

// CPU of a worker that has no stream, waiting on its queue.
double IdleWorkerCpuPerSecond(int seconds) {
  QuietStdout quiet;
  if (KelPCMThreadStart("idle_ply") != 0) return -1;
  const double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = ProcessCpuSeconds() - cpu0;
  KelPCMThreadStop("idle_ply");
  // Gives the worker time to end, so that its last work does not fall into the next measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return cpu / seconds;
}

// The runs follow one another because the engine's figures come from the CPU time of the whole
// process; two at once would be mixed together.
void BM_Cpu(benchmark::State &state) {
  // aplay reads its file once, so this tone has the full length; the 16 kHz one may be short,
  // since Fetch repeats it.
  const std::vector<int16_t> card = Tone(48000, 2, cpu_seconds);
  const std::vector<int16_t> app16k = Tone(16000, 2, 1);
  double plain = 0, converted = 0, aplay = 0, idle = 0;
  for (auto _ : state) {
    idle = IdleWorkerCpuPerSecond(std::max(1, cpu_seconds / 2));
    plain = EngineCpuPerSecond(Block("sim0", 48000, 2), card, cpu_seconds);
    KelPCMFormat up = Block("sim0", 16000, 2);
    // The application side stays at 16 kHz while the re fields ask for 48 kHz, so each 10 ms chunk
    // grows from 160 frames to 480.
    up.reSampleRate = 48000;
    up.reChannels = 2;
    up.reFormat = SND_PCM_FORMAT_S16_LE;
    converted = EngineCpuPerSecond(up, app16k, cpu_seconds);
    aplay = AplayCpuPerSecond(card, cpu_seconds);
  }
  // The helpers return -1 for a run that failed, which cannot be a real CPU time.
  if (plain < 0 || converted < 0 || aplay < 0) state.SkipWithError("a run failed");
  state.counters["cpu_ms_per_s"] = plain * 1000;
  state.counters["cpu_ms_per_s_converted"] = converted * 1000;
  state.counters["aplay_cpu_ms_per_s"] = aplay * 1000;
  printf("\nCPU per stream-second, 48 kHz stereo to the simulated card, %d s each:\n", cpu_seconds);
  printf("  engine, no conversion:             %.2f ms/s (ratio to aplay %.2f)\n", plain * 1000,
         aplay > 0 ? plain / aplay : 0.0);
  printf("  engine, 16 kHz stereo resampled:   %.2f ms/s (ratio to aplay %.2f)\n", converted * 1000,
         aplay > 0 ? converted / aplay : 0.0);
  printf("  aplay, same audio and card:        %.2f ms/s\n", aplay * 1000);
  printf("  of the engine's: an idle worker (no stream) alone costs %.2f ms/s\n", idle * 1000);
}

// The second field of statm is the resident size in pages, so it is scaled by the page size: 1000
// pages of 4096 bytes are 4096000 bytes. If the file cannot be read, the result is 0.
long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// Allocations on the worker between calls 100 and 300 of a running stream.
void AllocationsPerStep(const KelPCMFormat &ply, const std::vector<int16_t> &audio, double *perStep,
                        double *messagesPerStep) {
  // Cleared for each run, as the counters are global and the plain and converted runs would
  // otherwise add up.
  counted_allocations = 0;
  counted_message_allocations = 0;
  Source source;
  source.audio = &audio;
  source.countFrom = 100;
  source.countTo = 300;
  QuietStdout quiet;
  KelPCMConfig cfg = PlaybackConfig(ply, &source);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm != nullptr) {
    // Ten calls beyond countTo, so that call 300 has come and switched the counting off before the
    // stream is paused.
    WaitCalls(source, 310, 8000);
    Pause(cfg, pcm);
  }
  *perStep = counted_allocations.load() / 200.0;
  *messagesPerStep = counted_message_allocations.load() / 200.0;
}

void BM_Memory(benchmark::State &state) {
  constexpr int kStreams = 8;
  const std::vector<int16_t> audio = Tone(48000, 2, 1);
  const std::vector<int16_t> app16k = Tone(16000, 2, 1);
  long perStream = 0;
  double plainAllocs = 0, plainMessages = 0, convertedAllocs = 0, convertedMessages = 0;
  for (auto _ : state) {
    // Sized once and never grown, because each stream holds a pointer to its element.
    std::vector<Source> sources(kStreams);
    std::vector<KelPCMConfig> cfgs;
    std::vector<KelPCM *> streams;
    {
      QuietStdout quiet;
      // Hands free heap pages back to the system first. Otherwise the streams could fill pages
      // that are already resident, and their memory would not show in the difference.
      malloc_trim(0);
      const long before = ResidentBytes();
      for (int i = 0; i < kStreams; ++i) {
        sources[static_cast<size_t>(i)].audio = &audio;
        // A name of its own for each stream, so that the eight do not share one card.
        const std::string card = "sim:NAME=mem" + std::to_string(i);
        cfgs.push_back(PlaybackConfig(Block(card.c_str(), 48000, 2), &sources[static_cast<size_t>(i)]));
        streams.push_back(KelPCMSendMsg(&cfgs.back(), KEL_THREAD_PLAY));
      }
      // Fifty chunks are half a second of audio, so the buffers have been in use and are resident
      // when memory is read.
      for (const Source &s : sources) WaitCalls(s, 50, 5000);
      perStream = (ResidentBytes() - before) / kStreams;
      for (int i = 0; i < kStreams; ++i) {
        if (streams[static_cast<size_t>(i)] != nullptr) Pause(cfgs[static_cast<size_t>(i)], streams[static_cast<size_t>(i)]);
      }
    }
    AllocationsPerStep(Block("sim2", 48000, 2), audio, &plainAllocs, &plainMessages);
    KelPCMFormat up = Block("sim2", 16000, 2);
    up.reSampleRate = 48000;
    up.reChannels = 2;
    up.reFormat = SND_PCM_FORMAT_S16_LE;
    AllocationsPerStep(up, app16k, &convertedAllocs, &convertedMessages);
  }
  state.counters["rss_kb_per_stream"] = perStream / 1024.0;
  state.counters["allocs_per_step"] = plainAllocs;
  state.counters["allocs_per_step_converted"] = convertedAllocs;
  printf("\nmemory: %ld kB resident added per open 48 kHz stereo playback stream (%d streams: worker, device "
         "thread, buffers, card)\n",
         perStream / 1024, kStreams);
  // The malloc replacements are not compiled in under a sanitizer, so the counters would show a
  // misleading 0.
  if (!OSTREL_COUNT_ALLOCATIONS) {
    printf("heap allocations per step: not counted under a sanitizer\n");
    return;
  }
  printf("heap allocations per pump step on the worker, steady state:\n");
  printf("  no conversion: %.2f (of them %.2f the framework's continue message)\n", plainAllocs, plainMessages);
  printf("  converted:     %.2f (of them %.2f the framework's continue message)\n", convertedAllocs,
         convertedMessages);
  printf("  target: none at all (the continue message is reused, the converter keeps its buffers); engine's own: "
         "%.2f and %.2f\n",
         plainAllocs, convertedAllocs);
}

// One iteration, because the Source and its vectors are set up outside the loop and a second pass
// would go on from the first one's counts. Real time is reported since the work happens on other
// threads.
BENCHMARK(BM_Pacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command line wins over the environment, and that over the fallback. Zero, a negative number
// or text that atoi reads as 0 gives the fallback.
int OptionValue(int *argc, char **argv, const char *flag, const char *env, int fallback) {
  int value = fallback;
  if (const char *e = getenv(env)) value = atoi(e);
  const size_t n = strlen(flag);
  for (int i = 1; i < *argc; ++i) {
    // The check for '=' right after the name keeps a longer option with the same beginning from
    // matching.
    if (strncmp(argv[i], flag, n) == 0 && argv[i][n] == '=') {
      value = atoi(argv[i] + n + 1);
      // Closes the gap in argv, so that the benchmark library does not reject the option as
      // unknown.
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      break;
    }
  }
  return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char **argv) {
  pacing_seconds = OptionValue(&argc, argv, "--pacing_seconds", "OSTREL_PCM_PACING_SECONDS", 60);
  cpu_seconds = OptionValue(&argc, argv, "--cpu_seconds", "OSTREL_PCM_CPU_SECONDS", 10);
  delivery_seconds = OptionValue(&argc, argv, "--delivery_seconds", "OSTREL_PCM_DELIVERY_SECONDS", 12);
  // Comes before the benchmarks, which open the simulated card and write aplay's source file into
  // its directory.
  simcard::SimCard::Setup("pcm-bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
