// Live figures of one device context, for the stream engine's status query
// and its pacing. Not exported.
#pragma once

#include <cstdint>

enum KelALSADeviceState : int32_t {
  kKelALSAOpening = 1,  // the device thread is opening and configuring the card
  kKelALSARunning = 2,  // the card moves audio
  kKelALSAFailed = 3,   // opening or configuring failed: see `error`
  kKelALSAClosed = 4,   // the device thread has ended
  // The card misbehaves; the device thread brings it back when it can.
  kKelALSAStalled = 5,       // the card has moved nothing for a while
  kKelALSASuspended = 6,     // the system suspended the card
  kKelALSADisconnected = 7,  // the card went away; it is reopened when it is back
  kKelALSAFailing = 8,       // the card's calls fail with `error`
};

// Whether the card moves audio at its own pace: the one state in which its
// ring's fill says anything about its clock.
inline bool KelALSAMovesAudio(int32_t state) { return state == kKelALSARunning; }

struct KelALSAProbe {
  int32_t state;        // KelALSADeviceState, 0 for a null handle
  int32_t error;        // the negative ALSA error that failed the card, else 0
  uint32_t xruns;       // XRUNs recovered so far
  int32_t ringBytes;    // bytes the device ring holds now
  int32_t ringCapacity; // bytes it can hold
  uint64_t cardFrames;  // frames the card has played or captured
  int64_t stoppedUs;    // time the card stood stopped after XRUNs, in total, for stops that have ended
  int32_t openTries;    // opens of the card that failed so far (`error`: the last one's, while opening)
  int32_t realtime;     // 1: the device thread runs at real-time priority
  uint32_t recoveries;  // times the card came back from a stall, a suspend, a removal or failing calls
  int32_t cardDelayFrames;  // the card's own delay (snd_pcm_delay) as last seen, 0 when unknown
  uint64_t lostFrames;      // playback frames the card's queue lost at XRUNs
};

// Fills `out` from the context behind `hctx` without taking any lock; a null
// handle gives all zeros. Safe from any thread while the context is open.
void KelPCMALSAProbe(void *hctx, KelALSAProbe *out);

// As KelPCMALSAClose, and `last` (when not null) receives the context's
// figures once the card has played out and stopped.
int KelPCMALSACloseKeeping(void **hctx, KelALSAProbe *last);
