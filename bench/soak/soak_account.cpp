#include "bench/soak/soak_account.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace soak {
namespace {

constexpr size_t kMaxNotes = 8;

// Walks the tracker's events in order. Playback XRUNs fall at known places
// in the played file (every xrun_every card frames since the open); a
// capture XRUN skips the card's index past the place where the run that
// began at the last landing moved xrun_every frames.
class Accountant {
 public:
  Accountant(const ContinuityTracker &tracker, const Expectations &expect) : tracker_(tracker), expect_(expect) {
    result_.rate = expect.rate;
    result_.frames = tracker.frames();
    result_.signal = tracker.signal_frames();
    result_.events_dropped = tracker.events_dropped();
    chunk_tolerance_ = std::max(1.0, tracker.code().min_jump_frames);
    capture_slack_ = tracker.code().tolerance + 2 * expect.chunk / expect.card_to_scanned;
    next_capture_xrun_ = expect.xrun_every;
    result_.pauses = expect.play_starts.empty() ? 0 : static_cast<int>(expect.play_starts.size()) - 1;
    // The card side's time: what the card played, or the card index captured.
    const double card_seconds = expect.playback ? static_cast<double>(tracker.frames()) / expect.rate
                                                : tracker.last_index() * expect.card_to_scanned / expect.rate;
    result_.coverage = expect.open_seconds > 0 ? card_seconds / expect.open_seconds : 0;
  }

  Accounting Run() {
    const std::vector<Event> &events = tracker_.events();
    for (size_t i = 0; i < events.size(); ++i) {
      const Event &e = events[i];
      if (e.kind == Event::kSilence && i + 1 < events.size() && Joined(e, events[i + 1])) {
        // A silence that ends where a loss begins shares the loss's cause;
        // a chunk a busy lock discarded leaves a ring without cushion dry.
        const Cause cause = OnEvent(events[i + 1]);
        AddSilence(e, JoinedSilenceCause(cause));
        ++i;
        continue;
      }
      OnEvent(e);
    }
    CountRemainingXruns();
    LimitSilenceToXrunLosses();
    return result_;
  }

 private:
  enum class Cause { kStartup, kXrun, kPause, kLock, kDry, kBeyond };

  // A resampler's ringing may stand between the two.
  bool Joined(const Event &silence, const Event &next) const {
    const double gap = static_cast<double>(next.offset) - (static_cast<double>(silence.offset) + silence.frames);
    return next.kind == Event::kLost && gap >= 0 && gap <= expect_.chunk;
  }

  Cause JoinedSilenceCause(Cause loss) const {
    if (loss == Cause::kStartup) return Cause::kBeyond;
    if (loss == Cause::kLock && AfterAnXrun()) return Cause::kDry;
    return loss;
  }

  bool AfterAnXrun() const { return expect_.playback ? playback_xrun_ > 0 : result_.xruns_recovered > 0; }

  void LimitSilenceToXrunLosses() {
    const double excess = result_.xrun_silence + result_.dry_silence - result_.xrun_lost - 2 * expect_.chunk;
    if (excess <= 0 || result_.dry_silence <= 0) return;
    const double moved = std::min(excess, result_.dry_silence);
    result_.dry_silence -= moved;
    result_.beyond_silence += moved;
    Note("%.0f frames of silence after XRUNs beyond what the XRUNs lost", moved);
  }

  bool HasXruns() const { return expect_.xrun_every > 0; }

  Cause OnEvent(const Event &e) {
    if (HasXruns() && expect_.playback) MovePlaybackXrunTo(e);
    if (HasXruns() && !expect_.playback && e.kind == Event::kLost) MoveCaptureXrunTo(e);
    switch (e.kind) {
      case Event::kLeadingSilence:
        return AddSilence(e, Cause::kStartup);
      case Event::kTrailingSilence:
        return AddSilence(e, TrailingCause(e));
      case Event::kSilence:
        return AddSilence(e, SilenceCause(e));
      case Event::kLost:
        return AddLoss(e, LossCause(e));
      case Event::kRepeated:
        Beyond(e, &result_.beyond_repeated);
        return Cause::kBeyond;
      case Event::kInvalid:
        Beyond(e, &result_.beyond_invalid);
        return Cause::kBeyond;
    }
    return Cause::kBeyond;
  }

  // Playback XRUN k hits at card frame k * xrun_every of the played file.
  double PlaybackXrunAt(int k) const { return k * expect_.xrun_every * expect_.card_to_scanned; }

  void MovePlaybackXrunTo(const Event &e) {
    const double end = e.offset + (e.kind == Event::kLost ? 0 : e.frames);
    while (PlaybackXrunAt(playback_xrun_ + 1) <= end) AdvancePlaybackXrun();
  }

  void AdvancePlaybackXrun() {
    FinishPlaybackXrun();
    ++playback_xrun_;
    xrun_seen_ = false;
    xrun_lost_ = 0;
    recovery_from_ = PlaybackXrunAt(playback_xrun_);
    recovery_until_ = recovery_from_ + expect_.recovery_window;
  }

  void FinishPlaybackXrun() {
    if (playback_xrun_ == 0) return;
    ++result_.xruns_injected;
    if (xrun_seen_ && tracker_.last_signal_offset() > recovery_from_) ++result_.xruns_recovered;
  }

  void MoveCaptureXrunTo(const Event &e) {
    while (e.expected > next_capture_xrun_ + capture_slack_) MissCaptureXrun();
    if (e.landed < next_capture_xrun_ - capture_slack_) return;
    ++result_.xruns_injected;
    ++result_.xruns_recovered;
    xrun_seen_ = true;
    xrun_lost_ = 0;
    recovery_from_ = static_cast<double>(e.offset);
    recovery_until_ = recovery_from_ + expect_.recovery_window;
    next_capture_xrun_ = e.landed + expect_.xrun_every;
  }

  void MissCaptureXrun() {
    ++result_.xruns_injected;
    Note("XRUN expected at card frame %.0f not seen", next_capture_xrun_);
    next_capture_xrun_ += expect_.xrun_every;
  }

  // XRUNs after the last event, up to where the card got: a stream that never
  // came back from one shows in its coverage of the time it was open.
  void CountRemainingXruns() {
    if (!HasXruns()) return;
    if (expect_.playback) {
      const double end = static_cast<double>(tracker_.frames());
      while (PlaybackXrunAt(playback_xrun_ + 1) + expect_.recovery_window < end) AdvancePlaybackXrun();
      if (PlaybackXrunAt(playback_xrun_) + expect_.recovery_window < end) FinishPlaybackXrun();
    } else {
      while (next_capture_xrun_ + expect_.recovery_window / expect_.card_to_scanned < tracker_.last_index()) {
        MissCaptureXrun();
      }
    }
  }

  bool InRecovery(const Event &e) const {
    return HasXruns() && e.offset + (e.kind == Event::kLost ? 0 : e.frames) >= recovery_from_ &&
           e.offset < recovery_until_;
  }

  bool LandsOnPlayStart(const Event &e) const {
    const double tolerance = tracker_.code().tolerance + 1;
    for (size_t i = 1; i < expect_.play_starts.size(); ++i) {
      if (std::fabs(e.landed - expect_.play_starts[i]) <= tolerance) return true;
    }
    return false;
  }

  bool IsOneChunk(double frames) const { return std::fabs(frames - expect_.chunk) <= chunk_tolerance_; }

  // Silence before the tracker has found the signal, or within the first two
  // chunks, is the converter's start: a resampler's first chunk is short.
  Cause SilenceCause(const Event &e) const {
    if (e.expected < 0 || e.signal < 2 * expect_.chunk) return Cause::kStartup;
    if (InRecovery(e)) return Cause::kXrun;
    if (LandsOnPlayStart(e)) return Cause::kPause;
    if (AfterAnXrun() && e.frames <= 2 * expect_.chunk + chunk_tolerance_) return Cause::kDry;
    if (IsOneChunk(e.frames)) return Cause::kLock;
    return Cause::kBeyond;
  }

  // The final pause stops the pump while the card still plays: silence
  // until the device closes, bounded by what a pause may cost.
  Cause TrailingCause(const Event &e) const {
    return e.frames <= expect_.pause_loss_bound ? Cause::kPause : Cause::kBeyond;
  }

  Cause LossCause(const Event &e) {
    if (InRecovery(e)) {
      xrun_seen_ = true;
      xrun_lost_ += e.frames;
      return xrun_lost_ <= expect_.xrun_loss_bound ? Cause::kXrun : Cause::kBeyond;
    }
    if (LandsOnPlayStart(e) && e.frames <= expect_.pause_loss_bound) return Cause::kPause;
    if (IsOneChunk(e.frames)) return Cause::kLock;
    return Cause::kBeyond;
  }

  Cause AddSilence(const Event &e, Cause cause) {
    switch (cause) {
      case Cause::kStartup:
        result_.startup_silence += e.frames;
        break;
      case Cause::kXrun:
        xrun_seen_ = true;
        result_.xrun_silence += e.frames;
        break;
      case Cause::kPause:
        result_.pause_silence += e.frames;
        break;
      case Cause::kLock:
        ++result_.lock_silent_chunks;
        break;
      case Cause::kDry:
        result_.dry_silence += e.frames;
        break;
      case Cause::kBeyond:
        Beyond(e, &result_.beyond_silence);
        break;
    }
    return cause;
  }

  Cause AddLoss(const Event &e, Cause cause) {
    switch (cause) {
      case Cause::kXrun:
        result_.xrun_lost += e.frames;
        break;
      case Cause::kPause:
        result_.pause_lost += e.frames;
        break;
      case Cause::kLock:
        ++result_.lock_lost_chunks;
        break;
      case Cause::kStartup:
      case Cause::kDry:
      case Cause::kBeyond:
        Beyond(e, &result_.beyond_lost);
        break;
    }
    return cause;
  }

  void Beyond(const Event &e, double *bucket) {
    *bucket += e.frames;
    Note("%.3f s: %s %.0f frames (index %.0f -> %.0f)", static_cast<double>(e.offset) / expect_.rate, KindName(e.kind),
         e.frames, e.expected, e.landed);
  }

  template <typename... Args>
  void Note(const char *format, Args... args) {
    if (result_.notes.size() >= kMaxNotes) return;
    char text[160];
    snprintf(text, sizeof(text), format, args...);
    result_.notes.emplace_back(text);
  }

  const ContinuityTracker &tracker_;
  const Expectations &expect_;
  Accounting result_;
  double chunk_tolerance_ = 1;
  double capture_slack_ = 0;
  int playback_xrun_ = 0;
  double next_capture_xrun_ = 0;
  bool xrun_seen_ = false;
  double xrun_lost_ = 0;
  double recovery_from_ = -1;
  double recovery_until_ = -1;
};

}  // namespace

Accounting Account(const ContinuityTracker &tracker, const Expectations &expect) {
  return Accountant(tracker, expect).Run();
}

}  // namespace soak
