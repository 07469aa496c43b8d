// Resampler stage: a thin layer over the speexdsp resampler, one context per
// converting stream direction, one 10 ms chunk of 16-bit samples per call.
// The speexdsp functions stay in Debian's shared libspeexdsp and are not
// re-exported: resampling is reached only through the functions below.
#include "kel_convert.h"

#include <speex/speex_resampler.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr int kBlockQuality = 9;
}  // namespace

static int KelPCMResamplerDestroyScd(KelResampler **scd) {
  if (scd == nullptr || *scd == nullptr) {
    return 0;
  }
  KelResampler *context = *scd;
  *scd = nullptr;
  if (context->srs != nullptr) {
    speex_resampler_destroy(context->srs);
  }
  free(context);
  return 0;
}

extern "C" KelResampler *KelPCMResamplerInitScd(uint32_t channels, uint32_t in_rate, uint32_t out_rate,
                                                int quality, int *err) {
  KelResampler *context = static_cast<KelResampler *>(calloc(1, sizeof(KelResampler)));
  if (context == nullptr) {
    LOG_ERR("%s speex_resampler_init  malloc failed.", __func__);
  } else {
    context->srs = speex_resampler_init(channels, in_rate, out_rate, quality, err);
    if (context->srs == nullptr) {
      LOG_ERR("%s speex_resampler_init  malloc failed(%d, %d).", __func__, -1, err != nullptr ? *err : 0);
    }
  }
  if (context == nullptr || context->srs == nullptr) {
    LOG_ERR("%s failed.", __func__);
    KelPCMResamplerDestroyScd(&context);
    return nullptr;
  }
  // Drops the filter's start-up delay: output sample 0 lines up with input
  // sample 0, so the first chunk comes out short.
  speex_resampler_skip_zeros(context->srs);
  LOG_ERR("channels %u, in_rate %u, out_rate %u, quality %u", channels, in_rate, out_rate,
          static_cast<unsigned>(quality));
  return context;
}

extern "C" int KelPCMResamplerInit(KelPCMFormat *block) {
  if (block == nullptr) {
    return -EINVAL;
  }
  // A context left from an earlier init is released, not leaked.
  KelPCMResamplerDestroyScd(&block->scd);
  // Negative counts would reach speexdsp as huge unsigned ones.
  if (block->reChannels > 0 && block->sampleRate > 0 && block->reSampleRate > 0) {
    block->scd = KelPCMResamplerInitScd(static_cast<uint32_t>(block->reChannels),
                                        static_cast<uint32_t>(block->sampleRate),
                                        static_cast<uint32_t>(block->reSampleRate), kBlockQuality, nullptr);
  }
  if (block->scd == nullptr) {
    LOG_ERR("KelPCMResamplerInit Failed!!!");
    return -EINVAL;
  }
  return 0;
}

// While the skipped start-up delay is made up (the first chunk, and the
// second at 8 kHz) the library gives fewer frames than asked. They go to the
// end of the chunk with silence before them, so the start-up silence comes
// before the sound instead of a hole inside it; the chunks after it join the
// short one seamlessly.
static void KelPCMResamplerAlignShortOutput(int16_t *out, uint32_t channels, spx_uint32_t asked,
                                            spx_uint32_t produced) {
  if (produced >= asked || channels == 0) return;
  const size_t gap = static_cast<size_t>(asked - produced) * channels;
  memmove(out + gap, out, static_cast<size_t>(produced) * channels * sizeof(int16_t));
  memset(out, 0, gap * sizeof(int16_t));
}

extern "C" int KelPCMResamplerProcess_F(KelResampler *scd, uint32_t width, uint32_t channels, const int16_t *in,
                                        int16_t *out, uint32_t inFrames, uint32_t outFrames) {
  // The context keeps its own channel count; `channels` only lays out a
  // short output (the converter passes the count the context was made with).
  if (width == 0) {
    return -EINVAL;
  }
  // Counts of 16-bit values per channel; equal to the frames at width 2.
  spx_uint32_t inCount = width * inFrames / 2;
  spx_uint32_t outCount = width * outFrames / 2;
  if (scd == nullptr || scd->srs == nullptr) {
    LOG_ERR("scd %p scd->srs %p ", static_cast<void *>(scd),
            scd != nullptr ? static_cast<void *>(scd->srs) : nullptr);
    return -EINVAL;
  }
  if (out == nullptr) {
    LOG_ERR("no output buffer for %u frames", outFrames);
    return -EINVAL;
  }
  const spx_uint32_t asked = outCount;
  const int result = speex_resampler_process_interleaved_int(scd->srs, in, &inCount, out, &outCount);
  if (result == 0) KelPCMResamplerAlignShortOutput(out, channels, asked, outCount);
  // The caller takes `out` as holding outFrames frames.
  return result;
}

extern "C" int KelPCMResamplerDestroy(KelPCMFormat *block) {
  if (block == nullptr) {
    return -EINVAL;
  }
  return KelPCMResamplerDestroyScd(&block->scd);
}
