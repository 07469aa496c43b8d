// Channel, volume and format stages. Each reads one caller-owned buffer and
// writes another; none keeps per-stream state, so init and destroy do nothing.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "convert/kel_convert_internal.h"
#include "kel_convert.h"

// The stages log nothing, so this unit defines no LOG.

static bool IsMappedChannelPair(int inChannels, int outChannels) {
  return (inChannels == 1 && outChannels == 2) || (inChannels == 2 && outChannels == 1);
}

// Mono to stereo copies each sample into both channels; stereo to mono keeps
// the left sample. Samples are copied byte for byte, whatever their width.
static int MapChannels(int frames, int width, const void *in, void *out, int inChannels, int outChannels) {
  if (inChannels == outChannels) {
    return 0;
  }
  if (!IsMappedChannelPair(inChannels, outChannels)) {
    return -EINVAL;
  }
  if (frames <= 0 || width <= 0) {
    return 0;
  }
  if (in == nullptr || out == nullptr) {
    return -EINVAL;
  }
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  const size_t sample = static_cast<size_t>(width);
  for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
    if (inChannels == 1) {
      memcpy(dst + 2 * sample * i, src + sample * i, sample);
      memcpy(dst + 2 * sample * i + sample, src + sample * i, sample);
    } else {
      memcpy(dst + sample * i, src + 2 * sample * i, sample);
    }
  }
  return 0;
}

extern "C" int KelPCMConverterChannelsProcess_F3(int frames, int width, const void *in, void *out, int inChannels,
                                                 int outChannels) {
  return MapChannels(frames, width, in, out, inChannels, outChannels);
}

extern "C" int KelPCMConverterChannelsProcess_F2(const void *in, int frames, int inChannels, int inWidth, void *out,
                                                 int outFrames, int outChannels, int outWidth) {
  (void)outFrames;
  // Samples are never widened or narrowed, so unequal widths are refused.
  if (inWidth != outWidth) {
    return -EINVAL;
  }
  return MapChannels(frames, inWidth, in, out, inChannels, outChannels);
}

extern "C" int KelPCMConverterChannelsProcess_F1(KelPCMFormat *block) {
  if (block == nullptr) {
    return -EINVAL;
  }
  return KelPCMConverterChannelsProcess_F2(block->buffer, block->frames, block->channels, block->bytesPerSample,
                                           block->reBuffer, block->reFrames, block->reChannels,
                                           block->reBytesPerSample);
}

// Truncates toward zero and clips; the clipping is done on the double first,
// so a huge gain (or an infinite one) cannot overflow the integer conversion.
template <typename Sample>
static Sample ClipToSample(double product) {
  constexpr double lowest = std::numeric_limits<Sample>::min();
  constexpr double highest = std::numeric_limits<Sample>::max();
  if (std::isnan(product)) {
    return 0;
  }
  if (product <= lowest) {
    return std::numeric_limits<Sample>::min();
  }
  if (product >= highest) {
    return std::numeric_limits<Sample>::max();
  }
  return static_cast<Sample>(static_cast<int64_t>(product));
}

template <typename Sample>
static void ScaleSamples(const uint8_t *in, uint8_t *out, size_t count, double gain) {
  for (size_t i = 0; i < count; ++i) {
    Sample sample;
    memcpy(&sample, in + i * sizeof(Sample), sizeof(Sample));
    sample = ClipToSample<Sample>(static_cast<double>(sample) * gain);
    memcpy(out + i * sizeof(Sample), &sample, sizeof(Sample));
  }
}

extern "C" int KelPCMConverterVolumeProcess_F(int width, int channels, int frames, const void *in, void *out,
                                              int dbVolume, int redbVolume) {
  if (dbVolume == redbVolume || !KelVolumeWidthSupported(width) || channels <= 0 || frames <= 0) {
    return 0;
  }
  if (in == nullptr || out == nullptr) {
    return -EINVAL;
  }
  const double gain = pow(10.0, static_cast<double>(redbVolume) / 20.0);
  const size_t count = static_cast<size_t>(channels) * static_cast<size_t>(frames);
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  if (width == 1) {
    ScaleSamples<int8_t>(src, dst, count, gain);
  } else if (width == 2) {
    ScaleSamples<int16_t>(src, dst, count, gain);
  } else {
    ScaleSamples<int32_t>(src, dst, count, gain);
  }
  return 0;
}

extern "C" int KelPCMConverterFormatProcess_F(int frames, int channels, const void *in, void *out, int format,
                                              int reFormat) {
  (void)frames;
  (void)channels;
  (void)in;
  (void)out;
  return format == reFormat ? 0 : -EINVAL;
}

extern "C" int KelPCMConverterChannelsInit(KelPCMFormat *) { return 0; }
extern "C" int KelPCMConverterChannelsDestroy(KelPCMFormat *) { return 0; }
extern "C" int KelPCMConverterVolumeInit(KelPCMFormat *) { return 0; }
extern "C" int KelPCMConverterVolumeDestroy(KelPCMFormat *) { return 0; }
extern "C" int KelPCMConverterFormatInit(KelPCMFormat *) { return 0; }
extern "C" int KelPCMConverterFormatDestroy(KelPCMFormat *) { return 0; }
