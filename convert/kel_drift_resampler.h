// A resampler between two clocks of one nominal rate: it turns frames that
// arrive a little faster or slower than they are taken into exactly the
// frames asked for, at a ratio that may change from call to call. Interleaved
// 16-bit samples. Not exported.
#pragma once

#include <cstdint>

struct KelDriftResampler;

// Null when out of memory or for a channel count or rate speexdsp refuses.
KelDriftResampler *KelDriftResamplerNew(int channels, int rate);
void KelDriftResamplerFree(KelDriftResampler **resampler);

// Input frames per output frame: 1 + ppm / 1e6, to some 15 ppm; a ratio
// that rounds to the one set leaves the filter as it is.
void KelDriftResamplerSetPpm(KelDriftResampler *resampler, double ppm);

// Produces up to *outFrames frames from up to *inFrames; both counts come
// back as what was produced and consumed. Returns 0, or a speexdsp error.
int KelDriftResamplerProcess(KelDriftResampler *resampler, const int16_t *in, uint32_t *inFrames, int16_t *out,
                             uint32_t *outFrames);
