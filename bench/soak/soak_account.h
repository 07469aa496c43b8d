// Sorts what a continuity tracker found into the only losses the design
// accepts, a play request's start-up silence and the card's queue at each
// XRUN, and everything else: a chunk lost, repeated or padded with silence
// for any other reason (a busy ring, a pause, a ring left without its
// cushion, silence after an XRUN) is beyond the design, and so is a tail that
// the last pause did not play.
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
  double xrun_loss_bound = 0;       // scanned frames an XRUN may cost: the card's queue
  double recovery_window = 0;       // scanned frames after an XRUN whose losses are its own
  double open_seconds = 0;          // how long the stream was open
  std::vector<double> play_starts;  // source indices at which a play began (streams played again)
  double handed_over = -1;          // playback: source indices the application handed over; -1: unknown
  double scanned_per_index = 1;     // scanned frames per source index
};

struct Accounting {
  double rate = 48000;
  int64_t frames = 0;
  int64_t signal = 0;
  double startup_silence = 0;   // before the first sound and at every play start
  int xruns_injected = 0;
  int xruns_recovered = 0;
  double xrun_lost = 0;         // the cards' queues, all XRUNs together
  double xrun_lost_max = 0;     // the most one XRUN cost
  int plays = 0;                // play requests of the stream
  double tail_lost = 0;         // handed over before the last pause and never played
  double beyond_lost = 0;
  double beyond_repeated = 0;
  double beyond_silence = 0;
  double beyond_invalid = 0;
  size_t events_dropped = 0;
  double coverage = 0;             // the card's time over the time the stream was open
  std::vector<std::string> notes;  // the first events beyond the design

  double Ms(double frames) const { return frames * 1000.0 / rate; }
  double Beyond() const { return beyond_lost + beyond_repeated + beyond_silence + beyond_invalid + tail_lost; }
};

Accounting Account(const ContinuityTracker &tracker, const Expectations &expect);

}  // namespace soak
