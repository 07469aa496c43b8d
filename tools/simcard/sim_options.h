// What one simulated device is asked to be: its name and its injected faults,
// read from the device's configuration node.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace ostrel_sim {

struct SimOptions {
  std::string name;      // base name of the files in $OSTREL_SIM_DIR
  long fail_opens = 0;   // the first N opens of this name and direction fail
  bool fail_always = false;
  long refuse_rate = 0;  // this rate is not offered
  long xrun_after = 0;   // periods after the first start until a forced XRUN; 0 = never
  long xrun_every = 0;   // a forced XRUN each time this many more periods have moved; 0 = never
  long ppm = 0;          // the card clock runs fast (+) or slow (-) by this much
  bool timeline = false; // record the time of every period played
  std::string source;    // raw capture source; relative paths are under $OSTREL_SIM_DIR
};

// Fills `out` from the plugin's configuration node; -EINVAL on an unknown
// key or a value out of range (the reason goes to the ALSA error handler).
int ParseOptions(snd_config_t *conf, SimOptions *out);

// Counts this open of (name, direction) for the whole process and says
// whether the injected faults make it fail, with the error to return.
int InjectedOpenError(const SimOptions &options, snd_pcm_stream_t stream);

}  // namespace ostrel_sim
