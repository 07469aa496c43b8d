// What a playback run on the simulated card shows: when the request was
// made, when each chunk was handed over, and, from the card's played file
// and timeline, when each frame played. Every player in this benchmark
// (Ostrel, alsa-lib, PortAudio) sends the card's index pattern, so each
// frame names its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace latency {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = kRate / 100;

int64_t NowNs();

// One chunk handed to the player: when, and the index of its first frame.
struct Handed {
  int64_t ns;
  int64_t first_index;
};

struct Run {
  std::string files;  // the card's file name (NAME=)
  int64_t request_ns = 0;
  std::vector<Handed> handed;
  bool ok = false;
};

struct Figures {
  bool ok = false;
  double first_frame_ms = -1;   // request to the card's first frame of sound
  double silence_ahead_ms = -1; // silence the card played before it
  double p50_ms = -1, p99_ms = -1;  // hand-over to the card, after the start, before any XRUN
  int xruns = 0;
  double lost_ms = 0;       // audio lost, per XRUN
  double stopped_ms = 0;    // time the card stood stopped, per XRUN
  double after_p50_ms = -1; // hand-over to the card in the second after an XRUN
};

// The ALSA configuration line of a device named `files` that writes files
// of that name and its timeline and, when `xrun_every` > 0, has an XRUN
// every that many periods: card names are 31 characters at most, the
// device string with its parameters is longer.
std::string DeviceDefinition(const std::string &files, long xrun_every);

// Chunks handed before `settle_s` after the request do not count for the
// steady figures.
Figures Analyse(const Run &run, double settle_s);

}  // namespace latency
