// Stream-direction blocks with real chunk buffers, tone generation and
// measurements shared by the conversion tests.
#pragma once

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel_convert.h"

constexpr int kS8 = SND_PCM_FORMAT_S8;
constexpr int kS16 = SND_PCM_FORMAT_S16_LE;
constexpr int kS32 = SND_PCM_FORMAT_S32_LE;
constexpr int kS24Packed = SND_PCM_FORMAT_S24_3LE;

// One side of a direction: rate, channels, ALSA format code, volume in dB.
struct Side {
  int rate;
  int channels;
  int format;
  int db;
};

// A KelPCMFormat block sized the way the stream engine sizes it: one 10 ms
// chunk per group, buffers of twice the chunk. Owns its buffers and any
// resampler context built on it.
class ChunkBlock {
 public:
  ChunkBlock(Side in, Side out) {
    memset(&block, 0, sizeof(block));
    FillGroup(in, &block.sampleRate, &block.channels, &block.format, &block.dbVolume, &block.bytesPerSample,
              &block.framePerBytes, &block.bufferSize, &block.frames, &input);
    FillGroup(out, &block.reSampleRate, &block.reChannels, &block.reFormat, &block.redbVolume,
              &block.reBytesPerSample, &block.reFramePerBytes, &block.reBufferSize, &block.reFrames, &output);
    block.buffer = input.data();
    block.reBuffer = output.data();
  }
  ~ChunkBlock() { KelPCMResamplerDestroy(&block); }
  ChunkBlock(const ChunkBlock &) = delete;
  ChunkBlock &operator=(const ChunkBlock &) = delete;

  // The output chunk as 16-bit samples.
  std::vector<int16_t> Output16() const {
    std::vector<int16_t> samples(static_cast<size_t>(block.reBufferSize) / 2);
    memcpy(samples.data(), output.data(), samples.size() * 2);
    return samples;
  }
  void SetInput16(const std::vector<int16_t> &samples) { memcpy(input.data(), samples.data(), samples.size() * 2); }

  KelPCMFormat block;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;

 private:
  static void FillGroup(Side side, int32_t *rate, int32_t *channels, int32_t *format, int32_t *db,
                        int32_t *bytesPerSample, int32_t *framePerBytes, int32_t *chunkBytes, int32_t *frames,
                        std::vector<uint8_t> *buffer) {
    *rate = side.rate;
    *channels = side.channels;
    *format = side.format;
    *db = side.db;
    *bytesPerSample = snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(side.format)) / 8;
    *framePerBytes = side.channels * *bytesPerSample;
    *chunkBytes = side.rate * 10 * *framePerBytes / 1000;
    *frames = *framePerBytes > 0 ? *chunkBytes / *framePerBytes : 0;
    buffer->assign(static_cast<size_t>(2 * *chunkBytes), 0);
  }
};

// A continuous sine tone cut into consecutive chunks.
class Tone {
 public:
  Tone(double hz, int rate, double amplitude) : step_(2.0 * M_PI * hz / rate), amplitude_(amplitude) {}
  // The next `frames` samples, each repeated `channels` times.
  std::vector<int16_t> Next(int frames, int channels) {
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; ++i, ++index_) {
      const int16_t value = static_cast<int16_t>(std::lround(amplitude_ * std::sin(step_ * index_)));
      samples.insert(samples.end(), static_cast<size_t>(channels), value);
    }
    return samples;
  }

 private:
  double step_;
  double amplitude_;
  long index_ = 0;
};

// Every `channels`-th sample starting at `channel`.
inline std::vector<int16_t> Channel(const std::vector<int16_t> &interleaved, int channels, int channel) {
  std::vector<int16_t> samples;
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels)) {
    samples.push_back(interleaved[i]);
  }
  return samples;
}

// Frequency from the sign changes of a signal without DC.
inline double ZeroCrossingHz(const std::vector<int16_t> &samples, int rate) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return crossings / 2.0 * rate / static_cast<double>(samples.size());
}

inline double RmsDb(const std::vector<int16_t> &samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// Largest step between neighbouring samples: a seam between chunks shows up
// as a jump far above what a smooth tone makes.
inline int LargestStep(const std::vector<int16_t> &samples) {
  int largest = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
  }
  return largest;
}
