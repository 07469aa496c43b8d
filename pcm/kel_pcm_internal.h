// What the stream engine's units share: sizes, the atomic field accessors
// and the functions one unit calls in another. Not exported.
#pragma once

#include <stdint.h>

#include "kel_pcm.h"
#include "kel_pcm_status.h"

constexpr uint64_t kChunkPeriodUs = 10000;  // one chunk per step
constexpr int kRingChunks = 32;
constexpr int kPrefillChunks = 4;
constexpr int kDefaultStartLatencyMs = 50;
constexpr int kCardNameMax = 31;
constexpr int kWorkerNameSize = 32;

// Fields that application threads write while the worker reads them.
static inline int32_t KelPCMLoadMute(const KelPCM *s) { return __atomic_load_n(&s->status.mute, __ATOMIC_RELAXED); }

static inline void *KelPCMLoadPrivate(const KelPCM *s) { return __atomic_load_n(&s->privatebuffer, __ATOMIC_ACQUIRE); }

static inline void KelPCMStorePrivate(KelPCM *s, void *p) { __atomic_store_n(&s->privatebuffer, p, __ATOMIC_RELEASE); }

static inline int32_t KelPCMLoadInt(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// A ring's fill is written under its lock and read by the status query
// without it.
static inline void KelPCMStoreInt(int32_t *field, int32_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

static inline void KelPCMAddFrames(KelPCMFormat *b) {
  __atomic_fetch_add(&b->totalframeSize, b->frames, __ATOMIC_RELAXED);
  __atomic_fetch_add(&b->reTotalframeSize, b->reFrames, __ATOMIC_RELAXED);
}

// Stream objects (kel_pcm_stream.cpp).
void KelPCMFormatRelease(KelPCMFormat *b);
int KelPCMFree(KelPCM **pp);
void KelPCMKeepDirection(KelPCM *s, int direction);

// Whether the calling thread is the stream worker of that name: a stream's
// callbacks must not stop their own worker (kel_pcm_pump.cpp).
bool KelPCMIsOwnWorker(const char *name);

// A play request as KelPCMSendMsg makes it, for a stream of `latencyMs`
// (0: the default) (kel_pcm_request.cpp).
KelPCM *KelPCMRequestPlay(const KelPCMConfig *cfg, int latencyMs);
// A made stream, before it is handed to its worker, takes the latency asked
// for: its start wait and ring pre-fill, and the device's at its open
// (kel_pcm_latency.cpp).
void KelPCMApplyLatency(KelPCM *s, int latencyMs);

// Stream open and close (kel_pcm_open.cpp).
int KelPCMdoOpen(KelPCM *s);
int KelPCMdoClose(KelPCM *s);

// The worker callbacks with the data pump (kel_pcm_pump.cpp).
extern const KelThreadOps pcm_thread_ops;

// The pump's grid following its card's clock (kel_pcm_clock.cpp), kept in
// the stream's record. Attach at open, on the worker; the release detaches;
// the anchor is asked once per step, after the step's device I/O: the
// stream's anchor moved by the correction so far (its plain anchor for a
// stream not attached).
void KelPCMClockAttach(const KelPCM *s);
void KelPCMClockDetach(const KelPCM *s);
uint64_t KelPCMClockAnchor(const KelPCM *s);
// One step's capture read into `capture.buffer`: one chunk from the device
// ring, or for the capture side of a loop across two cards a chunk
// resampled to the grid's pace. Returns the device read's result.
int KelPCMReadCaptureChunk(KelPCM *s);

// How far the pump has trimmed a direction's 10 ms grid to follow its card,
// in ppm (positive: the card is fast); 0 while the stream runs on the plain
// grid, and for a direction the stream does not have. The capture side of a
// loop across two cards reports the grid's correction and its own together:
// how far its card is from the system's clock. The status query calls
// it from application threads with the registry's lock held, for a stream
// in the open-stream list: it reads atomics only and never blocks.
int32_t KelPCMGridCorrectionPpm(const KelPCM *s, int direction);
