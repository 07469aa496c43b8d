// The engine's table of one device kind: the operations a stream block
// holds, and the probe that tells how the device is doing (state, error,
// ring fill, frames moved) for the status query and the clock follower.
// The engine reaches a backend only through such a table. Not exported.
#pragma once

#include "alsa/kel_alsa_probe.h"
#include "kel_pcm.h"

// A device's live figures; the ALSA backend's probe fills them.
using KelPCMDeviceFigures = KelALSAProbe;

// Fills `out` without blocking, from any thread, while the device is open;
// a null handle gives all zeros.
typedef void (*KelPCMDevProbeFn)(void *hctx, KelPCMDeviceFigures *out);

// Closes as `ops.close` does, and gives the device's figures from after the
// close played its queue out (all zeros for a null handle).
typedef int (*KelPCMDevCloseKeepingFn)(void **hctx, KelPCMDeviceFigures *last);

// Opens as `ops.open` does, with the card's buffer and the device's cushions
// for a latency of `latencyMs` (0: the default).
typedef int (*KelPCMDevOpenWithLatencyFn)(void **hctx, const char *cardname, int channels, int mode, int rate,
                                          int latencyMs);

struct KelPCMDeviceTable {
  KelPCMDevOps ops;
  KelPCMDevProbeFn probe;
  KelPCMDevCloseKeepingFn closeKeeping;  // null: the figures before the close are the last
  KelPCMDevOpenWithLatencyFn openWithLatency;  // null: the device has one latency, `ops.open`'s
};

// The table streams of `deviceType` get at creation (every type but 1 and 2
// is ALSA).
const KelPCMDeviceTable &KelPCMDeviceTableFor(int deviceType);

// Streams made from now on use `table` in place of ALSA's; null goes back
// to ALSA. For tests, which run the engine on a device of their own.
void KelPCMUseDeviceTable(const KelPCMDeviceTable *table);
