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

// The open-stream registry (kel_pcm_registry.cpp). Every handle a request
// returns is tracked from its creation to its release; whoever takes a
// tracked stream out of the registry (under its lock) is the one who frees
// it, so a stream is never released twice nor touched after its release.
bool KelTrackMadePCM(const KelPCM *s);
void KelForgetPCM(const KelPCM *s);
void KelRetirePCM(KelPCM *s);
KelPCM *KelAddPCMInList(KelPCM *s);
KelPCM *KelDelPCMInList(KelPCM *s);
KelPCM *KelFindPCMInListAs(const KelPCM *s, bool ownerOnly);
KelPCM *KelFindPCMInList(const KelPCM *s);
KelPCM *KelFindRingPCM(const KelPCM *s);
bool KelTakeAbandonedPCM(const KelPCM *s);

// Hands a made stream to the worker of that name; false when the worker
// already has a stream that no pause has been asked for, and the stream is
// then refused.
bool KelClaimWorkerPCM(const KelPCM *s, const char *worker);
// Its play message is in the worker's queue.
void KelMarkPostedPCM(const KelPCM *s);
// Takes a made or refused stream out for release by the caller, which
// frees it with KelFreeUnplayedPCM: its loop pipe end is closed with it.
bool KelTakeUnplayedPCM(const KelPCM *s);
void KelFreeUnplayedPCM(KelPCM *s);
// What a pause request does with a handle.
enum KelPCMPauseRoute {
  kKelPauseNothing = 0,  // not a stream, or released already
  kKelPauseFreeHere = 1, // refused: the caller releases it now
  kKelPausePost = 2,     // made or open: post the pause to `worker`
};
KelPCMPauseRoute KelRoutePausePCM(const KelPCM *s, char worker[32]);
// The worker refuses a made stream (its card is busy): its loop pipe end is
// closed, and it waits for the application's pause.
void KelRefusePCM(KelPCM *s);
// Takes out one stream the calling worker runs or refused (for its
// teardown); `open` says whether it was in the open-stream list.
KelPCM *KelTakeOwnedPCM(bool *open);
// Streams handed to the named worker: open ones, and made ones not yet
// played, which a stop takes out when the worker never played them.
int KelCountOpenForWorker(const char *worker);
KelPCM *KelTakeMadeForWorker(const char *worker);
// Records the device a direction opened, or the open's failure.
void KelNoteDeviceOpenPCM(const KelPCM *s, int direction, void *hctx, int result);

// The status query's figures (kel_pcm_status.cpp); the registry calls
// these with its lock held.
// One direction of an open stream: the ring's fill, and the device's live
// figures read without a lock (null `hctx`: the device is still being
// opened; `openError` not 0: its open failed).
void KelPCMFillDirectionNoLock(const KelPCM *s, int direction, void *hctx, int openError,
                               KelPCMDirectionStatus *out);
// The figures of a released stream, kept by address.
void KelRememberReleasedNoLock(const KelPCM *s, const KelPCMStreamStatus &last);
void KelForgetReleasedNoLock(const KelPCM *s);
bool KelFindReleasedNoLock(const KelPCM *s, KelPCMStreamStatus *out);
// Fills `out` for a tracked handle (false when the registry does not
// know it); takes the registry's lock.
bool KelRegistryStatus(const KelPCM *s, KelPCMStreamStatus *out);
const KelPCM *KelRegistryCardStream(const char *cardname, int direction);

// Stream open and close (kel_pcm_open.cpp).
int KelPCMdoOpen(KelPCM *s);
int KelPCMdoClose(KelPCM *s);

// The worker a description's requests go to: "<card>_ply", "<card>_cap" or
// "<capture card>_<playback card>_loop", shortened to fit (kel_pcm_request.cpp).
void KelPCMWorkerName(const KelPCMConfig *cfg, char name[kWorkerNameSize]);

// The worker callbacks with the data pump (kel_pcm_pump.cpp).
extern const KelThreadOps pcm_thread_ops;

// The pump's grid following its card's clock (kel_pcm_clock.cpp). Attach at
// open, on the worker; the release detaches; the anchor is asked once
// per step, after the step's device I/O: the stream's anchor moved by the
// correction so far (its plain anchor for a stream not attached).
void KelPCMClockAttach(const KelPCM *s);
void KelPCMClockDetach(const KelPCM *s);
uint64_t KelPCMClockAnchor(const KelPCM *s);

// How far the pump has trimmed a direction's 10 ms grid to follow its card,
// in ppm (positive: the card is fast); 0 while the stream runs on the plain
// grid, and for a direction the stream does not have. The status query calls
// it from application threads with the registry's lock held, for a stream
// in the open-stream list: it must read atomics only and never block.
int32_t KelPCMGridCorrectionPpm(const KelPCM *s, int direction);
