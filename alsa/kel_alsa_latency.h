// Opening a device context with a latency of the stream's choosing. Not
// exported: the engine reaches it through its device table.
#pragma once

// As KelPCMALSAOpen, with the card's buffer `latencyMs` long and the ring's
// start-up cushion scaled to it (whole chunks, at least one, two for
// capture), and a playback card started with audio only; 0, and any
// value of 150 or more, gives the default of 150 ms and a third of the ring.
int KelPCMALSAOpenWithLatency(void **hctx, const char *cardname, int channels, int mode, int rate, int latencyMs);
