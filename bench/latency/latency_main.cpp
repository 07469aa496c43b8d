// bench_latency: how long Ostrel takes from a play request to the card's
// first frame of sound and from a chunk's hand-over to the card, and what
// each XRUN costs, at the default latency and at the low settings, beside
// alsa-lib called directly and PortAudio's blocking writes at the same card
// buffer, all measured in this run on the simulated card.
//   bench_latency [--quick]
// Prints its figures; it never fails on a missed target.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/latency/latency_players.h"
#include "support/simcard.h"

namespace {

using namespace latency;

constexpr int kLatencies[] = {150, 80, 40, 20};
constexpr int kRepeats = 3;       // the start's figures are the median of as many runs
constexpr double kSettleS = 0.5;  // the steady figures count from then on
constexpr double kXrunPeriodS = 1.0;

struct Player {
  const char *name;
  char letter;  // of its card files
  std::function<Run(const Setup &)> play;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of each figure over the runs that worked.
Figures MedianOf(const std::vector<Figures> &runs) {
  Figures m;
  std::vector<double> first, silence, p50, p99;
  for (const Figures &f : runs) {
    if (!f.ok) continue;
    first.push_back(f.first_frame_ms);
    silence.push_back(f.silence_ahead_ms);
    p50.push_back(f.p50_ms);
    p99.push_back(f.p99_ms);
  }
  m.ok = !first.empty();
  m.first_frame_ms = Median(first);
  m.silence_ahead_ms = Median(silence);
  m.p50_ms = Median(p50);
  m.p99_ms = Median(p99);
  return m;
}

Setup SetupFor(const Player &p, int latency_ms, const std::string &tag, double seconds) {
  Setup s;
  s.files = std::string(1, p.letter) + std::to_string(latency_ms) + tag;
  s.latency_ms = latency_ms;
  s.library_default = p.letter == 'o' && latency_ms == 150;
  s.seconds = seconds;
  return s;
}

Figures Steady(const Player &p, int latency_ms, double seconds) {
  std::vector<Figures> runs;
  for (int k = 0; k < kRepeats; ++k) {
    runs.push_back(Analyse(p.play(SetupFor(p, latency_ms, "r" + std::to_string(k), seconds)), kSettleS));
  }
  return MedianOf(runs);
}

// An XRUN about every second: snd_pcm_set_params gives the card periods of
// a quarter of its buffer.
long XrunEvery(int latency_ms) { return static_cast<long>(kXrunPeriodS * 1000 * 4 / latency_ms); }

Figures Xruns(const Player &p, int latency_ms, double seconds) {
  return Analyse(p.play(SetupFor(p, latency_ms, "x", seconds)), kSettleS);
}

std::string Label(const Player &p, int latency_ms) {
  const bool ostrel_default = p.letter == 'o' && latency_ms == 150;
  return std::string(p.name) + (ostrel_default ? " default" : "") + " at " + std::to_string(latency_ms) + " ms";
}

void PrintSteady(const std::string &label, const Figures &f) {
  if (!f.ok) {
    printf("steady %s: no figures (the run failed)\n", label.c_str());
    return;
  }
  printf("steady %s: first frame %.1f ms (silence ahead %.1f ms), hand-over to card p50 %.1f ms p99 %.1f ms\n",
         label.c_str(), f.first_frame_ms, f.silence_ahead_ms, f.p50_ms, f.p99_ms);
}

void PrintXruns(const std::string &label, const Figures &f) {
  if (!f.ok) {
    printf("xrun %s: no figures (the run failed)\n", label.c_str());
    return;
  }
  printf("xrun %s: %d XRUNs, per XRUN: lost %.1f ms, card stopped %.1f ms, latency after p50 %.1f ms\n",
         label.c_str(), f.xruns, f.lost_ms, f.stopped_ms, f.after_p50_ms);
}

// The card's own configuration, every run's device, and a default device:
// PortAudio 19.6 aborts while it lists the devices of a configuration
// without one (it asserts that some device is left for its second pass,
// "default" or "dmix"). Set before libasound is first used.
void UseBenchConfig(const std::string &dir, const std::vector<Player> &players) {
  const std::string path = dir + "/latency-alsa.conf";
  std::ofstream conf(path);
  conf << "<" << simcard::SimCard::ConfigPath() << ">\n"
       << "pcm.default { type plug slave.pcm \"null\" hint.description \"Default (discards)\" }\n";
  for (const Player &p : players) {
    for (int latency_ms : kLatencies) {
      for (int k = 0; k < kRepeats; ++k) conf << DeviceDefinition(SetupFor(p, latency_ms, "r" + std::to_string(k), 0).files, 0);
      conf << DeviceDefinition(SetupFor(p, latency_ms, "x", 0).files, XrunEvery(latency_ms));
    }
  }
  conf.close();
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

double Ratio(double a, double b) { return b > 0 ? a / b : -1; }

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  if (argc > 2 || (argc == 2 && !quick)) {
    fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // whole lines, between libasound's own messages on stderr
  const double seconds = quick ? 1.5 : 3;
  const double xrun_seconds = quick ? 3.5 : 6;
  std::vector<Player> players = {
      {"ostrel", 'o', PlayOstrel}, {"alsa-lib", 'a', PlayAlsaLib}, {"portaudio", 'p', PlayPortAudio}};
  UseBenchConfig(simcard::SimCard::Setup("latency"), players);
  if (!HavePortAudio()) players.pop_back();
  if (HavePortAudio()) {
    const std::string seen = PortAudioSimDevices();
    printf("portaudio: sees the simulated card's devices: %s\n", seen.empty() ? "none" : seen.c_str());
  } else {
    printf("portaudio: not built in (pkg-config finds no portaudio-2.0)\n");
  }
  printf("card: simulated, 48000 Hz stereo S16_LE, %.1f s per run, start figures the median of %d runs\n", seconds,
         kRepeats);
  for (int latency_ms : kLatencies) {
    const Player &engine = players.front();
    const Figures ostrel = Steady(engine, latency_ms, seconds);
    PrintSteady(Label(engine, latency_ms), ostrel);
    PrintXruns(Label(engine, latency_ms), Xruns(engine, latency_ms, xrun_seconds));
    for (size_t i = 1; i < players.size(); ++i) {
      const Player &baseline = players[i];
      const Figures f = Steady(baseline, latency_ms, seconds);
      PrintSteady(Label(baseline, latency_ms), f);
      PrintXruns(Label(baseline, latency_ms), Xruns(baseline, latency_ms, xrun_seconds));
      if (ostrel.ok && f.ok) {
        printf("ratio ostrel / %s at %d ms: first frame %.2f, hand-over to card p50 %.2f p99 %.2f\n", baseline.name,
               latency_ms, Ratio(ostrel.first_frame_ms, f.first_frame_ms), Ratio(ostrel.p50_ms, f.p50_ms),
               Ratio(ostrel.p99_ms, f.p99_ms));
      }
    }
    fflush(stdout);
  }
  return 0;
}
