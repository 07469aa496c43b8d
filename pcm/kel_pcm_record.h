// A stream's private record: the public KelPCM the handle points at, and
// everything else the library knows of the stream, in one place. The
// handle is the record's first member, so the record is reached from the
// handle without a search; a set of live records, under the registry's
// lock, tells a stream from a stale, foreign or never-made pointer.
// Not exported.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "pcm/kel_pcm_catchup.h"
#include "pcm/kel_pcm_clock.h"
#include "pcm/kel_pcm_device.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_lifecycle.h"
#include "pcm/kel_pcm_pace.h"

// Index of a direction's entries in the record: playback 0, capture 1.
inline int KelDirectionIndex(int direction) { return direction == KELPCM_CAPTURE ? 1 : 0; }

// What the pump keeps of its grid following the card (the worker's own,
// but `ppm` and `directions`, which the status query reads).
struct KelPCMClockState {
  KelPCMClockFollower follower;
  uint64_t runBase;  // the anchor the trim belongs to
  int64_t trimUs;    // how far the run's ticks have moved earlier
  double carryUs;    // the part of a microsecond not yet moved
  std::atomic<int32_t> ppm;
  // The direction bits it follows, 0 while detached; with KELPCM_LOOP when
  // the capture side of a loop across two cards is paced to the grid, by
  // `pace`, and the capture card's correction is `capturePpm`.
  std::atomic<int32_t> directions;
  bool attached;
  KelPCMCapturePace *pace;
  std::atomic<int32_t> capturePpm;
};

struct KelPCMRecord {
  KelPCM pcm;  // the handle
  const KelPCMDeviceTable *device;  // the device kind's table: its probe, its close keeping the last figures, its open at a latency
  int32_t latencyMs;  // what its play request asked for, 0: the default; set before it is handed

  // Under the registry's lock.
  KelStreamStage stage;
  KelStreamStage before;  // the stage a closing stream leaves, for its status
  bool posted;            // its play message reached the worker's queue
  bool owned;             // `owner` is the worker that opened or refused it
  bool hasLast;           // `last` holds the figures it had as it left the list
  bool workerRealtime;    // its worker runs at real-time priority (set as it opens)
  bool dataEnded;         // a callback ended its data; atomic: the worker sets it
  int32_t playMode;
  int32_t ringCapacity[2];
  int32_t openError[2];   // a direction's device open failure, else 0
  uint32_t handedSeq;     // when it was handed, for the card status
  pthread_t owner;
  char worker[kWorkerNameSize];  // the worker a request handed it to
  void *hctx[2];                 // a direction's device once its open returned
  KelPCMDirectionStatus last[2];
  KelPCMRecord *olderReleased;  // the released records, newest first

  // Application threads in a put, get, blocking call or drain of the
  // stream; its memory is freed only once none is.
  std::atomic<int32_t> ringUsers;
  std::atomic<bool> releaseDone;  // set as its release completes, for drains
  // Under each block's ring lock: whether the ring still takes puts and
  // gets; and when the playback ring's oldest byte arrived while it waits
  // to start.
  bool ringOpen[2];
  uint64_t ringFirstByteUs;

  KelPCMClockState clock;
  KelPCMCatchUp catchUp;  // the worker's own
};

static_assert(std::is_standard_layout<KelPCMRecord>::value, "the handle is the record's first member");

// Released records kept for the status query, newest first. A handle's
// memory is not reused while its record is kept, so a late pause or query
// of an old handle never reaches a new stream.
constexpr int kKeptReleasedRecords = 64;

inline KelPCMRecord *KelRecordOf(KelPCM *s) { return reinterpret_cast<KelPCMRecord *>(s); }
inline const KelPCMRecord *KelRecordOf(const KelPCM *s) { return reinterpret_cast<const KelPCMRecord *>(s); }

// A new record, zeroed but for its C++ members; null when out of memory.
KelPCMRecord *KelPCMNewRecord();
// Frees a record that was never registered, or that the registry let go.
void KelPCMDeleteRecord(KelPCMRecord *r);
