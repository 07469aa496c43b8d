// Opening, configuring and shutting down a device thread's card. No call
// here blocks without a bound: the card is opened non-blocking (a busy
// device does not hold the thread), and the closing drain is watched and
// given up on when the card stops taking its queue.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "alsa/kel_alsa_card.h"
#include "alsa/kel_alsa_errors.h"
#include "alsa/kel_alsa_probe.h"
#include "kel_time.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr int kOpenRetries = 100;
constexpr useconds_t kOpenRetryUs = 100000;
constexpr useconds_t kCaptureSettleUs = 50000;
// The closing drain waits on the card in slices this long, and gives up
// once the queue has not shrunk for kDrainStuckUs.
constexpr int kDrainSliceMs = 20;
constexpr uint64_t kDrainStuckUs = 100000;

// Frames still queued on a draining card, or -1 once it has stopped.
snd_pcm_sframes_t QueuedWhileDraining(snd_pcm_t *handle) {
  snd_pcm_avail_update(handle);  // moves the card's pointer on, ending a drain that is done
  if (snd_pcm_state(handle) != SND_PCM_STATE_DRAINING) return -1;
  snd_pcm_sframes_t delay = 0;
  return snd_pcm_delay(handle, &delay) < 0 ? -1 : delay;
}

// Plays out the queue, for as long as the card keeps taking it.
void DrainWhileMoving(snd_pcm_t *handle) {
  if (snd_pcm_drain(handle) != -EAGAIN) return;
  snd_pcm_sframes_t least = QueuedWhileDraining(handle);
  uint64_t shrankUs = KelUpTicksUs();
  while (least >= 0 && KelUpTicksUs() - shrankUs <= kDrainStuckUs) {
    snd_pcm_wait(handle, kDrainSliceMs);
    const snd_pcm_sframes_t queued = QueuedWhileDraining(handle);
    if (queued < 0) return;
    if (queued < least) {
      least = queued;
      shrankUs = KelUpTicksUs();
    }
  }
}
bool CanResume(snd_pcm_t *handle) {
  snd_pcm_hw_params_t *params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  return snd_pcm_hw_params_current(handle, params) < 0 || snd_pcm_hw_params_can_resume(params) != 0;
}
}  // namespace

snd_pcm_t *OpenCardOnce(const KelALSAContext *ctx, int *err) {
  snd_pcm_t *handle = nullptr;
  *err = snd_pcm_open(&handle, ctx->cardname, ctx->stream, ctx->openMode);
  return *err >= 0 ? handle : nullptr;
}

snd_pcm_t *OpenCard(KelALSAContext *ctx, const char *operation) {
  KelAlsaErrorSeries alsaErrors(operation);
  for (int retries = kOpenRetries;; --retries) {
    int err = 0;
    snd_pcm_t *handle = OpenCardOnce(ctx, &err);
    if (handle != nullptr) {
      ctx->deviceError.store(0);
      return handle;
    }
    // Told at once: the status shows the error while the card may still appear.
    ctx->deviceError.store(err);
    ctx->openTries.fetch_add(1);
    LOG_ERR_AS(operation, "Playback open error: %s retry %d", snd_strerror(err), retries);
    if (!ctx->running.load()) return nullptr;
    if (retries == 0) {
      ctx->deviceState.store(kKelALSAFailed);
      return nullptr;
    }
    usleep(kOpenRetryUs);
  }
}

// snd_pcm_set_params gives a card periods of a quarter of its buffer: below
// 40 ms, shorter than a chunk. Such a card's waits end only once a whole
// chunk can move, so that a pass waits on the card instead of finding
// again and again a little less room than a chunk needs.
static int WakeForWholeChunks(const KelALSAContext *ctx, snd_pcm_t *handle) {
  if (ctx->latencyUs >= kKelALSADefaultLatencyUs) return 0;
  snd_pcm_sw_params_t *sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  int err = snd_pcm_sw_params_current(handle, sw);
  if (err == 0) err = snd_pcm_sw_params_set_avail_min(handle, sw, static_cast<snd_pcm_uframes_t>(ctx->periodFrames));
  if (err == 0) err = snd_pcm_sw_params(handle, sw);
  return err;
}

int ConfigureCard(DeviceCard *card, const char *operation) {
  const KelALSAContext *ctx = card->ctx;
  snd_pcm_t *handle = card->handle;
  int err = snd_pcm_set_params(handle, ctx->format, ctx->access, ctx->channels, ctx->rate, 0, ctx->latencyUs);
  if (err < 0) {
    LOG_ERR_AS(operation, "Playback open error: %s", snd_strerror(err));
    LOG_ERR_AS(operation, "name %s format %d channels %d rate %d ", ctx->cardname, static_cast<int>(ctx->format),
               ctx->channels, ctx->rate);
    return err;
  }
  if ((err = WakeForWholeChunks(ctx, handle)) < 0) {
    LOG_ERR_AS(operation, "Playback open error: %s", snd_strerror(err));
    return err;
  }
  if ((err = snd_pcm_prepare(handle)) < 0) {
    LOG_ERR_AS(operation, "Playback prepare error: %s", snd_strerror(err));
    return err;
  }
  card->canResume = CanResume(handle);
  snd_pcm_uframes_t bufferSize = 0;
  snd_pcm_uframes_t periodSize = 0;
  if (snd_pcm_get_params(handle, &bufferSize, &periodSize) == 0 && periodSize > 0) {
    card->periodUs = static_cast<uint64_t>(periodSize) * 1000000 / static_cast<uint64_t>(ctx->rate);
  }
  if (!IsCapture(ctx)) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(handle);  // all of it, before the first write
    card->bufferFrames = avail > 0 ? static_cast<int>(avail) : static_cast<int>(1LL * ctx->rate * ctx->latencyUs / 1000000);
    return 0;
  }
  if ((err = snd_pcm_start(handle)) < 0) {
    LOG_ERR_AS(operation, "Playback prepare error: %s", snd_strerror(err));
    return err;
  }
  // A card buffer shorter than the default settles in proportion, or it
  // would overrun before its first read.
  usleep(static_cast<useconds_t>(1ULL * kCaptureSettleUs * std::min(ctx->latencyUs, kKelALSADefaultLatencyUs) / kKelALSADefaultLatencyUs));
  return 0;
}

// A faulted card has nothing worth draining: it is dropped.
void ShutDownCard(DeviceCard *card, const char *operation) {
  if (card->handle == nullptr) return;
  if (!IsCapture(card->ctx) && card->fault == CardFault::kNone) {
    DrainWhileMoving(card->handle);  // queued playback plays out, started or not
  }
  snd_pcm_drop(card->handle);  // pending capture is of no use to anyone
  LOG_ERR_AS(operation, "close 1");
  snd_pcm_close(card->handle);
  card->handle = nullptr;
}

void MarkStopped(DeviceCard *card) {
  if (card->stoppedSinceUs == 0) card->stoppedSinceUs = std::max<uint64_t>(KelUpTicksUs(), 1);
}

void MarkRunning(DeviceCard *card) {
  if (card->stoppedSinceUs == 0) return;
  const uint64_t stopped = KelUpTicksUs() - card->stoppedSinceUs;
  card->stoppedSinceUs = 0;
  card->ctx->stoppedUs.fetch_add(static_cast<int64_t>(stopped), std::memory_order_relaxed);
}
