// The ALSA device backend: one device thread per open stream direction moves
// 10 ms chunks between its card and a byte ring that both sides only
// try-lock, so neither the real-time thread nor the engine's pump ever waits.
#include "alsa/kel_alsa_context.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kel_thread.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr int kCaptureMode = 2;  // the engine's KELPCM_CAPTURE
constexpr unsigned int kLatencyUs = 150000;
constexpr int kRingChunks = 32;
constexpr int kOpenRetries = 100;
constexpr useconds_t kOpenRetryUs = 100000;
constexpr useconds_t kCaptureSettleUs = 50000;
constexpr useconds_t kPassPauseUs = 1000;
constexpr useconds_t kClosePollUs = 10000;
constexpr int kWaitTimeoutMs = 200;
constexpr size_t kThreadNameSize = 15;
}  // namespace

static bool IsCapture(const KelALSAContext *ctx) { return ctx->stream == SND_PCM_STREAM_CAPTURE; }

static const char *DirectionLetter(const KelALSAContext *ctx) { return IsCapture(ctx) ? "c" : "p"; }

// A chunk must hold at least one frame, and the ring of 32 chunks must fit in
// an int, or the ring arithmetic divides by zero or overflows.
static bool OpenArgumentsUsable(const char *cardname, int channels, int rate) {
  if (cardname == nullptr || channels < 1 || rate / 100 < 1) return false;
  const long long ringBytes = 1LL * kRingChunks * (rate / 100) * channels *
                              (snd_pcm_format_physical_width(SND_PCM_FORMAT_S16_LE) / 8);
  return ringBytes <= INT_MAX;
}

static void FillContext(KelALSAContext *ctx, const char *cardname, int channels, int mode, int rate) {
  ctx->running.store(1);
  snprintf(ctx->cardname, sizeof(ctx->cardname), "%s", cardname);
  ctx->channels = channels;
  ctx->format = SND_PCM_FORMAT_S16_LE;
  ctx->stream = mode == kCaptureMode ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  ctx->rate = rate;
  ctx->access = SND_PCM_ACCESS_RW_INTERLEAVED;
  ctx->openMode = 0;
  ctx->latencyUs = kLatencyUs;
  ctx->periodFrames = rate / 100;
  ctx->periodBytes = channels * (snd_pcm_format_physical_width(ctx->format) * ctx->periodFrames / 8);
  ctx->ringSize = kRingChunks * ctx->periodBytes;
  ctx->dataSize = 0;
  ctx->readPos = 0;
  ctx->startThreshold = ctx->ringSize / 3;
  ctx->ringBuffer = static_cast<uint8_t *>(calloc(1, ctx->ringSize));  // null: runs without a ring
  pthread_mutex_init(&ctx->mutex, nullptr);
}

static void ReleaseContext(KelALSAContext *ctx) {
  free(ctx->ringBuffer);
  pthread_mutex_destroy(&ctx->mutex);
  pthread_attr_destroy(&ctx->attr);
  delete ctx;
}

static void NameDeviceThread(const KelALSAContext *ctx) {
  char name[kThreadNameSize];
  if (snprintf(name, sizeof(name), "ALSA%s_%s", DirectionLetter(ctx), ctx->cardname) >= 0) {
    pthread_setname_np(ctx->thread, name);
  }
}

// Bytes in `frames` frames of the card's format.
static int FramesToBytes(const KelALSAContext *ctx, int frames) {
  return frames * (ctx->periodBytes / ctx->periodFrames);
}

// Both sides move single chunks; a request longer than half the ring moves
// nothing (a read gives silence, a write is discarded).
static bool RequestFitsRing(const KelALSAContext *ctx, int bytes) { return bytes <= ctx->ringSize / 2; }

static void CopyFromRing(const KelALSAContext *ctx, uint8_t *dst, int bytes) {
  const int first = std::min(bytes, ctx->ringSize - ctx->readPos);
  memcpy(dst, ctx->ringBuffer + ctx->readPos, first);
  memcpy(dst + first, ctx->ringBuffer, bytes - first);
}

static void CopyIntoRing(KelALSAContext *ctx, const uint8_t *src, int bytes) {
  const int writePos = (ctx->readPos + ctx->dataSize) % ctx->ringSize;
  const int first = std::min(bytes, ctx->ringSize - writePos);
  memcpy(ctx->ringBuffer + writePos, src, first);
  memcpy(ctx->ringBuffer, src + first, bytes - first);
}

static void DropOldest(KelALSAContext *ctx, int bytes) {
  ctx->dataSize -= bytes;
  ctx->readPos = (ctx->readPos + bytes) % ctx->ringSize;
}

static void TraceChunk(snd_pcm_sframes_t result, const uint8_t *chunk, int frames) {
  LOG_TRACE("rval %d buffer[0] 0x%02x buffer[%d] 0x%02x", static_cast<int>(result), chunk[0], frames / 2,
            chunk[frames / 2]);
}

// Brings a card found in the XRUN state back to running, before a pass.
static int RecoverFromXrun(snd_pcm_t *handle) {
  if (snd_pcm_state(handle) != SND_PCM_STATE_XRUN) return 0;
  int err = snd_pcm_prepare(handle);
  if (err < 0) {
    LOG_ERR("strong error!(%s).", snd_strerror(err));
    return err;
  }
  if ((err = snd_pcm_start(handle)) < 0) {
    LOG_ERR("start error!(%s)", snd_strerror(err));
    return err;
  }
  return 0;
}

enum class Room { kFailed, kWaited, kReady };

// What every pass does before it moves a chunk: recovers an XRUN, then waits
// up to 200 ms when less than one chunk can move now. `failure` names the
// direction in the messages.
static Room AwaitRoom(snd_pcm_t *handle, int frames, const char *failure) {
  if (RecoverFromXrun(handle) < 0) return Room::kFailed;
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(handle);
  if (avail < 0) {
    LOG_ERR("%s %d", failure, static_cast<int>(avail));
    return Room::kFailed;
  }
  if (avail >= frames) return Room::kReady;
  const int err = snd_pcm_wait(handle, kWaitTimeoutMs);
  if (err < 0) {
    LOG_ERR("%s %d", failure, err);
    return Room::kFailed;
  }
  return Room::kWaited;
}

// One capture pass. Returns the frames read into `chunk`, 0 when the pass
// only waited or failed, so that the loop never stores a stale chunk twice.
static int KelPCMALSAThreadCap(snd_pcm_t *handle, uint8_t *chunk, int frames) {
  if (AwaitRoom(handle, frames, "read mic failed") != Room::kReady) return 0;  // reading is left to a later pass
  const snd_pcm_sframes_t got = snd_pcm_readi(handle, chunk, frames);
  TraceChunk(got, chunk, frames);
  return got > 0 ? static_cast<int>(got) : 0;  // an overrun is recovered by the next pass
}

// One playback pass of the chunk the loop took from the ring (or silence);
// after a wait it writes all the same, blocking until the card takes it.
static int KelPCMALSAThreadPly(snd_pcm_t *handle, const uint8_t *chunk, int frames) {
  if (AwaitRoom(handle, frames, "write sound card failed") == Room::kFailed) return 0;
  if (frames == 0) return 0;
  const snd_pcm_sframes_t put = snd_pcm_writei(handle, chunk, frames);
  TraceChunk(put, chunk, frames);
  if (put < 0) {
    LOG_ERR("snd_pcm_writei failed: %s", snd_strerror(static_cast<int>(put)));
    snd_pcm_recover(handle, static_cast<int>(put), 0);  // the chunk is not written again
  }
  return 0;
}

// Up to 101 attempts 100 ms apart; gives up early once Close has begun.
static snd_pcm_t *OpenCard(KelALSAContext *ctx) {
  for (int retries = kOpenRetries;; --retries) {
    snd_pcm_t *handle = nullptr;
    const int err = snd_pcm_open(&handle, ctx->cardname, ctx->stream, ctx->openMode);
    if (err >= 0) return handle;
    LOG_ERR("Playback open error: %s retry %d", snd_strerror(err), retries);
    if (retries == 0 || !ctx->running.load()) return nullptr;
    usleep(kOpenRetryUs);
  }
}

static int ConfigureCard(const KelALSAContext *ctx, snd_pcm_t *handle) {
  int err = snd_pcm_set_params(handle, ctx->format, ctx->access, ctx->channels, ctx->rate, 0, ctx->latencyUs);
  if (err < 0) {
    LOG_ERR("Playback open error: %s", snd_strerror(err));
    LOG_ERR("name %s format %d channels %d rate %d ", ctx->cardname, static_cast<int>(ctx->format), ctx->channels,
            ctx->rate);
    return err;
  }
  if ((err = snd_pcm_prepare(handle)) < 0) {
    LOG_ERR("Playback prepare error: %s", snd_strerror(err));
    return err;
  }
  if (IsCapture(ctx)) {
    if ((err = snd_pcm_start(handle)) < 0) {
      LOG_ERR("Playback prepare error: %s", snd_strerror(err));
      return err;
    }
    usleep(kCaptureSettleUs);
  }
  return 0;
}

static void RunPasses(KelALSAContext *ctx, snd_pcm_t *handle, uint8_t *chunk) {
  while (ctx->running.load()) {
    if (IsCapture(ctx)) {
      const int frames = KelPCMALSAThreadCap(handle, chunk, ctx->periodFrames);
      if (frames > 0) KelPCMALSAWrite(ctx, chunk, FramesToBytes(ctx, frames), 0);
    } else {
      KelPCMALSARead(ctx, chunk, ctx->periodBytes, 0);  // silence when the ring has none
      KelPCMALSAThreadPly(handle, chunk, ctx->periodFrames);
    }
    usleep(kPassPauseUs);
  }
}

static void ShutDownCard(const KelALSAContext *ctx, snd_pcm_t *handle) {
  if (IsCapture(ctx)) {
    snd_pcm_drop(handle);  // pending capture is of no use to anyone
  } else {
    snd_pcm_drain(handle);  // queued playback plays out
  }
  LOG_ERR("close 1");
  snd_pcm_close(handle);
}

static void *KelPCMALSAThread(void *arg) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(arg);
  if (ctx == nullptr) return nullptr;
  LOG_ERR("hctx %p cardname %s channels %d ", arg, ctx->cardname, ctx->channels);
  uint8_t *chunk = nullptr;
  snd_pcm_t *handle = OpenCard(ctx);
  if (handle != nullptr) {
    if (ConfigureCard(ctx, handle) == 0) {
      chunk = static_cast<uint8_t *>(calloc(1, ctx->periodBytes));
      if (chunk == nullptr) LOG_ERR("Buffer Allocate Failed.");
    }
    if (chunk != nullptr) RunPasses(ctx, handle, chunk);
    ShutDownCard(ctx, handle);
  }
  LOG_ERR("close 2");
  free(chunk);
  ctx->exited.store(1);
  return nullptr;
}

int KelPCMALSAOpen(void **hctx, const char *cardname, int channels, int mode, int rate) {
  if (hctx == nullptr || !OpenArgumentsUsable(cardname, channels, rate)) {
    LOG_ERR("KelPCMALSAOpen failed.");
    return -EINVAL;
  }
  KelALSAContext *ctx = new (std::nothrow) KelALSAContext();
  if (ctx == nullptr) {
    LOG_ERR("Can't alloc hctx.");
    return -ENOMEM;
  }
  FillContext(ctx, cardname, channels, mode, rate);
  KelThreadSetPriority(&ctx->attr);  // a set-up it refuses shows in the creation's result
  const int err = pthread_create(&ctx->thread, &ctx->attr, KelPCMALSAThread, ctx);
  LOG_ERR("hctx %p ", static_cast<void *>(ctx));
  if (err != 0) {
    ReleaseContext(ctx);
    return -err;  // the thread library's error, negated like every other failure
  }
  NameDeviceThread(ctx);
  *hctx = ctx;
  return 0;
}

int KelPCMALSAClose(void **hctx) {
  if (hctx == nullptr || *hctx == nullptr) return 0;
  KelALSAContext *ctx = static_cast<KelALSAContext *>(*hctx);
  *hctx = nullptr;
  LOG_ERR("1 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  while (!ctx->exited.load()) {
    ctx->running.store(0);
    usleep(kClosePollUs);
  }
  LOG_ERR("2 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  pthread_join(ctx->thread, nullptr);
  pthread_mutex_lock(&ctx->mutex);
  free(ctx->ringBuffer);
  ctx->ringBuffer = nullptr;
  pthread_mutex_unlock(&ctx->mutex);
  LOG_ERR("3 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  ReleaseContext(ctx);
  return 0;
}

int KelPCMALSARead(void *hctx, void *buffer, int bytes, int /*framePerBytes*/) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(hctx);
  if (ctx == nullptr || buffer == nullptr || bytes <= 0) return 0;
  memset(buffer, 0, bytes);
  if (!RequestFitsRing(ctx, bytes)) return 0;
  if (pthread_mutex_trylock(&ctx->mutex) != 0) return 0;  // the other side is in: silence
  if (ctx->ringBuffer != nullptr && ctx->dataSize >= bytes && ctx->dataSize > ctx->startThreshold) {
    ctx->startThreshold = 0;  // the start-up cushion is passed once, for good
    CopyFromRing(ctx, static_cast<uint8_t *>(buffer), bytes);
    DropOldest(ctx, bytes);
  }
  pthread_mutex_unlock(&ctx->mutex);
  return 0;
}

int KelPCMALSAWrite(void *hctx, const void *buffer, int bytes, int /*framePerBytes*/) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(hctx);
  if (ctx == nullptr || buffer == nullptr || bytes <= 0 || !RequestFitsRing(ctx, bytes)) return 0;
  if (pthread_mutex_trylock(&ctx->mutex) != 0) return 0;  // the other side is in: discarded
  if (ctx->ringBuffer != nullptr) {
    if (ctx->dataSize + bytes > ctx->ringSize) DropOldest(ctx, bytes);  // a full ring keeps the newest
    CopyIntoRing(ctx, static_cast<const uint8_t *>(buffer), bytes);
    ctx->dataSize += bytes;
  }
  pthread_mutex_unlock(&ctx->mutex);
  return 0;
}

int KelPCMALSAConnected(void * /*hctx*/, int /*arg*/) { return 0; }

int KelPCMALSAFlush(void * /*hctx*/) { return 0; }
