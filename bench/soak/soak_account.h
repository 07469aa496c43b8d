// Sorts what a continuity tracker found into the losses the design accepts
// (start-up silence, the XRUN recovery, a pause and the next play, a busy
// ring lock, a device ring that an XRUN left without its cushion) and
// everything else.
//
// Silence after an XRUN can only give back time an XRUN took: a playback
// XRUN drops the card's queue and the refill plays silence where the ring
// has nothing; a capture XRUN skips the card's frames and the pump, finding
// the ring short, hands out silence. So the silence put down to XRUNs and
// dry rings may not exceed what the XRUNs lost.
#pragma once

#include <string>
#include <vector>

#include "bench/soak/soak_signal.h"

namespace soak {

// What the stream went through, in the tracker's terms.
struct Expectations {
  bool playback = true;             // scanned on the card side (played file), else the application side
  double rate = 48000;              // scanned frames per second
  double chunk = 480;               // frames of one 10 ms chunk, scanned side
  double xrun_every = 0;            // card frames between injected XRUNs; 0: none
  double card_to_scanned = 1;       // scanned frames per card frame
  double xrun_loss_bound = 0;       // scanned frames an XRUN may cost
  double recovery_window = 0;       // scanned frames after an XRUN whose silences are its own
  double pause_loss_bound = 0;      // scanned frames a pause may cost
  double open_seconds = 0;          // how long the stream was open
  std::vector<double> play_starts;  // source indices at which a play began (streams played again)
};

struct Accounting {
  double rate = 48000;
  int64_t frames = 0;
  int64_t signal = 0;
  double startup_silence = 0;
  int xruns_injected = 0;
  int xruns_recovered = 0;
  double xrun_lost = 0;
  double xrun_silence = 0;
  int pauses = 0;
  double pause_lost = 0;
  double pause_silence = 0;
  double dry_silence = 0;      // the device ring ran dry: an XRUN took its cushion, which is not rebuilt
  int lock_lost_chunks = 0;    // a chunk a busy ring lock cost
  int lock_silent_chunks = 0;  // a chunk of silence for a busy ring lock, before any XRUN
  double beyond_lost = 0;
  double beyond_repeated = 0;
  double beyond_silence = 0;
  double beyond_invalid = 0;
  size_t events_dropped = 0;
  double coverage = 0;             // the card's time over the time the stream was open
  std::vector<std::string> notes;  // the first events beyond the design

  double Ms(double frames) const { return frames * 1000.0 / rate; }
};

Accounting Account(const ContinuityTracker &tracker, const Expectations &expect);

}  // namespace soak
