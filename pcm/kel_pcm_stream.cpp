// Stream objects: the two direction blocks with their buffers and rings,
// creation, release and printing.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_registry.h"
#include "thread/kel_list.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

void KElKelPCMFormatPrint(const KelPCMFormat *b) {
  if (b == nullptr) return;
  LOG_INFO("PCMFormat %p sampleRate %d channels %d framePerBytes %d frames %d cardname %.32s bufferSize %d \n"
           "buffer %p format %d dbVolume %d save.fd %d",
           (const void *)b, b->sampleRate, b->channels, b->framePerBytes, b->frames, b->cardname, b->bufferSize,
           (void *)b->buffer, b->format, b->dbVolume, b->save.fd);
  if (b->reSampleRate != 0) {
    LOG_INFO("PCM reSampleRate %d reBuffer %p reFrames %d reTotalframeSize %d reBufferSize %d reFormat %d "
             "redbVolume %d",
             b->reSampleRate, (void *)b->reBuffer, b->reFrames, KelPCMLoadInt(&b->reTotalframeSize),
             b->reBufferSize, b->reFormat, b->redbVolume);
  }
}

static void KelPCMPrintMode(int32_t mode) {
  switch (mode) {
    case KELPCM_PLAYBACK:
      LOG_INFO_AS("KelPCMPrint", "KELPCM_PLAYBACK !!!");
      break;
    case KELPCM_CAPTURE:
      LOG_INFO_AS("KelPCMPrint", "KELPCM_CAPTURE !!!");
      break;
    case KELPCM_PLAYBACK | KELPCM_CAPTURE:
      LOG_INFO_AS("KelPCMPrint", "KELPCM_PLAYBACK | KELPCM_CAPTURE !!!");
      break;
    case KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP:
      LOG_INFO_AS("KelPCMPrint", "KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP !!!");
      break;
    default:
      LOG_INFO_AS("KelPCMPrint", "PlayMode Error(%d)!!!", mode);
      break;
  }
}

void KelPCMPrint(const KelPCM *s) {
  if (s == nullptr) return;
  LOG_INFO("PCM %p startLatencyMs %d privatebuffer %p pcmOps %p ", (const void *)s, s->startLatencyMs,
           KelPCMLoadPrivate(s), (const void *)s->pcmOps);
  KelPCMPrintMode(s->playMode);
  if (s->playMode & KELPCM_PLAYBACK) {
    LOG_INFO("KELPCM_PLAYBACK:");
    KElKelPCMFormatPrint(&s->playback);
  }
  if (s->playMode & KELPCM_CAPTURE) {
    LOG_INFO("KELPCM_CAPTURE:");
    KElKelPCMFormatPrint(&s->capture);
  }
}

// Bytes in 10 ms of `rate` frames of `frameBytes` bytes, or 0 when that is
// not a whole, positive size that a ring of 32 chunks can hold.
static int32_t KelPCMChunkBytes(int32_t rate, int32_t frameBytes) {
  // A negative rate and an unknown format's negative frame size would
  // otherwise multiply into a size.
  if (rate <= 0 || frameBytes <= 0) return 0;
  const int64_t n = static_cast<int64_t>(rate) * 10 * frameBytes;
  if (n <= 0 || n % 1000 != 0 || n / 1000 > INT32_MAX / kRingChunks) return 0;
  return static_cast<int32_t>(n / 1000);
}

static int32_t KelPCMBytesPerSample(int32_t format) {
  return snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format)) / 8;
}

static int KelPCMFormatInitPlain(KelPCMFormat *dst, const KelPCMFormat *src) {
  dst->sampleRate = src->sampleRate;
  dst->channels = src->channels;
  dst->format = src->format;
  dst->bytesPerSample = KelPCMBytesPerSample(dst->format);
  dst->framePerBytes = dst->channels * dst->bytesPerSample;
  memcpy(dst->cardname, src->cardname, kCardNameMax);
  dst->cardname[kCardNameMax] = '\0';
  dst->bufferSize = KelPCMChunkBytes(dst->sampleRate, dst->framePerBytes);
  if (dst->bufferSize == 0) return -EINVAL;
  dst->buffer = static_cast<uint8_t *>(calloc(2, dst->bufferSize));
  if (dst->buffer == nullptr) {
    LOG_ERR_AS("KelPCMFormatInit", " Can't alloc buffer");
    return -ENOMEM;
  }
  dst->frames = dst->bufferSize / dst->framePerBytes;
  dst->totalframeSize = 0;
  dst->dbVolume = src->dbVolume;
  return 0;
}

static bool KelPCMWantsConversion(const KelPCMFormat *src) {
  return src->reSampleRate != 0 && (src->reSampleRate != src->sampleRate || src->reChannels != 0);
}

static int KelPCMFormatInitRe(KelPCMFormat *dst, const KelPCMFormat *src) {
  dst->reSampleRate = src->reSampleRate;
  dst->reChannels = src->reChannels;
  dst->reFormat = src->reFormat;
  dst->reBytesPerSample = KelPCMBytesPerSample(dst->reFormat);
  dst->reFramePerBytes = dst->reBytesPerSample * dst->reChannels;
  dst->reBufferSize = KelPCMChunkBytes(dst->reSampleRate, dst->reFramePerBytes);
  if (dst->reBufferSize == 0) {
    LOG_ERR_AS("KelPCMFormatInit", " Can't count pcm reBufferSize");
    return -EINVAL;
  }
  dst->reBuffer = static_cast<uint8_t *>(calloc(2, dst->reBufferSize));
  if (dst->reBuffer == nullptr) {
    LOG_ERR_AS("KelPCMFormatInit", " Can't count pcm reBufferSize");
    return -EINVAL;
  }
  dst->reFrames = dst->reBufferSize / dst->reFramePerBytes;
  dst->reTotalframeSize = 0;
  dst->redbVolume = src->redbVolume;
  return 0;
}

static void KelPCMSetDevOps(KelPCMFormat *dst, int deviceType) {
  if (deviceType == 1 || deviceType == 2) {
    dst->devOps = KelPCMDevOps{};
    return;
  }
  dst->devOps = KelPCMDeviceTableFor(deviceType).ops;
}

static int KelPCMFormatInit(KelPCMFormat *dst, const KelPCMFormat *src, int deviceType) {
  int ret = KelPCMFormatInitPlain(dst, src);
  if (ret != 0) return ret;
  if (KelPCMWantsConversion(src)) {
    ret = KelPCMFormatInitRe(dst, src);
    if (ret != 0) return ret;
  }
  dst->ringSize = kRingChunks * dst->bufferSize;
  dst->startThreshold = kPrefillChunks * dst->bufferSize;
  dst->ringBuffer = static_cast<uint8_t *>(calloc(1, dst->ringSize));
  // A stream without its ring could not run: creation fails as for any buffer.
  if (dst->ringBuffer == nullptr) {
    LOG_ERR(" Can't alloc buffer");
    return -ENOMEM;
  }
  dst->dataSize = 0;
  dst->readPos = 0;
  KelPCMSetDevOps(dst, deviceType);
  if (deviceType == 1 || deviceType == 2) {
    LOG_ERR("%s NOT SUPPORT INTO ALSA.", __func__);
    return -EINVAL;
  }
  return 0;
}

// Closes a block's device if it is still open and frees its buffers. The
// ring goes under its lock, so a put or get that entered the rings before
// the release finds no ring rather than a freed one; the lock itself stays
// with the record.
void KelPCMFormatRelease(KelPCMFormat *b) {
  if (b->hctx != nullptr) {
    if (b->devOps.close != nullptr) b->devOps.close(&b->hctx);
    b->hctx = nullptr;
  }
  free(b->buffer);
  free(b->reBuffer);
  b->buffer = nullptr;
  b->reBuffer = nullptr;
  if (b->ringBuffer != nullptr) {
    pthread_mutex_lock(&b->mutex);
    uint8_t *ring = b->ringBuffer;
    b->ringBuffer = nullptr;
    KelPCMStoreInt(&b->dataSize, 0);
    pthread_mutex_unlock(&b->mutex);
    free(ring);
  }
}

KelPCMRecord *KelPCMNewRecord() {
  void *memory = calloc(1, sizeof(KelPCMRecord));
  if (memory == nullptr) return nullptr;
  KelPCMRecord *r = static_cast<KelPCMRecord *>(memory);
  new (&r->clock.follower) KelPCMClockFollower();
  new (&r->clock.ppm) std::atomic<int32_t>(0);
  new (&r->clock.directions) std::atomic<int32_t>(0);
  new (&r->clock.capturePpm) std::atomic<int32_t>(0);
  new (&r->ringUsers) std::atomic<int32_t>(0);
  new (&r->releaseDone) std::atomic<bool>(false);
  pthread_mutex_init(&r->pcm.playback.mutex, nullptr);
  pthread_mutex_init(&r->pcm.capture.mutex, nullptr);
  r->ringOpen[0] = r->ringOpen[1] = true;
  INIT_LIST_HEAD(&r->pcm.list);
  return r;
}

void KelPCMDeleteRecord(KelPCMRecord *r) {
  pthread_mutex_destroy(&r->pcm.playback.mutex);
  pthread_mutex_destroy(&r->pcm.capture.mutex);
  free(r);
}

// Frees a stream's buffers; its record is then kept for the status query
// (or freed, for a stream that was never registered).
int KelPCMFree(KelPCM **pp) {
  if (pp == nullptr) return -EINVAL;
  KelPCM *s = *pp;
  if (s == nullptr) return 0;
  KelPCMPrint(s);
  KelPCMClockDetach(s);  // every release path lets its grid go
  KelPCMFormatRelease(&s->capture);
  KelPCMFormatRelease(&s->playback);
  KelFinishReleasePCM(KelRecordOf(s));
  *pp = nullptr;
  return 0;
}

static int KelPCMCreateBlock(KelPCM *s, KelPCMFormat *dst, const KelPCMFormat *src, int deviceType) {
  const int ret = KelPCMFormatInit(dst, src, deviceType);
  if (ret < 0) {
    KelPCMFree(&s);
    return ret;
  }
  if (src->save.fd > 0) dst->save.fd = src->save.fd;
  return 0;
}

int KelPCMCreate(KelPCM **out, const KelPCMConfig *cfg) {
  if (out == nullptr) return -EINVAL;
  *out = nullptr;
  if (cfg == nullptr) return -EINVAL;
  // A stream without a direction would have nothing to play and no worker
  // that could ever release it.
  if ((cfg->playMode & (KELPCM_PLAYBACK | KELPCM_CAPTURE)) == 0) return -EINVAL;
  KelPCMRecord *r = KelPCMNewRecord();
  if (r == nullptr) return -ENOMEM;
  r->device = &KelPCMDeviceTableFor(cfg->deviceType);
  KelPCM *s = &r->pcm;
  int ret = 0;
  if (cfg->playMode & KELPCM_CAPTURE) {
    ret = KelPCMCreateBlock(s, &s->capture, &cfg->capture, cfg->deviceType);
    if (ret < 0) return ret;
  }
  if (cfg->playMode & KELPCM_PLAYBACK) {
    ret = KelPCMCreateBlock(s, &s->playback, &cfg->playback, cfg->deviceType);
    if (ret < 0) return ret;
  }
  s->privatebuffer = cfg->privatebuffer;
  s->pcmOps = cfg->pcmOps;
  s->playMode = cfg->playMode;
  s->startLatencyMs = kDefaultStartLatencyMs;
  if (!KelRegisterMadePCM(r)) {
    KelPCMFree(&s);
    return -ENOMEM;
  }
  KelPCMPrint(s);
  *out = s;
  return 0;
}

// Keeps only one direction of a stream made from a whole description.
void KelPCMKeepDirection(KelPCM *s, int direction) {
  KelPCMFormat *other = direction == KELPCM_CAPTURE ? &s->playback : &s->capture;
  KelPCMFormatRelease(other);
  // The block's lock, its last field, stays: it belongs to the record.
  static_assert(offsetof(KelPCMFormat, mutex) + sizeof(pthread_mutex_t) == sizeof(KelPCMFormat), "lock last");
  memset(other, 0, offsetof(KelPCMFormat, mutex));
  s->playMode = direction;
}

