// Runs KelPCMConverterProcess_F over stream-direction descriptions built the
// way the stream engine builds them, sometimes with one size field knocked
// out of line, and over arbitrary sample data. Buffers are exactly as large
// as the block says, so any access past them is caught. A refused chunk must
// leave reBuffer as it was; a well-formed one with equal formats must pass.
#include <alsa/asoundlib.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel_convert.h"

namespace {

const int kRates[] = {8000, 16000, 24000, 32000, 44100, 48000};
const int kFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE,
                        SND_PCM_FORMAT_U8,     SND_PCM_FORMAT_S16_BE, SND_PCM_FORMAT_S24_LE};

struct Group {
  int32_t *rate, *channels, *format, *db, *bytesPerSample, *framePerBytes, *bufferSize, *frames;
};

void FillGroup(FuzzedDataProvider &fuzz, const Group &g, int format) {
  *g.rate = fuzz.PickValueInArray(kRates);
  *g.channels = fuzz.ConsumeIntegralInRange(1, 2);
  *g.format = format;
  *g.db = fuzz.ConsumeBool() ? 0 : fuzz.ConsumeIntegral<int32_t>();
  *g.bytesPerSample = snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format)) / 8;
  *g.framePerBytes = *g.channels * *g.bytesPerSample;
  *g.bufferSize = *g.rate * 10 * *g.framePerBytes / 1000;
  *g.frames = *g.bufferSize / *g.framePerBytes;
}

// Moves one of the fields that size the chunk by a small amount.
bool KnockOneSizeOutOfLine(FuzzedDataProvider &fuzz, KelPCMFormat *b) {
  int32_t *fields[] = {&b->frames,         &b->reFrames,        &b->bufferSize, &b->reBufferSize,
                       &b->bytesPerSample, &b->reBytesPerSample, &b->channels,   &b->reChannels};
  const size_t which = fuzz.ConsumeIntegralInRange<size_t>(0, sizeof(fields) / sizeof(fields[0]) - 1);
  const int32_t delta = fuzz.ConsumeIntegralInRange<int32_t>(-3, 3);
  *fields[which] += (which < 4 ? 16 : 1) * delta;
  return delta != 0;
}

size_t Allocation(int32_t size) { return size > 0 ? static_cast<size_t>(size) : 1; }

}  // namespace

// The converter logs every resampler it builds; keep that off the console.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return freopen("/dev/null", "w", stdout) != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fuzz(data, size);
  KelPCMFormat block;
  memset(&block, 0, sizeof(block));
  const int format = fuzz.PickValueInArray(kFormats);
  const int reFormat = fuzz.ConsumeIntegralInRange(0, 7) == 0 ? fuzz.PickValueInArray(kFormats) : format;
  FillGroup(fuzz, {&block.sampleRate, &block.channels, &block.format, &block.dbVolume, &block.bytesPerSample,
                   &block.framePerBytes, &block.bufferSize, &block.frames},
            format);
  FillGroup(fuzz, {&block.reSampleRate, &block.reChannels, &block.reFormat, &block.redbVolume,
                   &block.reBytesPerSample, &block.reFramePerBytes, &block.reBufferSize, &block.reFrames},
            reFormat);
  const bool wellFormed = !(fuzz.ConsumeBool() && KnockOneSizeOutOfLine(fuzz, &block));

  std::vector<uint8_t> input(Allocation(block.bufferSize));
  std::vector<uint8_t> output(Allocation(block.reBufferSize));
  block.buffer = input.data();
  block.reBuffer = output.data();
  const int init = KelPCMConverterInit(&block);
  if (init != 0 && (wellFormed || init != -EINVAL)) {
    __builtin_trap();
  }
  const int chunks = fuzz.ConsumeIntegralInRange(1, 3);
  for (int chunk = 0; chunk < chunks; ++chunk) {
    const std::vector<uint8_t> samples = fuzz.ConsumeBytes<uint8_t>(input.size());
    std::copy(samples.begin(), samples.end(), input.begin());
    std::fill(output.begin(), output.end(), static_cast<uint8_t>(0xA5 + chunk));
    const std::vector<uint8_t> before = output;
    const int result = KelPCMConverterProcess_F(&block);
    if (result != 0 && output != before) {
      __builtin_trap();
    }
    if (wellFormed && format == reFormat && result != 0) {
      __builtin_trap();
    }
    if (result != 0 && result != -EINVAL) {
      __builtin_trap();
    }
  }
  if (KelPCMConverterDestroy(&block) != init || block.scd != nullptr) {
    __builtin_trap();
  }
  return 0;
}
