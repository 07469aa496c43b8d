// The registry of stream records: the set of live records, the open-stream
// list, and the released records kept for the status query, all under one
// lock. Every change of a stream's stage is an event of the life table
// applied here; the caller carries out the action it returns (the releases
// in kel_pcm_release.cpp). Not exported.
#pragma once

#include "pcm/kel_pcm_record.h"

// Records a new stream; false when the registry cannot grow.
bool KelRegisterMadePCM(KelPCMRecord *r);

// A request hands a made stream to `worker`: kNone when it is handed,
// kDrop when the worker already has a stream that no pause was asked for
// (the stream is refused and names that worker), and kNone without a
// change for a handle that is no made stream (false then).
bool KelHandPCMToWorker(KelPCM *s, const char *worker, KelStreamAction *action);
// Its play message is in the worker's queue.
void KelMarkPostedPCM(const KelPCM *s);

// The worker's play callback: kOpen (added to the list; open it), kResume,
// kDrop (its card is in use: refused), kFreeUnplayed (its pause came first)
// or kNone (not a stream).
KelStreamAction KelPlayPCM(KelPCM *s);

// Applies `event` to a live stream; kNone for any other handle. For
// kPostPause, `worker` receives the name to post to (left as it is when
// the stream has none). kCloseAndFree takes the stream out of the list
// first.
KelStreamAction KelApplyPCMEvent(KelPCM *s, KelStreamEvent event, char worker[kWorkerNameSize]);

// A pause found no worker to take it: a stream no worker opened is
// released (the worker-stopped event); an open one is left to its worker.
KelStreamAction KelPCMWorkerGone(KelPCM *s);

// The worker's pause callback with `s`: its own stream (owned by the
// calling thread, or abandoned before this worker, named `worker`, played
// it) gets `ownEvent`, any other stream a pause asked;
// `own` says which it was.
KelStreamAction KelPausePCMFromWorker(KelPCM *s, KelStreamEvent ownEvent, bool *own, char worker[kWorkerNameSize]);

// One stream concerned by a stop: with `worker` null, one the calling
// worker opened or refused (its teardown); else one handed to `worker`
// before `handedBefore` that no worker opened. The worker-stopped event is
// applied; null when there is none.
KelPCM *KelTakePCMForStop(const char *worker, uint64_t handedBefore, KelStreamAction *action);
// The hand-out count so far: streams handed later are not a stop's.
uint64_t KelPCMHandedSoFar();
// Streams the named worker has open or is closing.
int KelCountOpenForWorker(const char *worker);

// The release is done: the record is kept for the status query (the
// oldest kept ones are let go), or freed when it was never registered.
void KelFinishReleasePCM(KelPCMRecord *r);

// Records the device a direction opened, or the open's failure.
void KelNoteDeviceOpenPCM(KelPCM *s, int direction, void *hctx, int result);

// Membership for the pump: the stream is open and the calling worker's.
// Logs "Not Find pcm(%p)." when not.
bool KelFindOwnPCMInList(const KelPCM *s);

// A put or get may use the stream's rings (made, handed or open): the
// record stays allocated until the matching leave.
bool KelEnterPCMRing(const KelPCM *s);
void KelLeavePCMRing(const KelPCM *s);

// The status query's view of a handle; false when the registry does not
// know it.
bool KelRegistryStatus(const KelPCM *s, KelPCMStreamStatus *out);
const KelPCM *KelRegistryCardStream(const char *cardname, int direction);
