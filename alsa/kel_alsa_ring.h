// The device context's byte ring: one writer and one reader, neither of
// which ever waits for the other or loses a request because the other side
// is busy in the ring. Not exported.
#pragma once

#include <cstdint>

#include "alsa/kel_alsa_context.h"

// Bytes the ring holds now (0..ringSize).
int KelALSARingHeld(const KelALSAContext *ctx);

// Ring offset of the oldest byte held.
int KelALSARingReadPos(const KelALSAContext *ctx);

// The writer's side: appends `bytes` bytes. A full ring drops its oldest
// `bytes` bytes to make room, so it keeps the newest audio; if the reader is
// copying out those oldest bytes at that very moment, it gets them, and the
// new bytes are the ones the overflow costs (returns false).
bool KelALSARingPut(KelALSAContext *ctx, const uint8_t *src, int bytes);

// The reader's side: moves the oldest `bytes` bytes into `dst` when the ring
// holds at least `needHeld` bytes (never fewer than `bytes`). Returns the
// bytes moved, `bytes` or 0; on 0, what `dst` holds is of no use.
int KelALSARingTake(KelALSAContext *ctx, uint8_t *dst, int bytes, int needHeld);

// The reader's side: passes over the oldest `bytes` bytes (no more than the
// ring holds) without copying them.
void KelALSARingSkip(KelALSAContext *ctx, int bytes);
