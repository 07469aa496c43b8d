// The byte rings for the engine's own use: the pump's takes and gives
// without the handle's check, the tail of a playback ring at pause, and
// what the blocking calls wait on. Not exported.
#pragma once

#include <cstdint>
#include <functional>

#include "kel_pcm.h"

// The pump of the stream's own worker (direction: KELPCM_PLAYBACK or
// KELPCM_CAPTURE).
int KelPCMRingGive(KelPCM *s, int direction, const void *src, int len);
int KelPCMRingTake(KelPCM *s, int direction, void *dst, int len);
// Less than a chunk left in the playback ring at pause: it is taken into
// `dst`, padded with silence to `len`; the bytes taken.
int KelPCMRingTakeTail(KelPCM *s, void *dst, int len);

// The blocking calls: as much as fits (playback) or is held in whole
// frames (capture), never overwriting; `open` false once the stream's
// rings are closed.
int KelPCMRingWriteSome(KelPCM *s, const uint8_t *src, int len, bool *open);
int KelPCMRingReadSome(KelPCM *s, uint8_t *dst, int len, int frameBytes, bool *open);
// Bytes held, or -1 once the rings are closed.
int KelPCMRingHeld(KelPCM *s, int direction);

// The rings take no more puts and gets (a pause was asked, or the stream
// is released); waiters wake. Called with the registry's lock held.
void KelPCMCloseRings(KelPCM *s);
// Wakes the blocking calls: a ring moved, or a stream's life did.
void KelPCMWakeRingWaiters();
// Waits until `done` (checked with the waiters' lock held, which it may
// not leave) or the monotonic deadline (0: none); true when done.
bool KelPCMWaitRings(const std::function<bool()> &done, uint64_t deadlineUs);
