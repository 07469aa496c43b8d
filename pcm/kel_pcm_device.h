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

struct KelPCMDeviceTable {
  KelPCMDevOps ops;
  KelPCMDevProbeFn probe;
};

// The table streams of `deviceType` get at creation (every type but 1 and 2
// is ALSA).
const KelPCMDeviceTable &KelPCMDeviceTableFor(int deviceType);

// Streams made from now on use `table` in place of ALSA's; null goes back
// to ALSA. For tests, which run the engine on a device of their own.
void KelPCMUseDeviceTable(const KelPCMDeviceTable *table);
