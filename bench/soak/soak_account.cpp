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
    capture_slack_ = tracker.code().tolerance + 2 * expect.chunk / expect.card_to_scanned;
    next_capture_xrun_ = expect.xrun_every;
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
        // A silence that ends where a loss begins: at a play start it is
        // the new play's start-up, the loss is judged on its own.
        const Event &loss = events[i + 1];
        AddSilence(e, LandsOnPlayStart(loss) ? Cause::kStartup : SilenceCause(e));
        OnEvent(loss);
        ++i;
        continue;
      }
      OnEvent(e);
    }
    CountRemainingXruns();
    FinishXrunLoss();
    CountTail();
    return result_;
  }

 private:
  enum class Cause { kStartup, kXrun, kBeyond };

  // A resampler's ringing may stand between the two.
  bool Joined(const Event &silence, const Event &next) const {
    const double gap = static_cast<double>(next.offset) - (static_cast<double>(silence.offset) + silence.frames);
    return next.kind == Event::kLost && gap >= 0 && gap <= expect_.chunk;
  }

  // What the application handed over before the last pause and the card
  // never played. A converted direction's ramp rings for up to a chunk
  // before its step to silence; the step places the end to within the
  // ramp's tolerance and two source indices. Without a step (the end fell
  // on the ramp's wrap) the last frame that agreed does, give or take a
  // quarter of a chunk.
  void CountTail() {
    if (!expect_.playback || expect_.handed_over < 0 || tracker_.first_index() < 0) return;
    double last = tracker_.last_index();
    double slack = 0;
    if (tracker_.code().type != SignalCode::kPattern) {
      const double end = tracker_.end_index();
      last = end >= 0 ? end : last;
      slack = end >= 0 ? (tracker_.code().tolerance + 2) * expect_.scanned_per_index : expect_.chunk / 4;
    }
    const double missing = (expect_.handed_over - 1 - last) * expect_.scanned_per_index;
    if (missing <= slack) return;
    result_.tail_lost = missing;
    Note("the last %.0f frames handed over were never played", missing);
  }

  bool HasXruns() const { return expect_.xrun_every > 0; }

  Cause OnEvent(const Event &e) {
    if (HasXruns() && expect_.playback) MovePlaybackXrunTo(e);
    if (HasXruns() && !expect_.playback && e.kind == Event::kLost) MoveCaptureXrunTo(e);
    switch (e.kind) {
      case Event::kLeadingSilence:
        return AddSilence(e, Cause::kStartup);
      case Event::kTrailingSilence:
        return Cause::kStartup;  // after the last frame: no hole in the audio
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
    FinishXrunLoss();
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
    FinishXrunLoss();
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

  // The most one XRUN cost, once its losses are all counted.
  void FinishXrunLoss() {
    result_.xrun_lost_max = std::max(result_.xrun_lost_max, xrun_lost_);
    xrun_lost_ = 0;
  }

  // Silence before the tracker has found the signal, within the first two
  // chunks (a converter's start), or where a new play began is start-up
  // silence; anywhere else it is a hole in the audio.
  Cause SilenceCause(const Event &e) const {
    if (e.expected < 0 || e.signal < 2 * expect_.chunk) return Cause::kStartup;
    if (LandsOnPlayStart(e)) return Cause::kStartup;
    return Cause::kBeyond;
  }

  // Only the card's queue at an XRUN may be lost.
  Cause LossCause(const Event &e) {
    if (!InRecovery(e)) return Cause::kBeyond;
    xrun_seen_ = true;
    xrun_lost_ += e.frames;
    return xrun_lost_ <= expect_.xrun_loss_bound ? Cause::kXrun : Cause::kBeyond;
  }

  Cause AddSilence(const Event &e, Cause cause) {
    if (cause == Cause::kStartup) {
      result_.startup_silence += e.frames;
    } else {
      Beyond(e, &result_.beyond_silence);
    }
    return cause;
  }

  Cause AddLoss(const Event &e, Cause cause) {
    if (cause == Cause::kXrun) {
      result_.xrun_lost += e.frames;
    } else {
      Beyond(e, &result_.beyond_lost);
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
