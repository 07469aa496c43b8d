// The players this benchmark puts side by side, each sending the card's
// index pattern in 10 ms chunks for `seconds` to a card of `latency_ms`.
#pragma once

#include <string>

#include "bench/latency/latency_measure.h"

namespace latency {

struct Setup {
  std::string files;   // the card's file name, one per run
  int latency_ms = 150;
  bool library_default = false;  // Ostrel: KelPCMSendMsg rather than KelPCMPlayWithLatency
  long xrun_every = 0;
  double seconds = 2;
};

// Ostrel through its request interface, fed by its callbacks.
Run PlayOstrel(const Setup &setup);
// alsa-lib directly: snd_pcm_set_params at the same latency, blocking
// snd_pcm_writei, snd_pcm_recover on an XRUN.
Run PlayAlsaLib(const Setup &setup);
// PortAudio's blocking writes at the same suggested latency; false when the
// benchmark was built without it.
bool HavePortAudio();
// The simulated card's devices PortAudio lists ("" without PortAudio).
std::string PortAudioSimDevices();
Run PlayPortAudio(const Setup &setup);

}  // namespace latency
