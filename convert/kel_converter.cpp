// Converter pipeline: turns one 10 ms chunk of a stream direction from its
// plain group (`buffer`) into its re group (`reBuffer`). The stages run in a
// fixed order, format, channels, rate, volume, between two working buffers
// that take turns as input and output.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "convert/kel_convert_internal.h"
#include "kel_convert.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
// The two working buffers of one call: `data` holds the current samples,
// `spare` receives the next stage's output.
struct WorkingBuffers {
  uint8_t *data;
  uint8_t *spare;
  size_t size;

  void Swap() { std::swap(data, spare); }
};
}  // namespace

static int KelCheckKelConverterFormat(const KelPCMFormat *block) {
  if (block == nullptr || block->buffer == nullptr || block->sampleRate == 0 || block->bufferSize == 0 ||
      block->channels == 0 || block->format == 0 || block->reBuffer == nullptr || block->reSampleRate == 0 ||
      block->reBufferSize == 0 || block->reChannels == 0 || block->reFormat == 0) {
    return -EINVAL;
  }
  return 0;
}

// Bytes of each working buffer: the largest frame count, channel count and
// sample width of the two groups.
static uint64_t WorkingSize(const KelPCMFormat *block) {
  return static_cast<uint64_t>(std::max(block->frames, block->reFrames)) *
         static_cast<uint64_t>(std::max(block->channels, block->reChannels)) *
         static_cast<uint64_t>(std::max(block->bytesPerSample, block->reBytesPerSample));
}

// Bytes of the converted chunk: the input length scaled by each channel and
// rate change that the pipeline makes.
static uint32_t ConvertedLength(const KelPCMFormat *block) {
  uint32_t length = static_cast<uint32_t>(block->frames) * static_cast<uint32_t>(block->channels) *
                    static_cast<uint32_t>(block->bytesPerSample);
  if (block->channels != block->reChannels) {
    length = length / static_cast<uint32_t>(block->channels) * static_cast<uint32_t>(block->reChannels);
  }
  if (block->sampleRate != block->reSampleRate) {
    length = length / static_cast<uint32_t>(block->frames) * static_cast<uint32_t>(block->reFrames);
  }
  return length;
}

// Bytes of input that the stages read: every frame of every channel at the
// working width. A shorter buffer would hand them uninitialised heap.
static uint64_t InputLength(const KelPCMFormat *block) {
  return static_cast<uint64_t>(block->frames) * static_cast<uint64_t>(block->channels) *
         static_cast<uint64_t>(std::max(block->bytesPerSample, block->reBytesPerSample));
}

// The chunk must fill what the stages read and fit the working buffers, and
// the converted chunk must fit reBuffer; otherwise the stages would read
// past the valid input or the copies in and out would run past the buffers.
static bool ChunkFits(const KelPCMFormat *block) {
  const int32_t counts[] = {block->frames,         block->reFrames,         block->channels,  block->reChannels,
                            block->bytesPerSample, block->reBytesPerSample, block->bufferSize, block->reBufferSize};
  for (int32_t count : counts) {
    if (count <= 0) {
      return false;
    }
  }
  const uint64_t working = WorkingSize(block);
  const uint64_t input = static_cast<uint64_t>(block->bufferSize);
  return working <= INT32_MAX && InputLength(block) <= input && input <= working &&
         ConvertedLength(block) <= static_cast<uint32_t>(block->reBufferSize);
}

// The calling thread's two working buffers, grown to the largest chunk it
// has converted and kept until the thread ends: a stream's worker converts
// every step without allocating.
class ThreadWorkingBuffers {
 public:
  ~ThreadWorkingBuffers() {
    free(first_);
    free(second_);
  }
  bool Lend(WorkingBuffers *work, size_t size) {
    if (size > capacity_ && !Grow(size)) return false;
    work->data = first_;
    work->spare = second_;
    work->size = size;
    return true;
  }

 private:
  bool Grow(size_t size) {
    uint8_t *first = static_cast<uint8_t *>(malloc(size));
    uint8_t *second = static_cast<uint8_t *>(malloc(size));
    if (first == nullptr || second == nullptr) {
      free(first);
      free(second);
      return false;
    }
    free(first_);
    free(second_);
    first_ = first;
    second_ = second;
    capacity_ = size;
    return true;
  }
  uint8_t *first_ = nullptr;
  uint8_t *second_ = nullptr;
  size_t capacity_ = 0;
};

static bool AllocateWorkingBuffers(WorkingBuffers *work, size_t size) {
  static thread_local ThreadWorkingBuffers buffers;
  return buffers.Lend(work, size);
}

static int ResampleStage(KelPCMFormat *block, WorkingBuffers *work, int width, int channels) {
  // The output is cleared first, so what the first chunk after creation does
  // not produce (the skipped start-up delay) reaches reBuffer as silence.
  memset(work->spare, 0, work->size);
  const int result = KelPCMResamplerProcess_F(
      block->scd, static_cast<uint32_t>(width), static_cast<uint32_t>(channels),
      reinterpret_cast<const int16_t *>(work->data), reinterpret_cast<int16_t *>(work->spare),
      static_cast<uint32_t>(block->frames), static_cast<uint32_t>(block->reFrames));
  work->Swap();
  return result;
}

// Runs the stages that the block needs; 0 leaves the converted chunk in
// work->data, anything else abandons the chunk at the failing stage.
static int RunStages(KelPCMFormat *block, WorkingBuffers *work) {
  const int width = std::max(block->bytesPerSample, block->reBytesPerSample);
  int channels = std::max(block->channels, block->reChannels);
  int frames = std::max(block->frames, block->reFrames);
  if (block->format != block->reFormat) {
    return KelPCMConverterFormatProcess_F(block->frames, block->channels, work->data, work->spare, block->format,
                                          block->reFormat);
  }
  if (block->channels != block->reChannels) {
    channels = block->reChannels;
    const int result = KelPCMConverterChannelsProcess_F3(block->frames, width, work->data, work->spare,
                                                         block->channels, block->reChannels);
    work->Swap();
    if (result != 0) {
      return result;
    }
  }
  if (block->sampleRate != block->reSampleRate) {
    frames = block->reFrames;
    const int result = ResampleStage(block, work, width, channels);
    if (result != 0) {
      return result;
    }
  }
  // At widths the volume stage does not scale, the samples pass through
  // unchanged rather than leaving an unwritten buffer behind.
  if (block->dbVolume != block->redbVolume && KelVolumeWidthSupported(width)) {
    const int result = KelPCMConverterVolumeProcess_F(width, channels, frames, work->data, work->spare,
                                                      block->dbVolume, block->redbVolume);
    work->Swap();
    return result;
  }
  return 0;
}

extern "C" int KelPCMConverterProcess_F(KelPCMFormat *block) {
  if (KelCheckKelConverterFormat(block) != 0) {
    LOG_ERR("KelCheckKelConverterFormat format error.");
    return -EINVAL;
  }
  if (!ChunkFits(block)) {
    LOG_ERR("chunk does not fit: frames %d channels %d bytesPerSample %d bufferSize %d -> reFrames %d "
            "reChannels %d reBytesPerSample %d reBufferSize %d",
            block->frames, block->channels, block->bytesPerSample, block->bufferSize, block->reFrames,
            block->reChannels, block->reBytesPerSample, block->reBufferSize);
    return -EINVAL;
  }
  WorkingBuffers work;
  if (!AllocateWorkingBuffers(&work, static_cast<size_t>(WorkingSize(block)))) {
    return -ENOMEM;
  }
  memcpy(work.data, block->buffer, static_cast<size_t>(block->bufferSize));
  const int result = RunStages(block, &work);
  if (result == 0) {
    memcpy(block->reBuffer, work.data, ConvertedLength(block));
  }
  return result;
}

extern "C" int KelPCMConverterInit(KelPCMFormat *block) {
  if (KelCheckKelConverterFormat(block) != 0) {
    return -EINVAL;
  }
  if (KelPCMResamplerInit(block) < 0) {
    LOG_ERR("KelPCMResamplerInit failed");
  }
  if (KelPCMConverterChannelsInit(block) < 0) {
    LOG_ERR("KelPCMConverterChannelsInit failed");
  }
  if (KelPCMConverterVolumeInit(block) < 0) {
    LOG_ERR("KelPCMConverterVolumeInit failed");
  }
  const int result = KelPCMConverterFormatInit(block);
  if (result < 0) {
    LOG_ERR("KelPCMConverterFormatInit failed");
  }
  return result;
}

extern "C" int KelPCMConverterDestroy(KelPCMFormat *block) {
  if (KelCheckKelConverterFormat(block) != 0) {
    return -EINVAL;
  }
  if (KelPCMConverterFormatDestroy(block) < 0) {
    LOG_ERR("KelPCMConverterFormatInit failed");
  }
  if (KelPCMConverterVolumeDestroy(block) < 0) {
    LOG_ERR("KelPCMConverterVolumeInit failed");
  }
  if (KelPCMConverterChannelsDestroy(block) < 0) {
    LOG_ERR("KelPCMConverterChannelsInit failed");
  }
  const int result = KelPCMResamplerDestroy(block);
  if (result < 0) {
    LOG_ERR("KelPCMResamplerInit failed");
  }
  return result;
}
