// The device context behind the handle of kel_alsa.h. Not exported; the
// backend's tests look at it to check sizes and ring positions.
//
// The ring has one writer and one reader (playback: the engine's pump writes,
// the device thread reads; capture: the other way round), and neither ever
// waits for the other: positions are atomic byte counters instead of a lock,
// each moved by one side only. The oldest byte held is the later of
// `ringTaken` and `ringDropped`; the ring holds from there to `ringWritten`
// (kel_alsa_ring.h has the helpers).
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kel_alsa.h"

struct KelALSAContext {
  snd_pcm_stream_t stream;  // playback or capture
  char cardname[32];        // ALSA device name, at most 31 characters
  int rate;
  int channels;
  snd_pcm_format_t format;  // always S16_LE
  snd_pcm_access_t access;  // always RW interleaved
  int openMode;             // always SND_PCM_NONBLOCK: no call waits on the card without a bound
  unsigned int latencyUs;   // always 150 ms
  int periodFrames;         // frames in one 10 ms chunk
  int periodBytes;          // bytes in one 10 ms chunk
  uint8_t *ringBuffer;      // null when its allocation failed
  int ringSize;             // 32 chunks
  std::atomic<uint64_t> ringWritten;  // bytes ever stored; the writer's
  std::atomic<uint64_t> ringTaken;    // bytes the reader has copied out or passed over; the reader's
  std::atomic<int> startThreshold;    // fill level the next read waits for, 0 once passed; the reader's
  std::atomic<uint32_t> cushionRearms;  // capture XRUNs after which the cushion is rebuilt; the writer's
  uint32_t rearmsSeen;                // the rearms the reader has acted on; the reader's
  std::atomic<uint64_t> ringDropped;  // bytes before this a full ring has dropped; the writer's
  std::atomic<uint64_t> ringClaim;    // where the reader is copying from, or kKelALSANoClaim; the reader's
  std::atomic<int> exited;  // set by the device thread as its last act
  std::atomic<int> running; // the device thread loops while set
  // An eventfd that wakes a device thread waiting for the pump's next put
  // (readerWaits set) or for Close; -1 when it could not be made.
  int wakeFd;
  std::atomic<int> readerWaits;
  pthread_t thread;
  pthread_attr_t attr;

  // Live figures, written by the device thread and read by KelPCMALSAProbe.
  std::atomic<int32_t> deviceState;  // KelALSADeviceState
  std::atomic<int32_t> deviceError;  // the negative ALSA error that failed the card, or the last open's while it retries
  std::atomic<int32_t> openTries;    // opens of the card that failed so far
  std::atomic<int32_t> realtime;     // 1 while the device thread runs at real-time priority
  std::atomic<uint32_t> xruns;       // XRUNs recovered
  std::atomic<uint32_t> recoveries;  // comebacks from a stall, a suspend, a removal or failing calls
  std::atomic<int32_t> cardDelayFrames;  // snd_pcm_delay as last seen
  std::atomic<uint64_t> lostFrames;  // playback frames the card's queue lost at XRUNs
  std::atomic<uint64_t> cardFrames;  // frames writei or readi moved
  std::atomic<int64_t> stoppedUs;    // time the card stood stopped after XRUNs, stops that ended
  std::atomic<uint64_t> stoppedSinceUs;  // when the current stop began, 0 while the card runs
};

constexpr uint64_t kKelALSANoClaim = UINT64_MAX;
