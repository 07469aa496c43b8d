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

#include "alsa/kel_alsa_card.h"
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
constexpr unsigned int kLatencyUs = kKelALSADefaultLatencyUs;
constexpr int kRingChunks = 32;
// A pass that waits on the card waits at most a card period and this much
// more: a working card wakes it first, a card whose clock stands still is
// seen within two waits, and Close within one.
constexpr int kWaitMarginMs = 5;
constexpr int kBackoffMaxMs = 500;
constexpr size_t kThreadNameSize = 15;
// A pump that has put nothing for this long (four of its steps) has ended
// its data, or is held up for longer than a card should wait for it.
constexpr uint64_t kPumpQuietUs = 40000;
// Close plays out the ring; a card that takes nothing in this many passes
// in a row is given up on.
constexpr int kTailIdlePasses = 3;

enum class PlaySource { kStreaming, kClosing };

// What one pass did, which decides how the thread waits before the next.
enum class Pass {
  kMoved,   // moved a chunk, or started the card: the next pass waits on the card
  kWaited,  // waited on the card already
  kIdle,    // a card waiting to start found nothing to take: wait for the pump's next put
  kFailed,  // a card call failed: the card is in a fault, which backs off
};
}  // namespace

static const char *DirectionLetter(const KelALSAContext *ctx) { return IsCapture(ctx) ? "c" : "p"; }

// A chunk must hold at least one frame, and the ring of 32 chunks must fit in
// an int, or the ring arithmetic divides by zero or overflows.
static bool OpenArgumentsUsable(const char *cardname, int channels, int rate) {
  if (cardname == nullptr || channels < 1 || rate / 100 < 1) return false;
  const long long ringBytes = 1LL * kRingChunks * (rate / 100) * channels *
                              (snd_pcm_format_physical_width(SND_PCM_FORMAT_S16_LE) / 8);
  return ringBytes <= INT_MAX;
}

// A third of the ring at the default latency. A context opened for less
// keeps as many whole chunks in proportion, at least one, so that a pump
// step a little late still finds audio; a capture ring at least two, which
// carry the pump through a capture XRUN's recovery until the card delivers
// again.
int KelALSAStartCushion(const KelALSAContext *ctx) {
  if (ctx->latencyUs >= kLatencyUs) return ctx->ringSize / 3;
  const long long fewest = IsCapture(ctx) ? 2 : 1;
  const long long chunks = 1LL * kRingChunks * ctx->latencyUs / (3LL * kLatencyUs);
  return static_cast<int>(std::max(chunks, fewest)) * ctx->periodBytes;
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
  // Non-blocking: a busy card fails its open at once instead of holding the
  // thread, and no transfer waits on a card that has stopped; the passes
  // wait on the card themselves, with a bound.
  ctx->openMode = SND_PCM_NONBLOCK;
  ctx->latencyUs = latencyUs;
  ctx->periodFrames = rate / 100;
  ctx->periodBytes = channels * (snd_pcm_format_physical_width(ctx->format) * ctx->periodFrames / 8);
  ctx->ringSize = kRingChunks * ctx->periodBytes;
  ctx->ringWritten.store(0);
  ctx->ringTaken.store(0);
  ctx->ringDropped.store(0);
  ctx->ringClaim.store(kKelALSANoClaim);
  ctx->startThreshold.store(KelALSAStartCushion(ctx));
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

// A card that found nothing in the ring sleeps until the pump puts more,
// Close begins, or `timeoutMs` (-1: no limit). `seenWritten` is the ring's
// write count the take saw.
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
// first after a capture XRUN or fault, waits until the ring holds more than
// the start-up cushion, later ones only for the request itself.
static int TakeAfterCushion(KelALSAContext *ctx, uint8_t *dst, int bytes) {
  if (ctx->ringBuffer == nullptr || !RequestFitsRing(ctx, bytes)) return 0;
  const int cushion = ctx->startThreshold.load(std::memory_order_relaxed);
  const int taken = KelALSARingTake(ctx, dst, bytes, cushion + 1);
  if (taken > 0 && cushion > 0) ctx->startThreshold.store(0, std::memory_order_relaxed);
  return taken;
}

// A capture XRUN or fault cost the ring what the card lost, and the pump
// took its chunks meanwhile, so the ring's fill is short by that much. The
// reader waits for the start-up cushion again; until the ring holds it,
// reads deliver nothing, and the next XRUN is absorbed as the first one was.
static void RearmCushionWhenAsked(KelALSAContext *ctx) {
  const uint32_t rearms = ctx->cushionRearms.load(std::memory_order_acquire);
  if (rearms == ctx->rearmsSeen) return;
  ctx->rearmsSeen = rearms;
  ctx->startThreshold.store(KelALSAStartCushion(ctx), std::memory_order_relaxed);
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

// The chunk in hand is part of the delay: the status query hears of it.
static void ShowHeld(const DeviceCard *card) { card->ctx->heldFrames.store(card->heldFrames, std::memory_order_relaxed); }

static void DropHeld(DeviceCard *card) {
  card->heldFrames = card->heldOffset = 0;
  ShowHeld(card);
}

static void Hold(DeviceCard *card, int bytes, bool audio) {
  card->heldFrames = bytes / card->frameBytes;
  card->heldOffset = 0;
  card->heldIsAudio = audio;
  ShowHeld(card);
}

// Starts a prepared card; one its writes have filled to the start threshold
// is running already.
static int StartCard(DeviceCard *card, const char *operation) {
  const int err = snd_pcm_state(card->handle) == SND_PCM_STATE_RUNNING ? 0 : snd_pcm_start(card->handle);
  if (err < 0) {
    LOG_ERR_AS(operation, "start error!(%s)", snd_strerror(err));
    return err;
  }
  card->startPending = false;
  MarkRunning(card);
  return 0;
}

// Writes what the card has not yet taken of the held chunk, as far as the
// card has room; the frames written, or the card's error.
static snd_pcm_sframes_t WriteHeldFrames(DeviceCard *card, const char *operation) {
  const uint8_t *from = card->chunk + card->heldOffset * card->frameBytes;
  const snd_pcm_sframes_t put = snd_pcm_writei(card->handle, from, card->heldFrames);
  TraceChunk(operation, put, from, card->heldFrames);
  if (put <= 0) return put;
  AddCardFrames(card->ctx, put);
  card->inCardFrames += static_cast<int>(put);
  if (!card->heldIsAudio) card->silenceUntil = card->ctx->cardFrames.load(std::memory_order_relaxed);
  card->heldOffset += static_cast<int>(put);
  card->heldFrames -= static_cast<int>(put);
  ShowHeld(card);
  NoteCardDelay(card);
  return put;
}

// A prepared card is given the audio held and what the ring holds, as far
// as it has room, without silence, and started at once; with nothing to
// give it starts with the pump's next chunk.
static int PrimeAndStart(DeviceCard *card, const char *operation) {
  if (!card->heldIsAudio) DropHeld(card);
  card->startPending = true;
  KelALSAContext *ctx = card->ctx;
  bool wrote = false;
  for (;;) {
    if (card->heldFrames == 0) {
      if (ctx->ringBuffer == nullptr || KelALSARingTake(ctx, card->chunk, ctx->periodBytes, 0) == 0) break;
      Hold(card, ctx->periodBytes, true);
    }
    const snd_pcm_sframes_t put = WriteHeldFrames(card, operation);
    if (put < 0 && put != -EAGAIN) return static_cast<int>(put);
    if (put <= 0) break;  // the card is full
    wrote = true;
  }
  if (!wrote) return 0;
  ctx->startThreshold.store(0, std::memory_order_relaxed);  // audio has reached the card
  return StartCard(card, operation);
}

// A card that lost its run (an XRUN, a suspend it could not resume, a
// reopen) is prepared and started again with what the ring holds; capture
// rebuilds its cushion from its first chunk on.
static int RestartCard(DeviceCard *card, const char *operation) {
  if (snd_pcm_state(card->handle) != SND_PCM_STATE_PREPARED) {
    const int err = snd_pcm_prepare(card->handle);
    if (err < 0) {
      LOG_ERR_AS(operation, "strong error!(%s).", snd_strerror(err));
      return err;
    }
  }
  card->progressSeenUs = 0;
  if (!IsCapture(card->ctx)) return PrimeAndStart(card, operation);
  const int err = StartCard(card, operation);
  if (err == 0) card->rearmAfterWrite = true;
  return err;
}

// What the card's queue held when it stopped: as last seen, less what the
// card has played since at its rate.
// Only audio counts: silence the card was given (before the first audio,
// or for want of it) is nothing to make up for.
static int QueueLostAtXrun(const DeviceCard *card) {
  if (card->inCardSeenUs == 0) return 0;
  const int64_t played = static_cast<int64_t>(KelUpTicksUs() - card->inCardSeenUs) * card->ctx->rate / 1000000;
  const int64_t queued = std::max<int64_t>(card->inCardFrames - played, 0);
  const int64_t audio = static_cast<int64_t>(card->ctx->cardFrames.load(std::memory_order_relaxed) - card->silenceUntil);
  return static_cast<int>(std::min(queued, audio));
}

// An XRUN lost the card's queue. The card is prepared and started again at
// once with what the ring holds, so it stands still only as long as that
// takes; the pump hears of the frames it lost, and takes the time back.
static int RecoverFromXrun(DeviceCard *card, const char *operation) {
  MarkStopped(card);
  KelALSAContext *ctx = card->ctx;
  ctx->xruns.fetch_add(1, std::memory_order_relaxed);
  if (!IsCapture(ctx)) {
    ctx->lostFrames.fetch_add(static_cast<uint64_t>(QueueLostAtXrun(card)), std::memory_order_relaxed);
    card->inCardFrames = 0;
  }
  return RestartCard(card, operation);
}

// A failed card call: an XRUN is recovered at once, a full or empty card
// only waited, anything else is a fault. The pass's result.
static Pass OnCardError(DeviceCard *card, int err, const char *operation, const char *message) {
  if (err == -EAGAIN) return Pass::kWaited;
  if (err == -EPIPE && (err = RecoverFromXrun(card, operation)) == 0) return Pass::kMoved;
  EnterFault(card, err, operation, message);
  return Pass::kFailed;
}

enum class Room { kFailed, kWaited, kReady };

// A stalled card is waited on ever longer (the card's descriptor still
// wakes the wait as soon as it moves), so that it costs next to nothing.
static int WaitTimeoutMs(DeviceCard *card) {
  const int wait = static_cast<int>(card->periodUs / 1000) + kWaitMarginMs;
  if (card->fault != CardFault::kStalled) return wait;
  const int doublings = std::min(card->faultTries++, 3);
  return wait << doublings;
}

// Frames queued on a playback card, as the pump's catch-up after an XRUN
// counts them lost.
static void MeasureQueue(DeviceCard *card, snd_pcm_sframes_t avail) {
  if (IsCapture(card->ctx) || card->startPending) return;
  card->inCardFrames = card->bufferFrames - static_cast<int>(std::min<snd_pcm_sframes_t>(avail, card->bufferFrames));
  card->inCardSeenUs = KelUpTicksUs();
}

// What every pass does before it moves a chunk: recovers an XRUN, then waits
// up to a card period when fewer than `frames` frames can move now, and watches the
// card's clock. `failure` names the direction in the messages.
static Room AwaitRoom(DeviceCard *card, int frames, const char *operation, const char *failure, Pass *failed) {
  if (snd_pcm_state(card->handle) == SND_PCM_STATE_XRUN) {
    *failed = OnCardError(card, -EPIPE, operation, failure);
    if (*failed != Pass::kMoved) return Room::kFailed;
  }
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(card->handle);
  if (avail < 0) {
    *failed = OnCardError(card, static_cast<int>(avail), operation, failure);
    return Room::kFailed;
  }
  MeasureQueue(card, avail);
  NoteProgress(card, CardPosition(card, avail), operation, false);
  if (avail >= frames) return Room::kReady;
  const int err = snd_pcm_wait(card->handle, WaitTimeoutMs(card));
  if (err < 0) {
    *failed = OnCardError(card, err, operation, failure);
    return Room::kFailed;
  }
  // A wait a working card would have ended: look at its clock again now.
  const snd_pcm_sframes_t after = err == 0 ? snd_pcm_avail_update(card->handle) : -1;
  if (after >= 0) NoteProgress(card, CardPosition(card, after), operation, true);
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

// Stores a captured chunk. The first one after a recovery tells the reader
// to rebuild its cushion: only by then has the ring's fill come to show
// what the card lost.
static void StoreCaptured(DeviceCard *card, int frames) {
  KelPCMALSAWrite(card->ctx, card->chunk, frames * card->frameBytes, 0);
  if (!card->rearmAfterWrite) return;
  card->rearmAfterWrite = false;
  card->ctx->cushionRearms.fetch_add(1, std::memory_order_release);
}

// One capture pass: a chunk read from the card goes into the ring; a pass
// that only waited stores nothing, so no stale chunk is stored twice.
static Pass KelPCMALSAThreadCap(DeviceCard *card) {
  const int frames = card->ctx->periodFrames;
  Pass failed = Pass::kFailed;
  const Room room = AwaitRoom(card, frames, __func__, "read mic failed", &failed);
  if (room == Room::kWaited) AwaitShortfall(card, frames);
  if (room == Room::kFailed) return failed;
  if (room == Room::kWaited) return Pass::kWaited;
  const snd_pcm_sframes_t got = snd_pcm_readi(card->handle, card->chunk, frames);
  TraceChunk(__func__, got, card->chunk, frames);
  if (got < 0) return OnCardError(card, static_cast<int>(got), __func__, "read mic failed");
  AddCardFrames(card->ctx, got);
  if (got == 0) return Pass::kWaited;
  NoteCardDelay(card);
  StoreCaptured(card, static_cast<int>(got));
  return Pass::kMoved;
}

static bool PumpWentQuiet(DeviceCard *card);

// What a low-latency card's first start still keeps back in the ring; with
// some kept, how long a take that found too little may wait for the pump.
// Once the pump has gone quiet its data has ended, and the card starts with
// what it has.
static int KeptAtStart(DeviceCard *card) {
  if (card->startKeepBytes == 0) return 0;
  if (PumpWentQuiet(card)) card->startKeepBytes = 0;
  const uint64_t quiet = KelUpTicksUs() - card->pumpSeenUs;
  card->idleWaitMs = card->startKeepBytes > 0 ? static_cast<int>((kPumpQuietUs - std::min(quiet, kPumpQuietUs)) / 1000) + 1 : -1;
  return card->startKeepBytes;
}

// A card waiting to start takes only audio; with the ring empty it waits.
static bool TakeToStart(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  const int keep = KeptAtStart(card);
  if (ctx->ringBuffer == nullptr || KelALSARingTake(ctx, card->chunk, ctx->periodBytes, keep + ctx->periodBytes) == 0) {
    return false;
  }
  ctx->startThreshold.store(0, std::memory_order_relaxed);
  Hold(card, ctx->periodBytes, true);
  return true;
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

// Whether the pump has put nothing into the ring for a while.
static bool PumpWentQuiet(DeviceCard *card) {
  const uint64_t written = card->ctx->ringWritten.load();
  const uint64_t now = KelUpTicksUs();
  if (written != card->pumpWritten) {
    card->pumpWritten = written;
    card->pumpSeenUs = now;
  }
  return now - card->pumpSeenUs > kPumpQuietUs;
}

// Once audio flows, a ring found short means the pump is late: a card that
// still holds two chunks (half its buffer, when that is less: a low-latency
// card never holds more than two) waits for it rather than take silence,
// which would be heard inside the audio and add to the latency for good.
// How long it may wait, in ms; 0 when silence must go to the card now.
static int MsTheCardCanWait(DeviceCard *card) {
  if (card->ctx->startThreshold.load(std::memory_order_relaxed) > 0) return 0;  // silence until the cushion
  if (PumpWentQuiet(card)) return 0;  // its data has ended: silence, a card period at a time
  if (snd_pcm_state(card->handle) != SND_PCM_STATE_RUNNING) return 0;
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(card->handle);
  if (avail < 0) return 0;
  MeasureQueue(card, avail);
  const int reserve = std::min(2 * card->ctx->periodFrames, card->bufferFrames / 2);
  const int spare = card->inCardFrames - reserve;
  return spare > 0 ? static_cast<int>(1LL * spare * 1000 / card->ctx->rate) + 1 : 0;
}

// The chunk for the next write: audio from the ring, or silence when a
// running card finds the ring short and cannot wait. False when there is
// nothing to write yet (`idleWaitMs` says how long the card may wait).
static bool TakeChunk(DeviceCard *card, PlaySource source) {
  card->idleWaitMs = -1;
  if (source == PlaySource::kClosing) return TakeForClose(card);
  if (card->startPending) return TakeToStart(card);
  KelALSAContext *ctx = card->ctx;
  const int taken = TakeAfterCushion(ctx, card->chunk, ctx->periodBytes);
  if (taken == 0 && (card->idleWaitMs = MsTheCardCanWait(card)) > 0) return false;
  if (taken == 0) memset(card->chunk, 0, ctx->periodBytes);
  Hold(card, ctx->periodBytes, taken > 0);
  return true;
}

// Whether a card waiting to start starts now: by its first audio, or, at a
// low latency's first start, once its writes have filled it and it runs.
static bool StartsNow(DeviceCard *card) {
  if (!card->startPending) return false;
  if (card->startKeepBytes == 0) return true;
  if (snd_pcm_state(card->handle) != SND_PCM_STATE_RUNNING) return false;
  card->startKeepBytes = 0;
  // Writes into a card that waits to start move its position nowhere (what
  // is written comes off its room): its stall watch begins as it runs.
  card->progressSeenUs = 0;
  return true;
}

// A playback card opened for less than the default latency starts with
// audio only, as a restarted one does, so that no silence stands between
// the stream's request and its first frame. The ring keeps its cushion, and
// the chunk the thread will hold while it waits for room, back until the
// card is full and runs.
static void BeginWithAudio(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  if (IsCapture(ctx) || ctx->latencyUs >= kLatencyUs) return;
  card->startPending = true;
  card->startKeepBytes = KelALSAStartCushion(ctx) + ctx->periodBytes;
  card->pumpWritten = ctx->ringWritten.load();
  card->pumpSeenUs = KelUpTicksUs();
}

// Writes the held chunk as far as the card takes it; a card waiting to
// start is started by its first audio.
static Pass WriteHeld(DeviceCard *card, const char *operation) {
  const snd_pcm_sframes_t put = WriteHeldFrames(card, operation);
  if (put == 0) return Pass::kWaited;
  if (put < 0) {
    if (put != -EAGAIN) LOG_ERR_AS(operation, "snd_pcm_writei failed: %s", snd_strerror(static_cast<int>(put)));
    return OnCardError(card, static_cast<int>(put), operation, "write sound card failed");
  }
  const int err = StartsNow(card) ? StartCard(card, operation) : 0;
  return err < 0 ? OnCardError(card, err, operation, "write sound card failed") : Pass::kMoved;
}

// One playback pass: a chunk to hold unless one is still held, then room
// on the card, then as much of the chunk as the card takes.
static Pass KelPCMALSAThreadPly(DeviceCard *card, PlaySource source) {
  card->seenWritten = card->ctx->ringWritten.load();
  if (card->heldFrames == 0 && !TakeChunk(card, source)) return Pass::kIdle;
  Pass failed = Pass::kFailed;
  const Room room = AwaitRoom(card, card->heldFrames, __func__, "write sound card failed", &failed);
  if (room == Room::kFailed) return failed;
  if (card->heldFrames == 0) return Pass::kWaited;  // a restart gave the held chunk to the card
  if (room == Room::kWaited) return Pass::kWaited;
  return WriteHeld(card, __func__);
}

static Pass CardPass(DeviceCard *card) {
  return IsCapture(card->ctx) ? KelPCMALSAThreadCap(card) : KelPCMALSAThreadPly(card, PlaySource::kStreaming);
}

// The operation a direction's card messages are logged under.
static const char *PassName(const DeviceCard *card) {
  return IsCapture(card->ctx) ? "KelPCMALSAThreadCap" : "KelPCMALSAThreadPly";
}

// A faulted card is given a moment, then one attempt to come back; true
// when a pass may run.
static bool BackOffAndRecover(DeviceCard *card) {
  WaitForWake(card->ctx, FaultBackoffMs(card));
  if (!card->ctx->running.load()) return false;
  return TryRecover(card, RestartCard, PassName(card));
}

// The passes pace themselves on the card: a pass that moves a chunk goes
// on at once, and the next one waits on the card when it has no room (or
// no data) for a chunk. A card waiting to start with nothing to take waits
// for the pump; a faulted card backs off, its playback dropped meanwhile.
static void RunPasses(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  while (ctx->running.load()) {
    if (card->fault != CardFault::kNone) DropBeyondCushion(card);
    const bool waitsForCard = card->fault == CardFault::kNone || card->fault == CardFault::kStalled;
    if (!waitsForCard && !BackOffAndRecover(card)) continue;
    const Pass pass = CardPass(card);
    if (pass == Pass::kMoved && card->fault == CardFault::kFailing) LeaveFault(card, PassName(card));
    if (pass == Pass::kIdle) WaitForPut(ctx, card->seenWritten, card->idleWaitMs);
  }
}

// A closing playback context: what the ring still holds goes to the card, so
// the last chunk the engine wrote is heard; the drain then plays it out. A
// card that takes nothing for a few passes, or fails, is given up on.
static void PlayOutRing(DeviceCard *card) {
  if (!card->heldIsAudio) DropHeld(card);  // silence has no place at the end
  for (int idle = 0; idle < kTailIdlePasses && card->fault == CardFault::kNone;) {
    if (card->heldFrames == 0 && KelALSARingHeld(card->ctx) < card->frameBytes) break;
    const uint64_t before = card->ctx->cardFrames.load(std::memory_order_relaxed);
    const Pass pass = KelPCMALSAThreadPly(card, PlaySource::kClosing);
    const bool moved = card->ctx->cardFrames.load(std::memory_order_relaxed) != before;
    idle = moved ? 0 : idle + 1;
    if (pass == Pass::kIdle) break;
  }
  // A card restarted at the very end has what it was given to play out.
  if (card->startPending && card->inCardFrames > 0 && card->fault == CardFault::kNone) {
    StartCard(card, PassName(card));
  }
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
      if (!IsCapture(ctx) && card.handle != nullptr) PlayOutRing(&card);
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
  RearmCushionWhenAsked(ctx);
  if (TakeAfterCushion(ctx, dst, bytes) > 0) return 0;
  memset(dst, 0, bytes);  // not ready: silence
  // A capture ring found short (before the card's first frames, after an
  // XRUN, or as the card stalls or fails) has nothing the card recorded:
  // the silence stands for nothing, and the reader is told so.
  return IsCapture(ctx) && ctx->ringBuffer != nullptr ? -EAGAIN : 0;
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
