// What one simulated device is asked to be: its name and its injected faults,
// read from the device's configuration node.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_sim {

// What a card does from a moment on, counted in ms from the first open of
// its NAME in the process.
enum class FaultKind { kStall, kVanish, kSuspend, kColdSuspend, kEio, kRate };

struct Fault {
  FaultKind kind = FaultKind::kStall;
  int64_t at_ms = 0;
  int64_t for_ms = 0;  // 0: for good
  long ppm = 0;        // kRate: the clock offset from the moment on
};

constexpr size_t kMaxFaults = 4;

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
  std::vector<Fault> faults;
};

// Fills `out` from the plugin's configuration node; -EINVAL on an unknown
// key or a value out of range (the reason goes to the ALSA error handler).
int ParseOptions(snd_config_t *conf, SimOptions *out);

// Counts this open of (name, direction) for the whole process and says
// whether the injected faults make it fail, with the error to return.
int InjectedOpenError(const SimOptions &options, snd_pcm_stream_t stream);

// CLOCK_MONOTONIC ns of the first open of `name` in the process (this one
// if it is the first): the moment the device's fault times count from.
int64_t TimelineOrigin(const std::string &name);

// Monotonic ns at which `fault` of the device starts and ends (end: INT64_MAX
// for good).
int64_t FaultStart(const Fault &fault, int64_t origin);
int64_t FaultEnd(const Fault &fault, int64_t origin);

}  // namespace ostrel_sim
