// What workers and device threads cost while they play, after their data
// has ended, and while they wait, side by side in one run with a small
// alsa-lib program (snd_pcm_set_params + blocking writei, 10 ms chunks) and
// aplay on the simulated cards; then the latency from a post to its
// handling and the pump's deviation from its 10 ms grid, each beside a
// baseline measured in the same run. CPU and wakeups per thread come from
// /proc (schedstat, voluntary + involuntary context switches).
// Options: --seconds=N (OSTREL_IDLE_SECONDS, default 5) per measurement;
// --rounds=N (OSTREL_IDLE_ROUNDS, default 3) of the plain stream and the grid's floor.
#include <alsa/asoundlib.h>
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
#include <condition_variable>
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
#include "support/simcard.h"
#include "support/thread_figures.h"

extern char **environ;

namespace {

using std::chrono::milliseconds;
using thread_figures::Figures;

int seconds = 5;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepMs(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// One measured line: CPU per second and wakeups per second, over `threads`
// threads (or a whole process).
struct Line {
  std::string what;
  double cpuMsPerS = 0;
  double wakeupsPerS = 0;
  int threads = 0;
};

Line Rate(const std::string &what, const Figures &spent, double wallS, int threads) {
  return Line{what, spent.cpuNs / 1e6 / wallS, spent.switches / wallS, threads};
}

// Runs `during` for the measurement's length and gives the figures of the
// threads named by each prefix over that time.
std::vector<Line> Measure(const std::vector<std::pair<std::string, std::string>> &named) {
  std::vector<std::vector<pid_t>> tids;
  std::vector<Figures> before;
  for (const auto &n : named) {
    tids.push_back(thread_figures::ThreadsNamed(n.second));
    before.push_back(thread_figures::ReadAll(tids.back()));
  }
  const int64_t start = NowNs();
  SleepMs(seconds * 1000);
  const double wall = (NowNs() - start) / 1e9;
  std::vector<Line> lines;
  for (size_t i = 0; i < named.size(); ++i) {
    lines.push_back(Rate(named[i].first, thread_figures::Since(before[i], thread_figures::ReadAll(tids[i])), wall,
                         static_cast<int>(tids[i].size())));
  }
  return lines;
}

// ---- The application side of a library stream ----

std::vector<int16_t> Tone(int rate) {
  std::vector<int16_t> samples;
  for (int f = 0; f < rate; ++f) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * f / rate));
    samples.push_back(v);
    samples.push_back(v);
  }
  return samples;
}

struct Source {
  std::vector<int16_t> audio;
  size_t at = 0;
  std::atomic<int> calls{0};
  std::atomic<int> endAt{-1};     // from this call on the data has ended
  std::vector<double> deviationUs;  // fetch time against the stream's grid, once steady
};

int32_t Fetch(KelPCM *pcm, void *buffer, int32_t len) {
  Source *s = static_cast<Source *>(KelPCMGetPrivateData(pcm));
  if (s == nullptr) return 0;
  const int call = s->calls.load();
  if (s->endAt.load() >= 0 && call >= s->endAt.load()) return 0;
  const double now = NowNs() / 1e3;
  if (call > 20 && s->deviationUs.size() < s->deviationUs.capacity()) {
    s->deviationUs.push_back(now - static_cast<double>(pcm->baseTimeUs + 10000 * pcm->times));
  }
  // A second of tone holds whole chunks: each one is a single copy.
  const size_t count = static_cast<size_t>(len) / sizeof(int16_t);
  if (s->at + count > s->audio.size()) s->at = 0;
  memcpy(buffer, s->audio.data() + s->at, static_cast<size_t>(len));
  s->at += count;
  s->calls.fetch_add(1);
  return len;
}

const KelPCMOps kSourceOps = {Fetch, nullptr};

bool WaitCalls(const Source &s, int calls) {
  for (int waited = 0; s.calls.load() < calls; waited += 2) {
    if (waited > 5000) return false;
    SleepMs(2);
  }
  return true;
}

class Stream {
 public:
  Stream(const char *card, int appRate) {
    source_.audio = Tone(appRate);
    source_.deviationUs.reserve(static_cast<size_t>(seconds) * 100 + 100);
    KelPCMFormat block = pcmsim::Block(card, appRate, 2);
    if (appRate != 48000) block = pcmsim::Converted(block, 48000, 2);
    cfg_ = pcmsim::Config(KELPCM_PLAYBACK, &block, nullptr, &kSourceOps, &source_);
    QuietStdout quiet;
    pcm_ = KelPCMSendMsg(&cfg_, KEL_THREAD_PLAY);
    ok_ = pcm_ != nullptr && WaitCalls(source_, 50);
  }
  ~Stream() { Pause(); }
  bool ok() const { return ok_; }
  Source &source() { return source_; }
  // Ends the data: the chain stops, the stream stays open.
  void EndData() {
    QuietStdout quiet;
    source_.endAt = source_.calls.load() + 1;
    SleepMs(300);
  }
  // Pauses and waits until the stream is released; the worker stays.
  void Pause() {
    if (pcm_ == nullptr) return;
    QuietStdout quiet;
    cfg_.privatebuffer = pcm_;
    KelPCMSendMsg(&cfg_, KEL_THREAD_PAUSE);
    for (int waited = 0; KelPCMTotalSize(pcm_, KELPCM_PLAYBACK) != 0 && waited < 5000; waited += 5) SleepMs(5);
    SleepMs(600);  // the play-out and the device thread's close
    pcm_ = nullptr;
  }

 private:
  Source source_;
  KelPCMConfig cfg_{};
  KelPCM *pcm_ = nullptr;
  bool ok_ = false;
};

// ---- The comparisons: alsa-lib called directly, and aplay ----

// A thread that plays 10 ms chunks with blocking writei, as a small
// alsa-lib program does, until told to stop.
class AlsaLibDirect {
 public:
  explicit AlsaLibDirect(const char *card) : thread_([this, card] { Run(card); }) {
    for (int waited = 0; !started_.load() && waited < 3000; waited += 5) SleepMs(5);
  }
  ~AlsaLibDirect() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(const char *card) {
    pthread_setname_np(pthread_self(), "alsalib_direct");
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, card, SND_PCM_STREAM_PLAYBACK, 0) < 0) return;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 150000) == 0) {
      const std::vector<int16_t> tone = Tone(48000);
      for (size_t at = 0; !stop_.load(); at = (at + 960) % tone.size()) {
        if (snd_pcm_writei(pcm, tone.data() + at, 480) < 0) snd_pcm_prepare(pcm);
        started_ = true;
      }
      snd_pcm_drop(pcm);
    }
    snd_pcm_close(pcm);
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

// aplay playing the measurement's length of audio; CPU and wakeups of its
// whole process per second of its run.
Line Aplay(const char *card) {
  const std::string path = simcard::SimCard::Dir() + "/idle-bench-aplay.raw";
  std::vector<int16_t> audio;
  const std::vector<int16_t> tone = Tone(48000);
  for (int s = 0; s < seconds; ++s) audio.insert(audio.end(), tone.begin(), tone.end());
  simcard::SimCard::WriteFile(path, audio);
  const char *argv[] = {"aplay", "-q", "-D", card, "-t", "raw", "-f", "S16_LE", "-c", "2", "-r", "48000",
                        path.c_str(), nullptr};
  const int64_t start = NowNs();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "aplay", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return Line{"aplay"};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Line{"aplay"};
  const double wall = (NowNs() - start) / 1e9;
  Figures spent;
  spent.cpuNs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  spent.switches = usage.ru_nvcsw + usage.ru_nivcsw;
  return Rate("aplay (whole process)", spent, wall, 1);
}

// ---- Printing ----

void PrintLine(const Line &l, const Line *baseline) {
  printf("  %-44s %3d thr  %8.3f ms/s  %8.1f wakeups/s", l.what.c_str(), l.threads, l.cpuMsPerS, l.wakeupsPerS);
  if (baseline != nullptr && baseline->cpuMsPerS > 0) {
    printf("  cpu ratio %.2f", l.cpuMsPerS / baseline->cpuMsPerS);
    if (baseline->wakeupsPerS > 0) printf("  wakeup ratio %.2f", l.wakeupsPerS / baseline->wakeupsPerS);
  }
  printf("\n");
}

Line Sum(const std::string &what, const std::vector<Line> &parts) {
  Line total{what};
  for (const Line &p : parts) {
    total.cpuMsPerS += p.cpuMsPerS;
    total.wakeupsPerS += p.wakeupsPerS;
    total.threads += p.threads;
  }
  return total;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// p50, p99 and the largest of a set of times in us, and of its baseline.
void PrintBesideBaseline(const char *what, const std::vector<double> &measured, const std::vector<double> &baseline) {
  const double p99 = Percentile(measured, 0.99);
  const double baseP99 = Percentile(baseline, 0.99);
  printf("  %-9s p50 %.1f us, p99 %.1f us, max %.1f us\n", what, Percentile(measured, 0.5), p99,
         Percentile(measured, 1.0));
  printf("  baseline: p50 %.1f us, p99 %.1f us, max %.1f us; p99 ratio %.2f\n", Percentile(baseline, 0.5), baseP99,
         Percentile(baseline, 1.0), baseP99 > 0 ? p99 / baseP99 : 0.0);
}

void Target(const char *what, bool met) { printf("  target %-60s %s\n", what, met ? "met" : "NOT MET"); }

// ---- The runs ----

void SetRealTime() {
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
}

// A real-time thread that does nothing but sleep to each tick of a 10 ms
// grid, as a worker's pacing does: what the grid's 100 wakeups a second cost
// on this machine, and how close to its ticks they come. It runs `steps`
// ticks, or until joined when `steps` is 0.
class GridSleeper {
 public:
  explicit GridSleeper(int steps) : steps_(steps), thread_([this] { Run(); }) {
    pthread_setname_np(thread_.native_handle(), "grid_sleeper");  // named before anyone looks for it
  }
  ~GridSleeper() { Join(); }
  std::vector<double> Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return deviations_;
  }

 private:
  void Run() {
    SetRealTime();
    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    const int64_t base = static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
    for (int k = 1; steps_ == 0 ? !stop_.load() : k <= steps_; ++k) {
      const int64_t due = base + 10000000LL * k;
      tick.tv_sec = static_cast<time_t>(due / 1000000000);
      tick.tv_nsec = static_cast<long>(due % 1000000000);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
      if (steps_ != 0) deviations_.push_back((NowNs() - due) / 1e3);
    }
  }
  const int steps_;
  std::atomic<bool> stop_{false};
  std::vector<double> deviations_;
  std::thread thread_;
};

// A playing stream (plain or converted) beside alsa-lib direct, in the same
// seconds; aplay follows on the same card as alsa-lib. Returns the stream's
// total against alsa-lib's for the targets.
std::pair<Line, Line> PlayingStream(const char *what, int appRate, std::vector<double> *deviations) {
  printf("\n%s, 48 kHz stereo to sim0, beside alsa-lib direct to sim1, %d s:\n", what, seconds);
  Stream stream("sim0", appRate);
  AlsaLibDirect direct("sim1");
  if (!stream.ok()) printf("  the stream did not start\n");
  const std::vector<Line> lines =
      Measure({{"worker sim0_ply", "sim0_ply"}, {"device thread ALSAp_sim0", "ALSAp_sim0"}, {"alsa-lib direct", "alsalib_direct"}});
  const Line total = Sum("library total (worker + device thread)", {lines[0], lines[1]});
  PrintLine(lines[0], &lines[2]);
  PrintLine(lines[1], &lines[2]);
  PrintLine(total, &lines[2]);
  PrintLine(lines[2], nullptr);
  if (deviations != nullptr) *deviations = stream.source().deviationUs;
  return {total, lines[2]};
}

// What no stream on the 10 ms grid can go below on this machine: the grid's
// 100 wakeups a second (a thread that does nothing else) beside a writer as
// costly as alsa-lib direct. Measured on its own, as the sleeper's wakeups
// would otherwise change what the library's threads cost. Returns the floor
// against alsa-lib direct.
double GridFloor() {
  printf("\nthe 10 ms grid's floor: a bare real-time sleeper on the grid, beside alsa-lib direct to sim1, %d s:\n",
         seconds);
  AlsaLibDirect direct("sim1");
  GridSleeper sleeper(0);
  const std::vector<Line> lines =
      Measure({{"bare sleeper on the 10 ms grid", "grid_sleeper"}, {"alsa-lib direct", "alsalib_direct"}});
  const Line floor = Sum("floor: the sleeper + alsa-lib direct", {lines[0], lines[1]});
  PrintLine(lines[0], &lines[1]);
  PrintLine(lines[1], nullptr);
  PrintLine(floor, &lines[1]);
  return lines[1].cpuMsPerS > 0 ? floor.cpuMsPerS / lines[1].cpuMsPerS : 0.0;
}

void EndedStream() {
  printf("\na stream whose data has ended (open, chain stopped), beside alsa-lib direct, %d s:\n", seconds);
  Stream stream("sim0", 48000);
  AlsaLibDirect direct("sim1");
  stream.EndData();
  const std::vector<Line> lines =
      Measure({{"worker sim0_ply", "sim0_ply"}, {"device thread ALSAp_sim0", "ALSAp_sim0"}, {"alsa-lib direct", "alsalib_direct"}});
  PrintLine(lines[0], &lines[2]);
  PrintLine(lines[1], &lines[2]);
  PrintLine(Sum("library total", {lines[0], lines[1]}), &lines[2]);
  PrintLine(lines[2], nullptr);
}

// Workers kept after a pause, waiting for the next play; the first card's
// alone, then all four. Returns the one's and the four's figures.
std::pair<Line, Line> PausedWorkers() {
  printf("\npaused workers (stream played, paused, worker kept), %d s each:\n", seconds);
  const char *cards[] = {"sim0", "sim1", "sim2", "sim3"};
  for (const char *card : cards) Stream(card, 48000);  // plays, then pauses at once
  const Line one = Measure({{"1 paused worker", "sim0_ply"}})[0];
  const Line four = Measure({{"4 paused workers", "sim"}})[0];
  PrintLine(one, nullptr);
  PrintLine(four, nullptr);
  QuietStdout quiet;
  for (const char *card : cards) KelPCMThreadStop((std::string(card) + "_ply").c_str());
  return {one, four};
}

Line IdleWorkers() {
  printf("\n128 idle workers (launched, nothing posted), %d s:\n", seconds);
  QuietStdout quiet;
  char name[16];
  int launched = 0;
  for (int i = 0; i < 128; ++i) {
    snprintf(name, sizeof(name), "idle%03d", i);
    launched += KelLaunchThreadSimple(name) == 0;
  }
  SleepMs(200);
  const Line idle = Measure({{std::to_string(launched) + " idle workers", "idle"}})[0];
  for (int i = 0; i < 128; ++i) {
    snprintf(name, sizeof(name), "idle%03d", i);
    KelDestroyThreadByName(name);
  }
  SleepMs(300);
  return idle;
}

// ---- Post to handling ----

std::atomic<int64_t> handled_ns{0};
int32_t NoteHandled(void *) {
  handled_ns = NowNs();
  return 0;
}

// Posts a PAUSE to an idle worker every 5 ms and takes the time until its
// pause callback runs; the baseline wakes a real-time thread waiting on a
// condition variable the same way.
void PostLatency(std::vector<double> *worker, std::vector<double> *baseline) {
  constexpr int kPosts = 400;
  {
    QuietStdout quiet;
    const KelThreadOps ops = {nullptr, nullptr, NoteHandled, nullptr, nullptr};
    KelLaunchThread("lat_probe", ops);
    SleepMs(50);
    KelMsg msg;
    memset(&msg, 0, sizeof(msg));
    strcpy(msg.name, "lat_probe");
    msg.item = KEL_THREAD_PAUSE;
    for (int i = 0; i < kPosts; ++i) {
      SleepMs(5);
      handled_ns = 0;
      const int64_t posted = NowNs();
      KelUserSendMsg(&msg);
      for (int spin = 0; handled_ns.load() == 0 && spin < 100000; ++spin) std::this_thread::yield();
      if (handled_ns.load() != 0) worker->push_back((handled_ns.load() - posted) / 1e3);
    }
    KelDestroyThreadByName("lat_probe");
    SleepMs(100);
  }
  std::mutex mutex;
  std::condition_variable wake;
  int64_t posted = 0;
  bool stop = false;
  std::atomic<int64_t> woke{0};
  std::thread waiter([&] {
    SetRealTime();
    std::unique_lock<std::mutex> lock(mutex);
    for (int64_t seen = 0; !stop;) {
      wake.wait(lock, [&] { return stop || posted != seen; });
      seen = posted;
      woke = NowNs();
    }
  });
  for (int i = 0; i < kPosts; ++i) {
    SleepMs(5);
    woke = 0;
    int64_t at = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      at = posted = NowNs();
    }
    wake.notify_one();
    for (int spin = 0; woke.load() == 0 && spin < 100000; ++spin) std::this_thread::yield();
    if (woke.load() != 0) baseline->push_back((woke.load() - at) / 1e3);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  waiter.join();
}

// The best a worker can do on this machine: the deviations of a sleeper's
// wakeups from the 10 ms grid.
std::vector<double> GridBaseline(int steps) {
  GridSleeper sleeper(steps);
  return sleeper.Join();
}

// --NAME=N, or the environment's value, or `fallback`; only a positive value counts.
int PositiveOption(int argc, char **argv, const char *name, const char *env, int fallback) {
  int value = fallback;
  if (const char *e = getenv(env)) value = atoi(e);
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = atoi(argv[i] + prefix.size());
  }
  return value > 0 ? value : fallback;
}

double Ratio(const std::pair<Line, Line> &measured) {
  return measured.second.cpuMsPerS > 0 ? measured.first.cpuMsPerS / measured.second.cpuMsPerS : 0.0;
}

}  // namespace

int main(int argc, char **argv) {
  seconds = PositiveOption(argc, argv, "seconds", "OSTREL_IDLE_SECONDS", 5);
  const int rounds = PositiveOption(argc, argv, "rounds", "OSTREL_IDLE_ROUNDS", 3);
  simcard::SimCard::Setup("idle-bench");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("CPU and wakeups per thread (per second), library beside alsa-lib direct and aplay, one run:\n");

  // What a wakeup costs here wanders from one measurement to the next: the
  // plain stream and the grid's floor are measured in turns, and their
  // medians are judged.
  std::vector<double> deviations, plainRatios, floorRatios;
  std::pair<Line, Line> plain;
  for (int round = 1; round <= rounds; ++round) {
    const std::string what = "round " + std::to_string(round) + " of " + std::to_string(rounds) +
                             ", a playing stream, no conversion";
    plain = PlayingStream(what.c_str(), 48000, round == 1 ? &deviations : nullptr);
    plainRatios.push_back(Ratio(plain));
    floorRatios.push_back(GridFloor());
  }
  const double plainRatio = Percentile(plainRatios, 0.5);
  const double floorRatio = Percentile(floorRatios, 0.5);
  printf("\nmedian of %d rounds: a playing plain stream %.2fx alsa-lib direct; the grid's floor %.2fx\n", rounds,
         plainRatio, floorRatio);
  const Line aplay = Aplay("sim1");
  PrintLine(aplay, nullptr);
  printf("  library plain stream (last round) / aplay: cpu ratio %.2f, wakeup ratio %.2f\n",
         aplay.cpuMsPerS > 0 ? plain.first.cpuMsPerS / aplay.cpuMsPerS : 0.0,
         aplay.wakeupsPerS > 0 ? plain.first.wakeupsPerS / aplay.wakeupsPerS : 0.0);
  const auto converted = PlayingStream("a playing stream, 16 kHz stereo resampled to 48 kHz", 16000, nullptr);
  EndedStream();
  const auto paused = PausedWorkers();
  const Line idle = IdleWorkers();
  PrintLine(idle, nullptr);
  printf("  = %.4f cores\n", idle.cpuMsPerS / 1000);

  std::vector<double> worker, cond;
  PostLatency(&worker, &cond);
  printf("\npost to handling, an idle worker woken %zu times (baseline: a real-time thread on a condition variable):\n",
         worker.size());
  PrintBesideBaseline("worker", worker, cond);

  std::vector<double> magnitude;
  for (double d : deviations) magnitude.push_back(std::fabs(d));
  std::vector<double> grid = GridBaseline(static_cast<int>(magnitude.size()));
  for (double &d : grid) d = std::fabs(d);
  printf("\npump pacing, fetch time against the stream's 10 ms grid (%zu steps of the first round's plain stream; "
         "baseline: a real-time sleeper on the same grid):\n",
         magnitude.size());
  PrintBesideBaseline("pump", magnitude, grid);

  printf("\ntargets:\n");
  Target("a paused worker <= 0.5 ms/s and <= 5 wakeups/s", paused.first.cpuMsPerS <= 0.5 && paused.first.wakeupsPerS <= 5);
  Target("4 paused workers <= 0.5 ms/s and <= 5 wakeups/s each",
         paused.second.cpuMsPerS <= 4 * 0.5 && paused.second.wakeupsPerS <= 4 * 5);
  Target("128 idle workers <= 0.05 cores", idle.cpuMsPerS / 1000 <= 0.05);
  Target("a playing plain stream <= 2x alsa-lib direct (CPU, median)", plainRatio <= 2);
  printf("         (plain stream: %.2fx alsa-lib direct; the grid's floor: %.2fx; converted stream: %.2fx)\n",
         plainRatio, floorRatio, Ratio(converted));
  Target("post to handling <= 0.2 ms p99", Percentile(worker, 0.99) <= 200);
  Target("pacing p99 <= 0.5 ms", Percentile(magnitude, 0.99) <= 500);
  return 0;
}
