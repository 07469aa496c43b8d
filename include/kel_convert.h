/* Ostrel sample conversion: resampler, channel, volume and format stages and
 * the converter that chains them for one stream direction. */
#ifndef OSTREL_KEL_CONVERT_H
#define OSTREL_KEL_CONVERT_H

#include <stdint.h>

#include "kel_pcm.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The speexdsp resampler state (SpeexResamplerState). */
struct SpeexResamplerState_;

/* Resampler context of one direction; owns its speexdsp state. */
struct KelResampler {
  struct SpeexResamplerState_ *srs;
};

/* Threads: every function works only on the objects it is given: any
 * thread, one thread at a time per block or resampler (in the engine, the
 * stream's worker). They neither lock nor wait. */

/* Resampler stage: interleaved signed 16-bit samples, counts in frames. */
KEL_API KelResampler *KelPCMResamplerInitScd(uint32_t channels, uint32_t in_rate, uint32_t out_rate,
                                             int quality, int *err);
KEL_API int KelPCMResamplerInit(KelPCMFormat *block);
KEL_API int KelPCMResamplerProcess_F(KelResampler *scd, uint32_t width, uint32_t channels, const int16_t *in,
                                     int16_t *out, uint32_t inFrames, uint32_t outFrames);
KEL_API int KelPCMResamplerDestroy(KelPCMFormat *block);

/* Channel stage: mono to stereo and stereo to mono (left channel kept). */
KEL_API int KelPCMConverterChannelsInit(KelPCMFormat *block);
KEL_API int KelPCMConverterChannelsDestroy(KelPCMFormat *block);
KEL_API int KelPCMConverterChannelsProcess_F3(int frames, int width, const void *in, void *out, int inChannels,
                                              int outChannels);
KEL_API int KelPCMConverterChannelsProcess_F2(const void *in, int frames, int inChannels, int inWidth, void *out,
                                              int outFrames, int outChannels, int outWidth);
KEL_API int KelPCMConverterChannelsProcess_F1(KelPCMFormat *block);

/* Volume stage: gain 10^(redbVolume / 20) with clipping, widths 1, 2 and 4. */
KEL_API int KelPCMConverterVolumeInit(KelPCMFormat *block);
KEL_API int KelPCMConverterVolumeDestroy(KelPCMFormat *block);
KEL_API int KelPCMConverterVolumeProcess_F(int width, int channels, int frames, const void *in, void *out,
                                           int dbVolume, int redbVolume);

/* Format stage: admits only identical ALSA sample format codes. */
KEL_API int KelPCMConverterFormatInit(KelPCMFormat *block);
KEL_API int KelPCMConverterFormatDestroy(KelPCMFormat *block);
KEL_API int KelPCMConverterFormatProcess_F(int frames, int channels, const void *in, void *out, int format,
                                           int reFormat);

/* Converter: one 10 ms chunk from `buffer` (plain group) to `reBuffer` (re
 * group), stages in the order format, channels, rate, volume. */
KEL_API int KelPCMConverterInit(KelPCMFormat *block);
KEL_API int KelPCMConverterProcess_F(KelPCMFormat *block);
KEL_API int KelPCMConverterDestroy(KelPCMFormat *block);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_CONVERT_H */
