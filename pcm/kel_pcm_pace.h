// A loop whose capture and playback are on two cards: the pump's grid
// follows the playback card, so the capture card's clock differs from the
// grid by the difference of the two. The capture side takes that difference
// up: a follower of its own watches the capture device ring, and a
// resampler turns a few frames more or fewer than a chunk, read from that
// ring, into exactly one chunk per step, so that the ring holds its
// cushion. Streams on one card, and every other stream, read one chunk per
// step as they always have. The worker's alone. Not exported.
#pragma once

#include <cstdint>

#include "kel_pcm.h"
#include "pcm/kel_pcm_clock.h"

struct KelPCMCapturePace;

// Whether the stream is a loop across two cards, whose capture side is paced.
bool KelPCMLoopsAcrossCards(const KelPCM *s);

// For such a stream's capture block, once its device is open; null when out
// of memory (the capture side then reads one chunk per step).
KelPCMCapturePace *KelPCMCapturePaceNew(const KelPCMFormat *capture);
void KelPCMCapturePaceFree(KelPCMCapturePace **pace);

// One step's capture read: the chunk in the block's `buffer`, resampled
// from what the device ring gave. Returns the device read's result.
int KelPCMCapturePaceRead(KelPCMCapturePace *pace, KelPCMFormat *capture);

// After the step's device I/O: the capture ring's figures; returns the
// capture side's correction against the grid, in ppm (positive: the capture
// card is faster than the grid and more frames are taken per step).
double KelPCMCapturePaceFollow(KelPCMCapturePace *pace, const KelPCMClockSample &sample);

// The pump gave up lost time and began a new run.
void KelPCMCapturePaceReanchored(KelPCMCapturePace *pace);
