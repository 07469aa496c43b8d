// The ALSA device backend: one device thread per open stream direction moves
// 10 ms chunks between its card and the context's ring (kel_alsa_ring.h),
// which neither the real-time thread nor the engine's pump ever waits on.
#include "alsa/kel_alsa_context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alsa/kel_alsa_errors.h"
#include "alsa/kel_alsa_latency.h"
#include "alsa/kel_alsa_probe.h"
#include "alsa/kel_alsa_ring.h"
#include "kel_thread.h"
#include "kel_time.h"
#include "thread/kel_thread_internal.h"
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
// A card that keeps failing is tried again after 1 ms, then twice as long
// after each further failure in a row, at most this long.
constexpr int kBackoffMaxMs = 100;
constexpr int kWaitTimeoutMs = 200;
constexpr size_t kThreadNameSize = 15;
// A recovered card that waits for its start threshold while the pump has
// sent nothing for this long is started with what it has: the stream's
// data has ended, and the last of it should not wait for Close.
constexpr uint64_t kRefillIdleUs = 60000;
// Close plays out the ring; a card that takes nothing in this many passes
// in a row is given up on.
constexpr int kTailIdlePasses = 3;

// What the device thread keeps about its card from pass to pass.
struct DeviceCard {
  KelALSAContext *ctx = nullptr;
  snd_pcm_t *handle = nullptr;
  uint8_t *chunk = nullptr;  // the working buffer, one chunk
  int frameBytes = 0;
  uint64_t stoppedSinceUs = 0;  // when an XRUN stopped the card, 0 while it runs
  // Playback only.
  int heldFrames = 0;        // frames of `chunk` the card has not taken yet
  int heldOffset = 0;        // frames of it the card has taken
  bool heldIsAudio = false;  // false: silence given for want of audio
  int bufferFrames = 0;      // the card's buffer, as its first prepare left it
  int queuedFrames = 0;      // audio from the ring's newest byte to the speaker, as last seen while running
  bool refilling = false;    // recovered from an XRUN, waiting for the start threshold
  int keepBytes = 0;         // what the ring keeps back from a refilling card
  int framesSincePrepare = 0;
  uint64_t pumpWritten = 0;  // the ring's write count as a refilling card last saw it change
  uint64_t pumpSeenUs = 0;   // and when
  // Capture only.
  bool rearmAfterWrite = false;  // recovered from an XRUN, its first chunk not yet stored
  int failedPasses = 0;  // passes in a row that failed
};

enum class PlaySource { kStreaming, kClosing };

// What one pass did, which decides how the thread waits before the next.
enum class Pass {
  kMoved,   // moved a chunk, or started the card: the next pass waits on the card
  kWaited,  // waited on the card already
  kIdle,    // a refilling card found nothing to take: wait for the pump's next put
  kFailed,  // a card call failed: back off
};

// What a playback pass found to write.
enum class Take { kHeld, kNone, kStartedCard, kFailed };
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

// The start-up cushion: a third of the ring at the default latency. A
// context opened for less keeps as many whole chunks in proportion, at
// least one, so that a pump step a little late still finds audio; a
// capture ring at least two, which carry the pump through a capture XRUN's
// recovery until the card delivers again.
static int StartCushion(const KelALSAContext *ctx) {
  if (ctx->latencyUs >= kLatencyUs) return ctx->ringSize / 3;
  const long long fewest = IsCapture(ctx) ? 2 : 1;
  const long long chunks = 1LL * kRingChunks * ctx->latencyUs / (3LL * kLatencyUs);
  return static_cast<int>(std::max(chunks, fewest)) * ctx->periodBytes;
}

// A started capture card settles before its first read; a card buffer
// shorter than the default settles in proportion, or it would overrun.
static useconds_t CaptureSettleUs(const KelALSAContext *ctx) {
  if (ctx->latencyUs >= kLatencyUs) return kCaptureSettleUs;
  return static_cast<useconds_t>(1ULL * kCaptureSettleUs * ctx->latencyUs / kLatencyUs);
}

static void FillContext(KelALSAContext *ctx, const char *cardname, int channels, int mode, int rate,
                        unsigned int latencyUs) {
  ctx->running.store(1);
  snprintf(ctx->cardname, sizeof(ctx->cardname), "%s", cardname);
  ctx->channels = channels;
  ctx->format = SND_PCM_FORMAT_S16_LE;
  ctx->stream = mode == kCaptureMode ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  ctx->rate = rate;
  ctx->access = SND_PCM_ACCESS_RW_INTERLEAVED;
  ctx->openMode = 0;
  ctx->latencyUs = latencyUs;
  ctx->periodFrames = rate / 100;
  ctx->periodBytes = channels * (snd_pcm_format_physical_width(ctx->format) * ctx->periodFrames / 8);
  ctx->ringSize = kRingChunks * ctx->periodBytes;
  ctx->ringWritten.store(0);
  ctx->ringTaken.store(0);
  ctx->ringDropped.store(0);
  ctx->ringClaim.store(kKelALSANoClaim);
  ctx->startThreshold.store(StartCushion(ctx));
  ctx->cushionRearms.store(0);
  ctx->rearmsSeen = 0;
  ctx->ringBuffer = static_cast<uint8_t *>(calloc(1, ctx->ringSize));  // null: runs without a ring
  ctx->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ctx->readerWaits.store(0);
  ctx->deviceState.store(kKelALSAOpening);
}

static void ReleaseContext(KelALSAContext *ctx) {
  if (ctx->wakeFd >= 0) close(ctx->wakeFd);
  free(ctx->ringBuffer);
  pthread_attr_destroy(&ctx->attr);
  delete ctx;
}

static void NameDeviceThread(const KelALSAContext *ctx) {
  char name[kThreadNameSize];
  if (snprintf(name, sizeof(name), "ALSA%s_%s", DirectionLetter(ctx), ctx->cardname) >= 0) {
    pthread_setname_np(ctx->thread, name);
  }
}

static void WakeDeviceThread(KelALSAContext *ctx) {
  const uint64_t one = 1;
  if (ctx->wakeFd >= 0 && write(ctx->wakeFd, &one, sizeof(one)) < 0) {
    // The counter is already set: the thread wakes all the same.
  }
}

static void ClearWake(KelALSAContext *ctx) {
  uint64_t count = 0;
  if (ctx->wakeFd >= 0 && read(ctx->wakeFd, &count, sizeof(count)) < 0) {
    // Nothing was pending.
  }
}

// Sleeps until WakeDeviceThread or `timeoutMs` (-1: no limit); without an
// eventfd the wait is bounded by the back-off's longest step instead.
static void WaitForWake(KelALSAContext *ctx, int timeoutMs) {
  if (ctx->wakeFd < 0) {
    const int ms = timeoutMs < 0 || timeoutMs > kBackoffMaxMs ? kBackoffMaxMs : timeoutMs;
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  struct pollfd wake = {ctx->wakeFd, POLLIN, 0};
  poll(&wake, 1, timeoutMs);
  ClearWake(ctx);
}

// A refilling card that found too little in the ring sleeps until the pump
// puts more, Close begins, or, while the pump has not been idle for long,
// until it would count as idle. `seenWritten` is the ring's write count
// the take saw.
static void WaitForPut(KelALSAContext *ctx, uint64_t seenWritten, int timeoutMs) {
  ClearWake(ctx);
  // Read-modify-writes on both sides, as in the ring: either the put's
  // comes first and this one sees its bytes, or the put's sees this flag.
  ctx->readerWaits.exchange(1);
  if (ctx->ringWritten.load() == seenWritten && ctx->running.load()) WaitForWake(ctx, timeoutMs);
  ctx->readerWaits.store(0);
}

static void Fail(KelALSAContext *ctx, int err) {
  ctx->deviceError.store(err);
  ctx->deviceState.store(kKelALSAFailed);
}

// Both sides move single chunks; a request longer than half the ring moves
// nothing (a read gives silence, a write is discarded).
static bool RequestFitsRing(const KelALSAContext *ctx, int bytes) { return bytes <= ctx->ringSize / 2; }

// The reader's ordinary take: the first one in a context's life, and the
// first after a capture XRUN, waits until the ring holds more than the
// start-up cushion, later ones only for the request itself.
static int TakeAfterCushion(KelALSAContext *ctx, uint8_t *dst, int bytes) {
  if (ctx->ringBuffer == nullptr || !RequestFitsRing(ctx, bytes)) return 0;
  const int cushion = ctx->startThreshold.load(std::memory_order_relaxed);
  const int taken = KelALSARingTake(ctx, dst, bytes, cushion + 1);
  if (taken > 0 && cushion > 0) ctx->startThreshold.store(0, std::memory_order_relaxed);
  return taken;
}

// A capture XRUN cost the ring what the card lost, and the pump took its
// chunks meanwhile, so the ring's fill is short by that much. The reader
// waits for the start-up cushion again; until the ring holds it, reads
// deliver nothing, and the next XRUN is absorbed as the first one was.
// True while the reader rebuilds its cushion after an XRUN.
static bool RebuildsCushion(KelALSAContext *ctx) {
  const uint32_t rearms = ctx->cushionRearms.load(std::memory_order_acquire);
  if (rearms != ctx->rearmsSeen) {
    ctx->rearmsSeen = rearms;
    ctx->startThreshold.store(StartCushion(ctx), std::memory_order_relaxed);
    return true;
  }
  return rearms != 0 && ctx->startThreshold.load(std::memory_order_relaxed) > 0;
}

static void AddCardFrames(KelALSAContext *ctx, snd_pcm_sframes_t frames) {
  if (frames > 0) ctx->cardFrames.fetch_add(static_cast<uint64_t>(frames), std::memory_order_relaxed);
}

// The card's own delay as the last write or read left it, stamped with when
// and whether the card runs, so that the probe can age it between passes.
static void NoteCardDelay(const DeviceCard *card) {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(card->handle, &delay) < 0) return;
  const bool running = snd_pcm_state(card->handle) == SND_PCM_STATE_RUNNING;
  KelALSAStoreCardDelay(card->ctx, static_cast<int32_t>(std::max<snd_pcm_sframes_t>(delay, 0)), running);
}

static void TraceChunk(const char *operation, snd_pcm_sframes_t result, const uint8_t *chunk, int frames) {
  LOG_TRACE_AS(operation, "rval %d buffer[0] 0x%02x buffer[%d] 0x%02x", static_cast<int>(result), chunk[0],
               frames / 2, chunk[frames / 2]);
}

static void MarkStopped(DeviceCard *card) {
  if (card->stoppedSinceUs == 0) card->stoppedSinceUs = std::max<uint64_t>(KelUpTicksUs(), 1);
}

static void MarkRunning(DeviceCard *card) {
  if (card->stoppedSinceUs == 0) return;
  const uint64_t stopped = KelUpTicksUs() - card->stoppedSinceUs;
  card->stoppedSinceUs = 0;
  card->ctx->stoppedUs.fetch_add(static_cast<int64_t>(stopped), std::memory_order_relaxed);
}

static void DropHeld(DeviceCard *card) {
  card->heldFrames = card->heldOffset = 0;
  card->ctx->heldFrames.store(0, std::memory_order_relaxed);
}

// After an XRUN the card has lost its queue and waits, prepared, for its
// start threshold. It is refilled with audio only, and the ring keeps back
// what the queue held beyond the card's buffer before (the start-up cushion
// when no audio had reached the card yet), so that once the card runs the
// audio is as far from the pump as it was before the XRUN.
static void BeginRefill(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  ctx->xruns.fetch_add(1, std::memory_order_relaxed);
  ctx->startThreshold.store(0, std::memory_order_relaxed);  // the keep takes the cushion's place
  const int keep = card->queuedFrames > 0
                       ? std::max(card->queuedFrames - card->bufferFrames, 0) * card->frameBytes
                       : StartCushion(ctx);
  card->keepBytes = std::min(keep, ctx->ringSize - 2 * ctx->periodBytes);
  card->refilling = true;
  card->framesSincePrepare = 0;
  card->pumpWritten = ctx->ringWritten.load();
  card->pumpSeenUs = KelUpTicksUs();
  if (!card->heldIsAudio) DropHeld(card);
}

// A playback card opened for less than the default latency starts as a
// refilled one does: with audio only, the ring keeping its cushion back,
// so that no silence stands between the stream's request and its first
// frame (a card that has not started needs none). It keeps one chunk more:
// once the card runs, the thread holds the next chunk while it waits for
// room, and the cushion must still be in the ring then.
static void BeginWithAudio(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  if (IsCapture(ctx) || ctx->latencyUs >= kLatencyUs) return;
  ctx->startThreshold.store(0, std::memory_order_relaxed);  // the keep takes the cushion's place
  card->keepBytes = StartCushion(ctx) + ctx->periodBytes;
  card->refilling = true;
  card->pumpWritten = ctx->ringWritten.load();
  card->pumpSeenUs = KelUpTicksUs();
}

static void EndRefill(DeviceCard *card) {
  card->refilling = false;
  MarkRunning(card);
}

// Brings a card found in the XRUN state back, before a pass: capture is
// prepared and started again; playback is prepared and then starts by its
// start threshold once it has been refilled.
static int RecoverFromXrun(DeviceCard *card, const char *operation) {
  if (snd_pcm_state(card->handle) != SND_PCM_STATE_XRUN) return 0;
  MarkStopped(card);
  int err = snd_pcm_prepare(card->handle);
  if (err < 0) {
    LOG_ERR_AS(operation, "strong error!(%s).", snd_strerror(err));
    return err;
  }
  if (!IsCapture(card->ctx)) {
    BeginRefill(card);
    return 0;
  }
  if ((err = snd_pcm_start(card->handle)) < 0) {
    LOG_ERR_AS(operation, "start error!(%s)", snd_strerror(err));
    return err;
  }
  card->ctx->xruns.fetch_add(1, std::memory_order_relaxed);
  card->rearmAfterWrite = true;
  MarkRunning(card);
  return 0;
}

enum class Room { kFailed, kWaited, kReady };

// Audio queued from the ring's newest byte to the speaker, while the card
// plays the ring's audio; a refill restores it.
static void MeasureQueue(DeviceCard *card, snd_pcm_sframes_t avail) {
  if (card->refilling || !card->heldIsAudio) return;
  const int inCard = card->bufferFrames - static_cast<int>(std::min<snd_pcm_sframes_t>(avail, card->bufferFrames));
  card->queuedFrames = KelALSARingHeld(card->ctx) / card->frameBytes + card->heldFrames + inCard;
}

using AvailSeen = void (*)(DeviceCard *card, snd_pcm_sframes_t avail);

// What every pass does before it moves a chunk: recovers an XRUN, then waits
// up to 200 ms when fewer than `frames` frames can move now. `failure` names
// the direction in the messages; `seen`, when given, hears what could move
// before any wait.
static Room AwaitRoom(DeviceCard *card, int frames, const char *operation, const char *failure, AvailSeen seen) {
  if (RecoverFromXrun(card, operation) < 0) return Room::kFailed;
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(card->handle);
  if (avail < 0) {
    LOG_ERR_AS(operation, "%s %d", failure, static_cast<int>(avail));
    return Room::kFailed;
  }
  if (seen != nullptr) seen(card, avail);
  if (avail >= frames) return Room::kReady;
  const int err = snd_pcm_wait(card->handle, kWaitTimeoutMs);
  if (err < 0) {
    LOG_ERR_AS(operation, "%s %d", failure, err);  // an XRUN here is recovered by the next pass
    return Room::kFailed;
  }
  return Room::kWaited;
}

// A card whose period is shorter than a chunk ends its wait with less than
// a chunk to read; the rest then takes the time of the frames missing, so
// the next pass does not wait on a card that is ready at once.
static void AwaitShortfall(DeviceCard *card, int frames) {
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(card->handle);
  if (avail < 0 || avail >= frames) return;
  const int64_t missing = frames - static_cast<int64_t>(avail);
  usleep(static_cast<useconds_t>(missing * 1000000 / card->ctx->rate));
}

// One capture pass. Returns the frames read into the chunk, 0 when the pass
// only waited, so that the loop never stores a stale chunk twice, or -1
// when it failed.
static int KelPCMALSAThreadCap(DeviceCard *card) {
  const int frames = card->ctx->periodFrames;
  const Room room = AwaitRoom(card, frames, __func__, "read mic failed", nullptr);
  if (room == Room::kWaited) AwaitShortfall(card, frames);
  if (room != Room::kReady) return room == Room::kFailed ? -1 : 0;
  const snd_pcm_sframes_t got = snd_pcm_readi(card->handle, card->chunk, frames);
  TraceChunk(__func__, got, card->chunk, frames);
  if (got == -EPIPE) MarkStopped(card);  // recovered by the next pass
  AddCardFrames(card->ctx, got);
  if (got < 0) return -1;
  NoteCardDelay(card);
  return static_cast<int>(got);
}

// Stores a captured chunk. The first one after an XRUN recovery tells the
// reader to rebuild its cushion: only by then has the ring's fill come to
// show what the card lost.
static void StoreCaptured(DeviceCard *card, int frames) {
  KelPCMALSAWrite(card->ctx, card->chunk, frames * card->frameBytes, 0);
  if (!card->rearmAfterWrite) return;
  card->rearmAfterWrite = false;
  card->ctx->cushionRearms.fetch_add(1, std::memory_order_release);
}

static void Hold(DeviceCard *card, int bytes, bool audio) {
  card->heldFrames = bytes / card->frameBytes;
  card->heldOffset = 0;
  card->heldIsAudio = audio;
  card->ctx->heldFrames.store(card->heldFrames, std::memory_order_relaxed);
}

// Whether the pump has written nothing into the ring for a while.
static bool PumpIsIdle(DeviceCard *card) {
  const uint64_t written = card->ctx->ringWritten.load();
  const uint64_t now = KelUpTicksUs();
  if (written != card->pumpWritten) {
    card->pumpWritten = written;
    card->pumpSeenUs = now;
  }
  return now - card->pumpSeenUs > kRefillIdleUs;
}

// A refilling card takes only audio beyond what the ring keeps back. When
// the pump has gone quiet, what is kept goes to the card too, and a card
// that holds something but still waits for its threshold is started.
static Take TakeForRefill(DeviceCard *card, const char *operation) {
  KelALSAContext *ctx = card->ctx;
  const int bytes = ctx->periodBytes;
  const bool idle = PumpIsIdle(card);
  const int need = idle ? bytes : card->keepBytes + bytes;
  if (ctx->ringBuffer != nullptr && KelALSARingTake(ctx, card->chunk, bytes, need) == bytes) {
    Hold(card, bytes, true);
    return Take::kHeld;
  }
  if (!idle || card->framesSincePrepare == 0) return Take::kNone;
  const int err = snd_pcm_start(card->handle);
  if (err < 0) {
    LOG_ERR_AS(operation, "start error!(%s)", snd_strerror(err));
    return Take::kFailed;
  }
  EndRefill(card);
  return Take::kStartedCard;
}

// How long a refilling card that found nothing waits for a put: until the
// pump would count as idle, or, once it does, for as long as it stays so.
static int RefillWaitMs(const DeviceCard *card) {
  const uint64_t quiet = KelUpTicksUs() - card->pumpSeenUs;
  if (quiet > kRefillIdleUs) return -1;
  return static_cast<int>((kRefillIdleUs - quiet) / 1000) + 1;
}

// Close: the rest of the ring goes to the card whatever the cushion, a last
// short chunk included.
static bool TakeForClose(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  if (ctx->ringBuffer == nullptr) return false;
  const int held = std::min(KelALSARingHeld(ctx), ctx->periodBytes);
  const int bytes = held - held % card->frameBytes;
  if (bytes == 0 || KelALSARingTake(ctx, card->chunk, bytes, bytes) != bytes) return false;
  Hold(card, bytes, true);
  return true;
}

// The chunk for the next write: audio from the ring, or silence when a
// running card finds the ring short. False when there is nothing to write.
static Take TakeChunk(DeviceCard *card, PlaySource source, const char *operation) {
  if (source == PlaySource::kClosing) return TakeForClose(card) ? Take::kHeld : Take::kNone;
  if (card->refilling) return TakeForRefill(card, operation);
  KelALSAContext *ctx = card->ctx;
  const int taken = TakeAfterCushion(ctx, card->chunk, ctx->periodBytes);
  if (taken == 0) memset(card->chunk, 0, ctx->periodBytes);
  Hold(card, ctx->periodBytes, taken > 0);
  return Take::kHeld;
}

// Writes what the card has not yet taken of the held chunk. An XRUN found
// here is recovered at once, and the rest of the chunk goes to the card
// first when it is refilled.
static Pass WriteHeld(DeviceCard *card, const char *operation) {
  const uint8_t *from = card->chunk + card->heldOffset * card->frameBytes;
  const snd_pcm_sframes_t put = snd_pcm_writei(card->handle, from, card->heldFrames);
  TraceChunk(operation, put, from, card->heldFrames);
  if (put > 0) {
    AddCardFrames(card->ctx, put);
    card->heldOffset += static_cast<int>(put);
    card->heldFrames -= static_cast<int>(put);
    card->framesSincePrepare += static_cast<int>(put);
    card->ctx->heldFrames.store(card->heldFrames, std::memory_order_relaxed);
    NoteCardDelay(card);
    if (card->refilling && snd_pcm_state(card->handle) == SND_PCM_STATE_RUNNING) EndRefill(card);
    return Pass::kMoved;
  }
  if (put == 0) return Pass::kWaited;
  LOG_ERR_AS(operation, "snd_pcm_writei failed: %s", snd_strerror(static_cast<int>(put)));
  if (put == -EPIPE) MarkStopped(card);
  if (snd_pcm_recover(card->handle, static_cast<int>(put), 0) == 0 && put == -EPIPE) BeginRefill(card);
  return Pass::kFailed;
}

// One playback pass: a chunk to hold unless one is still held, then room
// on the card, then as much of the chunk as the card takes (blocking).
static Pass KelPCMALSAThreadPly(DeviceCard *card, PlaySource source) {
  if (card->heldFrames == 0) {
    switch (TakeChunk(card, source, __func__)) {
      case Take::kHeld:
        break;
      case Take::kNone:
        return Pass::kIdle;
      case Take::kStartedCard:
        return Pass::kMoved;
      case Take::kFailed:
        return Pass::kFailed;
    }
  }
  const Room room = AwaitRoom(card, card->heldFrames, __func__, "write sound card failed", MeasureQueue);
  if (room == Room::kFailed) return Pass::kFailed;
  if (card->heldFrames == 0) return Pass::kWaited;  // a refill drops held silence
  return WriteHeld(card, __func__);
}

// Up to 101 attempts 100 ms apart; gives up early once Close has begun.
static snd_pcm_t *OpenCard(KelALSAContext *ctx, const char *operation) {
  KelAlsaErrorSeries alsaErrors(operation);
  for (int retries = kOpenRetries;; --retries) {
    snd_pcm_t *handle = nullptr;
    const int err = snd_pcm_open(&handle, ctx->cardname, ctx->stream, ctx->openMode);
    if (err >= 0) {
      ctx->deviceError.store(0);
      return handle;
    }
    // Told at once: the status shows the error while the card may still appear.
    ctx->deviceError.store(err);
    ctx->openTries.fetch_add(1);
    LOG_ERR_AS(operation, "Playback open error: %s retry %d", snd_strerror(err), retries);
    if (!ctx->running.load()) return nullptr;
    if (retries == 0) {
      Fail(ctx, err);
      return nullptr;
    }
    usleep(kOpenRetryUs);
  }
}

static int ConfigureCard(DeviceCard *card, const char *operation) {
  const KelALSAContext *ctx = card->ctx;
  snd_pcm_t *handle = card->handle;
  int err = snd_pcm_set_params(handle, ctx->format, ctx->access, ctx->channels, ctx->rate, 0, ctx->latencyUs);
  if (err < 0) {
    LOG_ERR_AS(operation, "Playback open error: %s", snd_strerror(err));
    LOG_ERR_AS(operation, "name %s format %d channels %d rate %d ", ctx->cardname, static_cast<int>(ctx->format),
               ctx->channels, ctx->rate);
    return err;
  }
  if ((err = snd_pcm_prepare(handle)) < 0) {
    LOG_ERR_AS(operation, "Playback prepare error: %s", snd_strerror(err));
    return err;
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
  usleep(CaptureSettleUs(ctx));
  return 0;
}

static Pass CapturePass(DeviceCard *card) {
  const int frames = KelPCMALSAThreadCap(card);
  if (frames < 0) return Pass::kFailed;
  if (frames == 0) return Pass::kWaited;
  StoreCaptured(card, frames);
  return Pass::kMoved;
}

// 1, 2, 4 ... ms after each failed pass in a row, at most kBackoffMaxMs.
static int BackoffMs(int failedPasses) {
  const int doublings = std::min(failedPasses - 1, 7);
  return std::min(1 << doublings, kBackoffMaxMs);
}

// The passes pace themselves on the card: a pass that moves a chunk goes
// on at once, and the next one waits in snd_pcm_wait when the card has no
// room (or no data) for a chunk. Only a refilling card with nothing to
// take waits for the pump, and a failing card backs off.
static void RunPasses(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  while (ctx->running.load()) {
    const Pass pass = IsCapture(ctx) ? CapturePass(card) : KelPCMALSAThreadPly(card, PlaySource::kStreaming);
    card->failedPasses = pass == Pass::kFailed ? card->failedPasses + 1 : 0;
    if (pass == Pass::kFailed) {
      WaitForWake(ctx, BackoffMs(card->failedPasses));
    } else if (pass == Pass::kIdle && card->refilling) {
      WaitForPut(ctx, card->pumpWritten, RefillWaitMs(card));
    }
  }
}

// A closing playback context: what the ring still holds goes to the card, so
// the last chunk the engine wrote is heard; the drain then plays it out.
static void PlayOutRing(DeviceCard *card) {
  if (!card->heldIsAudio) DropHeld(card);  // silence has no place at the end
  for (int idle = 0; idle < kTailIdlePasses;) {
    if (card->heldFrames == 0 && KelALSARingHeld(card->ctx) < card->frameBytes) return;
    const uint64_t before = card->ctx->cardFrames.load(std::memory_order_relaxed);
    KelPCMALSAThreadPly(card, PlaySource::kClosing);
    idle = card->ctx->cardFrames.load(std::memory_order_relaxed) == before ? idle + 1 : 0;
    if (idle > 0) usleep(kPassPauseUs);
  }
}

static void ShutDownCard(const DeviceCard *card, const char *operation) {
  if (IsCapture(card->ctx)) {
    snd_pcm_drop(card->handle);  // pending capture is of no use to anyone
  } else {
    snd_pcm_drain(card->handle);  // queued playback plays out, started or not
  }
  LOG_ERR_AS(operation, "close 1");
  snd_pcm_close(card->handle);
}

static void *KelPCMALSAThread(void *arg) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(arg);
  if (ctx == nullptr) return nullptr;
  LOG_ERR("hctx %p cardname %s channels %d ", arg, ctx->cardname, ctx->channels);
  ctx->realtime.store(sched_getscheduler(0) == SCHED_FIFO ? 1 : 0);
  DeviceCard card;
  card.ctx = ctx;
  card.frameBytes = ctx->periodBytes / ctx->periodFrames;
  card.handle = OpenCard(ctx, __func__);
  if (card.handle != nullptr) {
    const int err = ConfigureCard(&card, __func__);
    if (err < 0) {
      Fail(ctx, err);
    } else if ((card.chunk = static_cast<uint8_t *>(calloc(1, ctx->periodBytes))) == nullptr) {
      LOG_ERR("Buffer Allocate Failed.");
      Fail(ctx, -ENOMEM);
    } else {
      ctx->deviceState.store(kKelALSARunning);
      BeginWithAudio(&card);
      RunPasses(&card);
      if (!IsCapture(ctx)) PlayOutRing(&card);
    }
    ShutDownCard(&card, __func__);
  }
  LOG_ERR("close 2");
  free(card.chunk);
  if (ctx->deviceState.load() != kKelALSAFailed) ctx->deviceState.store(kKelALSAClosed);
  ctx->exited.store(1);
  return nullptr;
}

static int OpenContext(void **hctx, const char *cardname, int channels, int mode, int rate, unsigned int latencyUs) {
  if (hctx == nullptr || !OpenArgumentsUsable(cardname, channels, rate)) {
    LOG_ERR_AS("KelPCMALSAOpen", "KelPCMALSAOpen failed.");
    return -EINVAL;
  }
  KelALSAContext *ctx = new (std::nothrow) KelALSAContext();
  if (ctx == nullptr) {
    LOG_ERR_AS("KelPCMALSAOpen", "Can't alloc hctx.");
    return -ENOMEM;
  }
  FillContext(ctx, cardname, channels, mode, rate, latencyUs);
  KelThreadSetPriority(&ctx->attr);  // a set-up it refuses shows in the creation's result
  const int err = KelCreateThreadAtBestPriority(&ctx->thread, &ctx->attr, KelPCMALSAThread, ctx, ctx->cardname);
  LOG_ERR_AS("KelPCMALSAOpen", "hctx %p ", static_cast<void *>(ctx));
  if (err != 0) {
    ReleaseContext(ctx);
    return -err;  // the thread library's error, negated like every other failure
  }
  NameDeviceThread(ctx);
  *hctx = ctx;
  return 0;
}

int KelPCMALSAOpen(void **hctx, const char *cardname, int channels, int mode, int rate) {
  return OpenContext(hctx, cardname, channels, mode, rate, kLatencyUs);
}

int KelPCMALSAOpenWithLatency(void **hctx, const char *cardname, int channels, int mode, int rate, int latencyMs) {
  const bool asked = latencyMs > 0 && 1000LL * latencyMs < kLatencyUs;
  return OpenContext(hctx, cardname, channels, mode, rate, asked ? static_cast<unsigned int>(latencyMs) * 1000 : kLatencyUs);
}

int KelPCMALSAClose(void **hctx) { return KelPCMALSACloseKeeping(hctx, nullptr); }

int KelPCMALSACloseKeeping(void **hctx, KelALSAProbe *last) {
  if (last != nullptr) memset(last, 0, sizeof(*last));
  if (hctx == nullptr || *hctx == nullptr) return 0;
  KelALSAContext *ctx = static_cast<KelALSAContext *>(*hctx);
  *hctx = nullptr;
  LOG_ERR_AS("KelPCMALSAClose", "1 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  ctx->running.store(0);
  WakeDeviceThread(ctx);  // out of a wait for the pump or a back-off
  pthread_join(ctx->thread, nullptr);
  LOG_ERR_AS("KelPCMALSAClose", "2 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  LOG_ERR_AS("KelPCMALSAClose", "3 hctx %p %s %s", static_cast<void *>(ctx), ctx->cardname, DirectionLetter(ctx));
  KelPCMALSAProbe(ctx, last);  // what the card did, its last frames included
  ReleaseContext(ctx);
  return 0;
}

int KelPCMALSARead(void *hctx, void *buffer, int bytes, int /*framePerBytes*/) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(hctx);
  if (ctx == nullptr || buffer == nullptr || bytes <= 0) return 0;
  uint8_t *dst = static_cast<uint8_t *>(buffer);
  const bool rebuilding = RebuildsCushion(ctx);
  if (TakeAfterCushion(ctx, dst, bytes) > 0) return 0;
  memset(dst, 0, bytes);  // not ready: silence
  // Before a capture card's first frames, as after an XRUN, the silence
  // stands for nothing the card recorded.
  const bool starting = IsCapture(ctx) && ctx->startThreshold.load(std::memory_order_relaxed) > 0;
  return rebuilding || starting ? -EAGAIN : 0;
}

int KelPCMALSAWrite(void *hctx, const void *buffer, int bytes, int /*framePerBytes*/) {
  KelALSAContext *ctx = static_cast<KelALSAContext *>(hctx);
  if (ctx == nullptr || buffer == nullptr || bytes <= 0 || !RequestFitsRing(ctx, bytes)) return 0;
  if (ctx->ringBuffer == nullptr) return 0;
  KelALSARingPut(ctx, static_cast<const uint8_t *>(buffer), bytes);
  if (ctx->readerWaits.fetch_add(0) != 0) WakeDeviceThread(ctx);  // pairs with WaitForPut
  return 0;
}

int KelPCMALSAConnected(void * /*hctx*/, int /*arg*/) { return 0; }

int KelPCMALSAFlush(void * /*hctx*/) { return 0; }
