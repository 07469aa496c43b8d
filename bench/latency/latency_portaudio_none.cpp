// Built without PortAudio: its rows say so.
#include "bench/latency/latency_players.h"

namespace latency {

bool HavePortAudio() { return false; }
std::string PortAudioSimDevices() { return ""; }
Run PlayPortAudio(const Setup &setup) {
  Run run;
  run.files = setup.files;
  return run;
}

}  // namespace latency
