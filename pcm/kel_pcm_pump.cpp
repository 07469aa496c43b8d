// The worker callbacks: play opens a stream, pause closes and frees it, and
// each continue runs one pump step (capture, loop copy, playback) and waits
// for the next tick of the stream's 10 ms grid.
#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "kel_convert.h"
#include "kel_pcm.h"
#include "kel_thread.h"
#include "kel_time.h"
#include "pcm/kel_pcm_catchup.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_record.h"
#include "pcm/kel_pcm_registry.h"
#include "pcm/kel_pcm_release.h"
#include "pcm/kel_pcm_ring.h"
#include "thread/kel_thread_internal.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

static void KelPCMDump(int fd, const uint8_t *buf, int32_t len) {
  if (fd <= 2) return;
  if (write(fd, buf, static_cast<size_t>(len)) < 0) {
    // A dump is best effort; the stream goes on without it.
  }
}

// What a callback did not supply of its chunk is silence, never the rest of
// the chunk before it; a negative result supplied nothing.
static void KelPCMPadChunk(uint8_t *buf, int32_t len, int supplied) {
  if (supplied >= len) return;
  const int32_t kept = supplied > 0 ? supplied : 0;
  memset(buf + kept, 0, static_cast<size_t>(len - kept));
}

// `looped`: the loop copy has already filled the buffer this step.
static int KelPCMInputData(KelPCM *s, KelPCM *handle, uint8_t *buf, int32_t len, bool looped) {
  if (s == nullptr) return 0;
  int ret;
  if (s->pcmOps != nullptr && s->pcmOps->inputData != nullptr) {
    ret = s->pcmOps->inputData(handle, buf, len);
    KelPCMPadChunk(buf, len, KelPCMLoadMute(s) != 0 ? 0 : ret);
  } else if (looped) {
    ret = len;  // the looped chunk is what plays, not the idle playback ring
  } else {
    ret = KelPCMRingTake(s, KELPCM_PLAYBACK, buf, len);
  }
  if (s->playMode & KELPCM_LOOP) ret = len;
  // A stream that also captures has counted this step in its delivery.
  if (!(s->playMode & KELPCM_CAPTURE)) s->times++;
  KelPCMAddFrames(&s->playback);
  return ret;
}

static int KelPCMOutputData(KelPCM *s, KelPCM *handle, uint8_t *buf, int32_t len) {
  if (s == nullptr) return 0;
  s->times++;
  int ret;
  if (s->pcmOps != nullptr && s->pcmOps->outputData != nullptr) {
    ret = s->pcmOps->outputData(handle, buf, len);
    if (ret > 0 && KelPCMLoadMute(s) != 0) memset(buf, 0, static_cast<size_t>(ret < len ? ret : len));
  } else {
    ret = KelPCMRingGive(s, KELPCM_CAPTURE, buf, len);
  }
  if (s->playMode & KELPCM_LOOP) ret = len;
  KelPCMAddFrames(&s->capture);
  return ret;
}

// The status query tells the application its data has ended.
static void KelPCMDataEnded(KelPCM *s) { __atomic_store_n(&KelRecordOf(s)->dataEnded, true, __ATOMIC_RELAXED); }

static int KelPCMPumpCapture(KelPCM *s) {
  KelPCMFormat *b = &s->capture;
  if (b->devOps.read != nullptr && KelPCMReadCaptureChunk(s) == -EAGAIN) {
    // The device ring rebuilds its cushion after an XRUN: this step delivers
    // nothing rather than silence, and still counts on the 10 ms grid. A
    // loop copy plays the read's silence for it, never a converted chunk
    // from before.
    if (b->reBuffer != nullptr) memset(b->reBuffer, 0, static_cast<size_t>(b->reBufferSize));
    s->times++;
    return 0;
  }
  uint8_t *chunk = b->buffer;
  int32_t size = b->bufferSize;
  if (b->reSampleRate != 0) {
    const int ret = KelPCMConverterProcess_F(b);
    if (ret != 0) LOG_ERR_AS("KelPCMContinue", "KelResamplerProcess capture: %s", snd_strerror(ret));
    chunk = b->reBuffer;
    size = b->reBufferSize;
  }
  const int delivered = KelPCMOutputData(s, s, chunk, size);
  KelPCMDump(b->save.fd, chunk, size);
  if (delivered == 0) {
    KelPCMDataEnded(s);
    LOG_ERR_AS("KelPCMContinue", "pcm->inputData Full");
    return -ENODATA;
  }
  return 0;
}

static bool KelPCMSameShape(int32_t channels, int32_t rate, int32_t bytes, const KelPCMFormat *to) {
  return channels == to->channels && rate == to->sampleRate && bytes == to->bufferSize;
}

// Offers the captured application-side chunk to the playback side; true
// when it was copied.
static bool KelPCMLoopCopy(KelPCM *s) {
  const KelPCMFormat *cap = &s->capture;
  KelPCMFormat *ply = &s->playback;
  const uint8_t *from = nullptr;
  if (cap->scd != nullptr) {
    if (KelPCMSameShape(cap->reChannels, cap->reSampleRate, cap->reBufferSize, ply)) from = cap->reBuffer;
  } else if (KelPCMSameShape(cap->channels, cap->sampleRate, cap->bufferSize, ply)) {
    from = cap->buffer;
  }
  if (from == nullptr || ply->buffer == nullptr) return false;
  memcpy(ply->buffer, from, static_cast<size_t>(ply->bufferSize));
  return true;
}

// The resampler's filter delay is at most 16 ms: two chunks of silence
// push it out when the data ends; the frame totals do not count them.
constexpr int kConverterFlushChunks = 2;

static void KelPCMWriteChunk(KelPCMFormat *b, uint8_t *chunk, int32_t size, int32_t frameBytes) {
  if (b->devOps.write != nullptr) b->devOps.write(b->hctx, chunk, size, frameBytes);
  KelPCMDump(b->save.fd, chunk, size);
}

static void KelPCMFlushPlaybackConverter(KelPCM *s) {
  KelPCMFormat *b = &s->playback;
  if (!(s->playMode & KELPCM_PLAYBACK) || b->reSampleRate == 0 || b->scd == nullptr || b->buffer == nullptr) return;
  for (int i = 0; i < kConverterFlushChunks; ++i) {
    memset(b->buffer, 0, static_cast<size_t>(b->bufferSize));
    if (KelPCMConverterProcess_F(b) != 0) return;
    KelPCMWriteChunk(b, b->reBuffer, b->reBufferSize, b->reFramePerBytes);
  }
}

// A ring-fed sound's last partial chunk, which no step takes (a step needs
// a whole chunk), is played at its pause, padded with silence.
static void KelPCMPlayRingTail(KelPCM *s) {
  KelPCMFormat *b = &s->playback;
  const bool ringFed = s->pcmOps == nullptr || s->pcmOps->inputData == nullptr;
  if (!(s->playMode & KELPCM_PLAYBACK) || !ringFed || b->buffer == nullptr) return;
  if (KelPCMRingTakeTail(s, b->buffer, b->bufferSize) == 0) return;
  KelPCMAddFrames(b);
  if (b->reSampleRate == 0) {
    KelPCMWriteChunk(b, b->buffer, b->bufferSize, b->framePerBytes);
  } else if (KelPCMConverterProcess_F(b) == 0) {
    KelPCMWriteChunk(b, b->reBuffer, b->reBufferSize, b->reFramePerBytes);
  }
}

void KelPCMPlayOutTail(KelPCM *s) {
  KelPCMPlayRingTail(s);
  KelPCMFlushPlaybackConverter(s);
}

static int KelPCMPumpPlayback(KelPCM *s, bool looped) {
  KelPCMFormat *b = &s->playback;
  LOG_DEBUG("write start id %lu %s %d %d", (unsigned long)pthread_self(), b->cardname, b->bufferSize,
            b->bufferSize / b->framePerBytes);
  const int fetched = KelPCMInputData(s, s, b->buffer, b->bufferSize, looped);
  LOG_DEBUG("write end id %lu %s %d %d", (unsigned long)pthread_self(), b->cardname, b->bufferSize,
            b->bufferSize / b->framePerBytes);
  if (fetched == 0) {
    KelPCMDataEnded(s);
    LOG_ERR_AS("KelPCMContinue", "pcm->outputData Full");
    KelPCMFlushPlaybackConverter(s);
    return -ENODATA;
  }
  uint8_t *chunk = b->buffer;
  int32_t size = b->bufferSize;
  int32_t frameBytes = b->framePerBytes;
  if (b->reSampleRate != 0) {
    const int ret = KelPCMConverterProcess_F(b);
    if (ret != 0) LOG_ERR_AS("KelPCMContinue", "KelResamplerProcess playback: %s", snd_strerror(ret));
    chunk = b->reBuffer;
    size = b->reBufferSize;
    frameBytes = b->reFramePerBytes;
  }
  KelPCMWriteChunk(b, chunk, size, frameBytes);
  return 0;
}

// One chunk per direction: capture first, then the loop copy, then playback.
static int KelPCMStep(KelPCM *s) {
  int ret = 0;
  bool looped = false;
  if (s->playMode & KELPCM_CAPTURE) ret = KelPCMPumpCapture(s);
  if (ret == 0 && (s->playMode & KELPCM_LOOP)) looped = KelPCMLoopCopy(s);
  if (ret == 0 && (s->playMode & KELPCM_PLAYBACK)) ret = KelPCMPumpPlayback(s, looped);
  return ret;
}

static int KelPCMCountDelay(KelPCM *s) {
  if (s == nullptr) return -EINVAL;
  LOG_DEBUG("%s %p", __func__, (void *)s);
  const uint64_t ahead = static_cast<uint64_t>(KelPCMCatchUpAheadUs(s));
  const uint64_t anchor = KelPCMClockAnchor(s);
  const int32_t d = KelCountWaitTimeUs(anchor > ahead ? anchor - ahead : 1, kChunkPeriodUs, s->times);
  LOG_DEBUG("KelCountWaitTimeUs baseTimeUs %llu times %llu  nowTicks %llu delayTimeUs %ld",
            (unsigned long long)s->baseTimeUs, (unsigned long long)s->times, (unsigned long long)KelUpTicksUs(),
            (long)d);
  if (d > 0) {
    // Until the next tick, with the worker's thread lock free for others.
    KelThreadSleepInCallback(static_cast<uint64_t>(d));
    return 0;
  }
  if (d == 0) return 0;
  return static_cast<int>(-static_cast<int64_t>(d) / static_cast<int64_t>(kChunkPeriodUs));
}

// What the worker thread knows of its own stream: a worker pumps one
// stream at a time, and every callback of a queued message runs on it.
struct KelPCMWorkerContext {
  KelPCM *current;     // the stream it opened, until its release
  bool chainLive;      // its continue chain goes on: a continue is queued
  bool strayPause;     // a pause for another stream came while the chain went on
  char name[kWorkerNameSize];  // the worker's name, once it played a stream
};

static thread_local KelPCMWorkerContext worker{};

bool KelPCMIsOwnWorker(const char *name) {
  return name != nullptr && worker.name[0] != '\0' && strncmp(worker.name, name, kWorkerNameSize) == 0;
}

static void KelPCMForgetCurrent(KelPCM *s) {
  if (worker.current != s) return;
  worker.current = nullptr;
  worker.chainLive = false;
  worker.strayPause = false;
}

static void KelPCMCarryOut(KelPCM *s, KelStreamAction action, const char name[kWorkerNameSize]) {
  if (action == KelStreamAction::kCloseAndFree || action == KelStreamAction::kFreeUnplayed) KelPCMForgetCurrent(s);
  KelCarryOutPCMAction(s, action, name);
}

// The worker stops: the streams it runs are paused (devices closed, object
// freed) and the ones it refused are released, so that no card stays held
// by a stream nobody can reach.
static int32_t KelPCMStop(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  KelStreamAction action = KelStreamAction::kNone;
  const char none[kWorkerNameSize] = {};
  while (KelPCM *s = KelTakePCMForStop(nullptr, 0, &action)) {
    LOG_ERR("%s %p", __func__, (void *)s);
    KelPCMCarryOut(s, action, none);
  }
  worker.current = nullptr;
  worker.chainLive = false;
  return 0;
}

static int32_t KelPCMNew(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  return 0;
}

static void KelPCMTakeWorkerName(const KelPCM *s) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  if (KelPCMGetStatus(s, &st) == 0 && st.worker[0] != '\0') memcpy(worker.name, st.worker, kWorkerNameSize);
}

static int32_t KelPCMOpenCurrent(KelPCM *s) {
  worker.current = s;
  KelRecordOf(s)->workerRealtime = sched_getscheduler(0) == SCHED_FIFO;
  worker.strayPause = false;
  KelPCMTakeWorkerName(s);
  s->times = 0;
  const int32_t ret = KelPCMdoOpen(s);
  if (ret == 0) KelPCMClockAttach(s);
  worker.chainLive = ret == 0;
  return ret;
}

static int32_t KelPCMPlay(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  KelPCM *s = static_cast<KelPCM *>(arg);
  if (s == nullptr) return -EINVAL;
  const KelStreamAction action = KelPlayPCM(s);
  int32_t ret = -EINVAL;
  if (action == KelStreamAction::kOpen) {
    ret = KelPCMOpenCurrent(s);
  } else if (action == KelStreamAction::kResume) {
    // Its chain was broken by a pause for another stream: it goes on where
    // it was, on its grid.
    worker.chainLive = true;
    ret = 0;
  } else {
    // Refused (its card is in use: it waits for its pause, which the status
    // query tells the application to send), or released: its pause came first.
    KelPCMCarryOut(s, action, worker.name);
  }
  if (ret < 0) LOG_ERR("%s PCM %p open failed!", __func__, arg);
  return ret;
}

// A pause reaches only its own stream. One for another stream (or for
// none) still puts the worker in the pause state, so the continue of its
// own chain, already queued, arrives there as a pause: that one starts the
// chain again instead of closing the stream. A pause for a stream of
// another worker goes on to that worker.
static int32_t KelPCMPause(void *arg) {
  KelPCM *s = static_cast<KelPCM *>(arg);
  const bool stray = s == nullptr || s != worker.current;
  const KelStreamEvent ownEvent = worker.strayPause ? KelStreamEvent::kContinueInPause : KelStreamEvent::kPauseDone;
  if (stray && worker.current != nullptr && worker.chainLive) worker.strayPause = true;
  if (s == nullptr) return -EINVAL;
  LOG_ERR("%s %p", __func__, arg);
  bool own = false;
  char target[kWorkerNameSize];
  memcpy(target, worker.name, kWorkerNameSize);
  const KelStreamAction action = KelPausePCMFromWorker(s, ownEvent, &own, target);
  if (own) worker.strayPause = false;
  if (action == KelStreamAction::kResume) {
    if (KelPCMPostRequest(worker.name, s, KEL_THREAD_PLAY) != 0) KelPCMForgetCurrent(s);
    return 0;
  }
  if (own && action == KelStreamAction::kNone) worker.chainLive = false;
  KelPCMCarryOut(s, action, target);
  return 0;
}

static int32_t KelPCMContinue(void *arg) {
  LOG_DEBUG("%s %p", __func__, arg);
  KelPCM *s = static_cast<KelPCM *>(arg);
  if (s == nullptr) return -EINVAL;
  // Only the worker itself releases the stream it opened, so its own
  // stream needs no lookup.
  if (s != worker.current && !KelFindOwnPCMInList(s)) {
    LOG_ERR("pcm %p has been removed.", arg);
    return -ENODATA;
  }
  if (s->baseTimeUs == 0) {
    s->baseTimeUs = KelUpTicksUs();
    LOG_ERR("%s", __func__);
  }
  const int ret = KelPCMStep(s);
  if (s == worker.current) worker.chainLive = ret == 0;
  if (ret != 0) {
    LOG_ERR("failed: %s", snd_strerror(ret));
    return ret;
  }
  const int late = KelPCMCountDelay(s);
  if (late != 0) {
    LOG_ERR("KelPCMCountDelay count(%d).", late);
    s->baseTimeUs = 0;
    s->times = 0;
  }
  LOG_DEBUG("end");
  return 0;
}

const KelThreadOps pcm_thread_ops = {KelPCMStop, KelPCMNew, KelPCMPause, KelPCMPlay, KelPCMContinue};

