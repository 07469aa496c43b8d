// Taking back what an XRUN cost a playback card. The card lost its queue;
// the pump makes it up by bringing its steps forward, one chunk's worth of
// time per step, so a source that can hand over early (callbacks, or a ring
// holding a whole chunk) is asked for the lost audio at twice the pace, and
// the latency comes back without a frame of silence. Not exported.
#pragma once

#include <cstdint>

#include "kel_pcm.h"

struct KelPCMCatchUp {
  int64_t aheadUs = 0;    // how far the run's steps have come forward
  uint32_t lostSeen = 0;  // the device's count of lost frames, as last seen (modulo 2^32)
  int32_t owedUs = 0;     // lost time not yet taken back
};

// Once per pump step, before the grid's anchor is worked out for its wait:
// how far the stream's grid is brought forward now, in µs. A new run (a
// re-anchor) starts from nothing.
int64_t KelPCMCatchUpAheadUs(KelPCM *s);
