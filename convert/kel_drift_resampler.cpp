// The resampler that takes up the difference of two card clocks: speexdsp's
// fractional rate at the stream's own rate.
#include "convert/kel_drift_resampler.h"

#include <speex/speex_resampler.h>

#include <cmath>
#include <new>

namespace {
// The ratio moves in steps of 1/65521, some 15 ppm. speexdsp reduces the
// fraction it is given and rescales its position between two input frames
// by the change of denominator, in 32-bit arithmetic: a prime denominator
// never reduces, so the position is carried over exactly, and one below
// 2^16 keeps that product in range (beyond it the library keeps its old
// ratio).
constexpr uint32_t kRatioDenominator = 65521;
// The two clocks differ by a few thousandths at most, so the filter passes
// the whole band either way; a medium quality keeps its cost low on the
// small cores a head unit has (left to the implementer: speexdsp's 5).
constexpr int kQuality = 5;
}  // namespace

struct KelDriftResampler {
  SpeexResamplerState *state;
  uint32_t rate;
  uint32_t numerator;
};

KelDriftResampler *KelDriftResamplerNew(int channels, int rate) {
  if (channels <= 0 || rate <= 0) return nullptr;
  KelDriftResampler *r = new (std::nothrow) KelDriftResampler{nullptr, static_cast<uint32_t>(rate), kRatioDenominator};
  if (r == nullptr) return nullptr;
  int err = 0;
  // Not skipping the filter's start-up delay: every call gives as many
  // frames as asked, the first ones the filter's ramp from silence.
  r->state = speex_resampler_init_frac(static_cast<uint32_t>(channels), kRatioDenominator, kRatioDenominator,
                                       r->rate, r->rate, kQuality, &err);
  if (r->state == nullptr) {
    delete r;
    return nullptr;
  }
  return r;
}

void KelDriftResamplerFree(KelDriftResampler **resampler) {
  if (resampler == nullptr || *resampler == nullptr) return;
  speex_resampler_destroy((*resampler)->state);
  delete *resampler;
  *resampler = nullptr;
}

void KelDriftResamplerSetPpm(KelDriftResampler *resampler, double ppm) {
  if (resampler == nullptr) return;
  const double steps = std::round(ppm * 1e-6 * kRatioDenominator);
  const uint32_t numerator = static_cast<uint32_t>(static_cast<int64_t>(kRatioDenominator) + static_cast<int64_t>(steps));
  if (numerator == resampler->numerator) return;
  if (speex_resampler_set_rate_frac(resampler->state, numerator, kRatioDenominator, resampler->rate, resampler->rate) ==
      RESAMPLER_ERR_SUCCESS) {
    resampler->numerator = numerator;
  }
}

int KelDriftResamplerProcess(KelDriftResampler *resampler, const int16_t *in, uint32_t *inFrames, int16_t *out,
                             uint32_t *outFrames) {
  if (resampler == nullptr) return RESAMPLER_ERR_BAD_STATE;
  spx_uint32_t inLen = *inFrames;
  spx_uint32_t outLen = *outFrames;
  const int result = speex_resampler_process_interleaved_int(resampler->state, in, &inLen, out, &outLen);
  *inFrames = inLen;
  *outFrames = outLen;
  return result;
}
