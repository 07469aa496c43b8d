// A card that stalls, is suspended, goes away or keeps failing: the device
// thread says so in the context's state at once, stops pacing itself on the
// card, backs off between attempts, and brings the card back when it can.
#include <algorithm>
#include <cerrno>

#include "alsa/kel_alsa_card.h"
#include "alsa/kel_alsa_probe.h"
#include "alsa/kel_alsa_ring.h"
#include "kel_time.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr int kBackoffFirstMs = 10;
constexpr int kBackoffMaxMs = 500;
// A running card whose clock has not moved for a period and this much more
// is stalled (a card's pointer may move a period at a time).
constexpr uint64_t kStallMarginUs = 12500;

CardFault FaultFor(int err, snd_pcm_t *handle) {
  if (err == -ESTRPIPE) return CardFault::kSuspended;
  if (err == -ENODEV) return CardFault::kDisconnected;
  switch (handle != nullptr ? snd_pcm_state(handle) : SND_PCM_STATE_OPEN) {
    case SND_PCM_STATE_SUSPENDED:
      return CardFault::kSuspended;
    case SND_PCM_STATE_DISCONNECTED:
      return CardFault::kDisconnected;
    default:
      return CardFault::kFailing;
  }
}

int32_t DeviceStateFor(CardFault fault) {
  switch (fault) {
    case CardFault::kStalled:
      return kKelALSAStalled;
    case CardFault::kSuspended:
      return kKelALSASuspended;
    case CardFault::kDisconnected:
      return kKelALSADisconnected;
    case CardFault::kFailing:
      return kKelALSAFailing;
    case CardFault::kNone:
      break;
  }
  return kKelALSARunning;
}

// Reads hand over nothing until the ring has its cushion again, as after an
// XRUN: a faulted microphone gives no silence that looks like a quiet room.
void RearmCaptureCushion(DeviceCard *card) {
  if (IsCapture(card->ctx)) card->ctx->cushionRearms.fetch_add(1, std::memory_order_release);
}

// Enters `fault` (from none or from another fault); false when the card
// was in it already.
bool Become(DeviceCard *card, CardFault fault) {
  if (card->fault == fault) return false;
  if (card->fault == CardFault::kNone) {
    card->faultTries = 0;
    card->faultSinceUs = KelUpTicksUs();
    MarkStopped(card);
    RearmCaptureCushion(card);
  }
  card->fault = fault;
  card->ctx->deviceState.store(DeviceStateFor(fault));
  return true;
}

// A suspended card resumes where it stopped; one that cannot resume, or is
// found stopped, is prepared and started afresh.
bool TryResume(DeviceCard *card, int (*restart)(DeviceCard *, const char *), const char *operation) {
  // A card that says it cannot resume is prepared instead; before it is
  // back, the prepare fails.
  const int err = card->canResume ? snd_pcm_resume(card->handle) : -ENOSYS;
  if (err == -EAGAIN) return false;
  const snd_pcm_state_t state = snd_pcm_state(card->handle);
  if (state == SND_PCM_STATE_SUSPENDED && err == 0) return false;  // not back yet
  if (state == SND_PCM_STATE_RUNNING && err == 0) return true;
  if (state == SND_PCM_STATE_DISCONNECTED) {
    Become(card, CardFault::kDisconnected);
    return false;
  }
  return restart(card, operation) == 0;
}

// A card that went away is closed, and opened again once it is back.
bool TryReopen(DeviceCard *card, int (*restart)(DeviceCard *, const char *), const char *operation) {
  if (card->handle != nullptr) {
    snd_pcm_drop(card->handle);
    snd_pcm_close(card->handle);
    card->handle = nullptr;
  }
  int err = 0;
  card->handle = OpenCardOnce(card->ctx, &err);
  if (card->handle == nullptr) return false;
  if (ConfigureCard(card, operation) < 0) {
    snd_pcm_close(card->handle);
    card->handle = nullptr;
    return false;
  }
  return IsCapture(card->ctx) || restart(card, operation) == 0;
}

// A card whose calls failed is tried again: a stopped one is restarted, a
// running one gets its next pass.
bool TryAgain(DeviceCard *card, int (*restart)(DeviceCard *, const char *), const char *operation) {
  switch (snd_pcm_state(card->handle)) {
    case SND_PCM_STATE_RUNNING:
      return true;
    case SND_PCM_STATE_SUSPENDED:
      Become(card, CardFault::kSuspended);
      return false;
    case SND_PCM_STATE_DISCONNECTED:
      Become(card, CardFault::kDisconnected);
      return false;
    default:
      return restart(card, operation) == 0;
  }
}
}  // namespace

int64_t CardPosition(DeviceCard *card, snd_pcm_sframes_t avail) {
  return static_cast<int64_t>(card->ctx->cardFrames.load(std::memory_order_relaxed)) + avail;
}

void EnterFault(DeviceCard *card, int err, const char *operation, const char *message) {
  card->ctx->deviceError.store(err);
  if (Become(card, FaultFor(err, card->handle))) LOG_ERR_AS(operation, "%s %d", message, err);
}

void NoteProgress(DeviceCard *card, int64_t position, const char *operation, bool waitTimedOut) {
  const uint64_t now = KelUpTicksUs();
  const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(position, 0));
  if (card->progressSeenUs == 0 || at > card->progress) {
    card->progress = at;
    card->progressSeenUs = now;
    if (card->fault == CardFault::kStalled) LeaveFault(card, operation);
    return;
  }
  const uint64_t still = card->periodUs + (waitTimedOut ? 0 : kStallMarginUs);
  if (card->fault != CardFault::kNone || now - card->progressSeenUs <= still) return;
  if (snd_pcm_state(card->handle) != SND_PCM_STATE_RUNNING) return;
  Become(card, CardFault::kStalled);
  LOG_ERR_AS(operation, "card stalled: nothing moved for %d ms", static_cast<int>((now - card->progressSeenUs) / 1000));
}

bool TryRecover(DeviceCard *card, int (*restart)(DeviceCard *card, const char *operation), const char *operation) {
  ++card->faultTries;
  switch (card->fault) {
    case CardFault::kSuspended:
      if (!TryResume(card, restart, operation)) return false;
      break;
    case CardFault::kDisconnected:
      if (!TryReopen(card, restart, operation)) return false;
      break;
    case CardFault::kFailing:
      return TryAgain(card, restart, operation);  // over once a pass moves audio
    case CardFault::kStalled:
    case CardFault::kNone:
      return true;
  }
  LeaveFault(card, operation);
  return true;
}

void LeaveFault(DeviceCard *card, const char *operation) {
  if (card->fault == CardFault::kNone) return;
  const uint64_t lasted = KelUpTicksUs() - card->faultSinceUs;
  card->fault = CardFault::kNone;
  card->faultTries = 0;
  card->progressSeenUs = 0;
  KelALSAContext *ctx = card->ctx;
  ctx->deviceError.store(0);
  ctx->deviceState.store(kKelALSARunning);
  ctx->recoveries.fetch_add(1, std::memory_order_relaxed);
  if (!card->startPending) MarkRunning(card);
  LOG_ERR_AS(operation, "card back after %d ms", static_cast<int>(lasted / 1000));
}

int FaultBackoffMs(const DeviceCard *card) {
  const int doublings = std::min(card->faultTries, 6);
  return std::min(kBackoffFirstMs << doublings, kBackoffMaxMs);
}

void DropBeyondCushion(DeviceCard *card) {
  KelALSAContext *ctx = card->ctx;
  if (IsCapture(card->ctx) || ctx->ringBuffer == nullptr) return;
  const int keep = KelALSAStartCushion(ctx);
  const int excess = KelALSARingHeld(ctx) - keep;
  if (excess >= card->frameBytes) KelALSARingSkip(ctx, excess - excess % card->frameBytes);
}
