// What a device thread keeps about its card from pass to pass, and the
// card's faults: a stall, a suspend, a removal, or calls that keep failing.
// Not exported.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

#include "alsa/kel_alsa_context.h"

enum class CardFault {
  kNone,
  kStalled,       // running, but its clock has not moved for a while
  kSuspended,     // -ESTRPIPE: resumed, or prepared where it cannot resume
  kDisconnected,  // -ENODEV: closed, and reopened once it is back
  kFailing,       // any other error: the pass is tried again
};

inline bool IsCapture(const KelALSAContext *ctx) { return ctx->stream == SND_PCM_STREAM_CAPTURE; }

struct DeviceCard {
  KelALSAContext *ctx = nullptr;
  snd_pcm_t *handle = nullptr;
  uint8_t *chunk = nullptr;  // the working buffer, one chunk
  int frameBytes = 0;
  bool canResume = true;  // the card can resume after a suspend, as its parameters say
  uint64_t periodUs = 37500;  // the card's period, as its parameters say
  uint64_t stoppedSinceUs = 0;  // when an XRUN or a fault stopped the card, 0 while it runs
  // Playback only.
  int heldFrames = 0;        // frames of `chunk` the card has not taken yet
  int heldOffset = 0;        // frames of it the card has taken
  bool heldIsAudio = false;  // false: silence given for want of audio
  int bufferFrames = 0;      // the card's buffer, as its first prepare left it
  int inCardFrames = 0;      // frames queued on the card, as last seen
  uint64_t inCardSeenUs = 0;  // and when
  uint64_t silenceUntil = 0;  // the card's frame count up to which it was given silence
  bool startPending = false;  // prepared after an XRUN or a fault: starts with the first audio written
  // A low-latency card's first start: what the ring keeps back until the
  // card, given audio only, is full and runs; 0 once the pump went quiet.
  int startKeepBytes = 0;
  uint64_t seenWritten = 0;   // the ring's write count the last take saw
  int idleWaitMs = -1;        // how long a take that found nothing may wait for the pump (-1: no limit)
  uint64_t pumpWritten = 0;   // the ring's write count as last seen to change
  uint64_t pumpSeenUs = 0;    // and when
  // Capture only.
  bool rearmAfterWrite = false;  // recovered, its first chunk not yet stored
  // Faults.
  CardFault fault = CardFault::kNone;
  int faultTries = 0;         // recovery attempts in this fault, for the back-off
  uint64_t faultSinceUs = 0;
  uint64_t progress = 0;      // frames moved plus frames available: grows while the card's clock runs
  uint64_t progressSeenUs = 0;  // when `progress` last grew
};

// Frames moved plus frames the card could move now (`avail`): grows for
// as long as the card's clock runs.
int64_t CardPosition(DeviceCard *card, snd_pcm_sframes_t avail);

// The card buffer a context asks for unless opened for less.
constexpr unsigned int kKelALSADefaultLatencyUs = 150000;

// Bytes the device ring holds back before the card's first audio.
int KelALSAStartCushion(const KelALSAContext *ctx);

// A card call failed with `err` (never -EPIPE or -EAGAIN, which the passes
// handle): the card enters the fault it stands for. `message` is logged with
// the error once per fault, under `operation`.
void EnterFault(DeviceCard *card, int err, const char *operation, const char *message);

// A running card whose clock has not moved for a while is stalled: for a
// period, seen after a wait on the card timed out, else for a little longer.
void NoteProgress(DeviceCard *card, int64_t position, const char *operation, bool waitTimedOut);

// One attempt to bring a faulted card back; true once it is. `restart`
// prepares a card that lost its run and starts it again with what the ring
// holds.
bool TryRecover(DeviceCard *card, int (*restart)(DeviceCard *card, const char *operation), const char *operation);

// The fault is over: the card moves audio again.
void LeaveFault(DeviceCard *card, const char *operation);

// How long a faulted card waits before its next attempt: 10 ms, doubling
// up to 500 ms.
int FaultBackoffMs(const DeviceCard *card);

// While a playback card is faulted the pump's chunks are consumed and
// dropped, down to the start-up cushion, which plays first once it is back.
void DropBeyondCushion(DeviceCard *card);

// Opens the card once, without blocking on a busy device; null on failure
// with the error in `*err`.
snd_pcm_t *OpenCardOnce(const KelALSAContext *ctx, int *err);

// Up to 101 attempts 100 ms apart; gives up early once Close has begun.
snd_pcm_t *OpenCard(KelALSAContext *ctx, const char *operation);

// Playback plays out its queue while the card takes it; then the card is
// dropped and closed.
void ShutDownCard(DeviceCard *card, const char *operation);

// Sets the card's parameters and prepares it (capture: also starts it).
int ConfigureCard(DeviceCard *card, const char *operation);

void MarkStopped(DeviceCard *card);
void MarkRunning(DeviceCard *card);
