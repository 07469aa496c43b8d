#include "bench/soak/soak_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/simcard/sim_pattern.h"

namespace soak {
namespace {

// A resampler overshoots a jump by about 9 %: 2300 on the way down from
// 29000 and on the way up from 3000, so the ramp neither clips nor nears zero.
constexpr double kRampLow = 3000;
constexpr double kRampSpan = 26000;
constexpr int kRampSilenceLevel = 300;
constexpr double kRampToleranceValue = 6;      // resampler error on a ramp, in sample values
constexpr double kRampGainTolerance = 0.0005;  // measured: the converter's gain on a ramp is within 0.0003 of 1
constexpr int64_t kPatternPeriod = static_cast<int64_t>(ostrel_sim::kPatternPeriod);

}  // namespace

SignalCode PatternCode() { return SignalCode{}; }

SignalCode RampCode(double value_per_index, int source_rate, int scanned_rate, unsigned channels) {
  SignalCode code;
  code.type = SignalCode::kRamp;
  code.channels = channels;
  code.value_per_index = value_per_index;
  code.period = kRampSpan / value_per_index;
  code.index_per_frame = static_cast<double>(source_rate) / scanned_rate;
  code.tolerance = kRampToleranceValue / value_per_index;
  code.gain_tolerance = kRampGainTolerance;
  code.settle_frames = std::max(8, scanned_rate * 3 / 2000);  // 1.5 ms
  code.silence_level = kRampSilenceLevel;
  code.min_silence_frames = std::max(8, scanned_rate / 2000);  // 0.5 ms
  code.min_jump_frames = scanned_rate / 400.0;                 // a quarter of a chunk
  return code;
}

int16_t RampValue(int64_t index, double value_per_index) {
  const double phase = std::fmod(static_cast<double>(index) * value_per_index, kRampSpan);
  return static_cast<int16_t>(std::lround(kRampLow + phase));
}

void FillPattern(int16_t *out, int64_t first, size_t count, unsigned channels) {
  for (size_t f = 0; f < count; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      *out++ = ostrel_sim::PatternSample(static_cast<uint64_t>(first) + f, c, channels);
    }
  }
}

void FillRamp(int16_t *out, int64_t first, size_t count, unsigned channels, double value_per_index) {
  for (size_t f = 0; f < count; ++f) {
    const int16_t value = RampValue(first + static_cast<int64_t>(f), value_per_index);
    for (unsigned c = 0; c < channels; ++c) *out++ = value;
  }
}

const char *KindName(Event::Kind kind) {
  switch (kind) {
    case Event::kLeadingSilence:
      return "leading silence";
    case Event::kSilence:
      return "silence";
    case Event::kTrailingSilence:
      return "trailing silence";
    case Event::kLost:
      return "lost";
    case Event::kRepeated:
      return "repeated";
    case Event::kInvalid:
      return "invalid";
  }
  return "?";
}

ContinuityTracker::ContinuityTracker(const SignalCode &code, size_t max_events) : code_(code) {
  events_.reserve(max_events);
}

void ContinuityTracker::Scan(const int16_t *samples, size_t frames) {
  for (size_t f = 0; f < frames; ++f) ScanFrame(samples + f * code_.channels);
}

bool ContinuityTracker::IsSilent(const int16_t *frame) const {
  for (unsigned c = 0; c < code_.channels; ++c) {
    if (std::abs(frame[c]) > code_.silence_level) return false;
  }
  return true;
}

void ContinuityTracker::ScanFrame(const int16_t *frame) {
  if (IsSilent(frame)) {
    if (zero_run_++ == 0) zero_offset_ = frames_;
  } else {
    EndZeroRun();
    ScanSignal(frame);
  }
  ++frames_;
}

// A run of silent frames is silence when it is long enough; shorter runs
// are the signal passing through zero and count as signal frames. Silence
// holds the source where it was: the frames since the last one that agreed
// (a resampler's ringing into the silence) do not move it on.
void ContinuityTracker::EndZeroRun() {
  if (zero_run_ == 0) return;
  if (signal_ == 0) {
    Emit(Event{Event::kLeadingSilence, zero_offset_, 0, static_cast<double>(zero_run_), -1, -1});
  } else if (zero_run_ >= code_.min_silence_frames) {
    const double expected = locked_ ? index_at_good_ + code_.index_per_frame : -1;
    Emit(Event{Event::kSilence, zero_offset_, signal_, static_cast<double>(zero_run_), expected, -1});
    signal_at_good_ = signal_ - 1;
    candidate_ = false;
  } else {
    signal_ += zero_run_;
  }
  zero_run_ = 0;
}

void ContinuityTracker::ScanSignal(const int16_t *frame) {
  double measured = 0;
  if (!Decode(frame, &measured)) {
    if (invalid_run_++ == 0) invalid_offset_ = frames_;
    ++signal_;
    return;
  }
  EmitInvalid();
  if (silence_open_) events_.back().landed = measured;
  silence_open_ = false;
  last_signal_offset_ = frames_;
  if (locked_) {
    Follow(measured);
    if (code_.type == SignalCode::kRamp) NoteFall(frame);
  } else if (Settled(measured)) {
    Lock(measured);
    first_index_ = CandidateStart();
  }
  ++signal_;
}

bool ContinuityTracker::Decode(const int16_t *frame, double *index) const {
  if (code_.type == SignalCode::kRamp) {
    *index = (frame[0] - kRampLow) / code_.value_per_index;
    return true;
  }
  if (code_.channels != 2) return false;
  const int64_t low = frame[0] - 1;
  const int64_t high = -1 - frame[1];
  if (low < 0 || low >= kPatternPeriod || high < 0 || high >= kPatternPeriod) return false;
  *index = static_cast<double>(high * kPatternPeriod + low);
  return true;
}

double ContinuityTracker::Wrap(double delta) const {
  if (code_.period <= 0) return delta;
  delta = std::fmod(delta, code_.period);
  if (delta >= code_.period / 2) delta -= code_.period;
  if (delta < -code_.period / 2) delta += code_.period;
  return delta;
}

double ContinuityTracker::ValueOf(double index) const { return index * code_.value_per_index + kRampLow; }

// A resampler's gain is not exactly 1, so a frame may stray from the line
// through the reference frame by that part of how far its value has moved.
bool ContinuityTracker::Agrees(double measured, double predicted, double reference_value) const {
  const double moved = std::fabs(ValueOf(measured) - reference_value);
  const double tolerance = code_.tolerance + code_.gain_tolerance * moved / code_.value_per_index;
  return std::fabs(Wrap(measured - predicted)) <= tolerance;
}

double ContinuityTracker::Predicted() const {
  return index_at_good_ + static_cast<double>(signal_ - signal_at_good_) * code_.index_per_frame;
}

double ContinuityTracker::CandidateLine() const {
  return candidate_index_ + static_cast<double>(signal_ - candidate_signal_) * code_.index_per_frame;
}

double ContinuityTracker::CandidateStart() const {
  return index_at_good_ - static_cast<double>(signal_ - candidate_signal_) * code_.index_per_frame;
}

// Frames that agree with each other for settle_frames in a row: a new place
// the stream has settled at, past any ringing of a resampler.
bool ContinuityTracker::Settled(double measured) {
  if (candidate_ && Agrees(measured, CandidateLine(), candidate_value_))
    return ++candidate_count_ >= code_.settle_frames;
  const double near = locked_ ? Predicted() : measured;
  candidate_ = true;
  candidate_index_ = near + Wrap(measured - near);
  candidate_value_ = ValueOf(measured);
  candidate_signal_ = signal_;
  candidate_offset_ = frames_;
  candidate_count_ = 1;
  return candidate_count_ >= code_.settle_frames;
}

// Anchored at the frame that settled, the one furthest from the ringing.
void ContinuityTracker::Lock(double measured) {
  const double line = CandidateLine();
  index_at_good_ = line + Wrap(measured - line);
  signal_at_good_ = signal_;
  lock_value_ = ValueOf(measured);
  locked_ = true;
  candidate_ = false;
}

// The source moves on by index_per_frame exactly; a frame that agrees
// within the tolerance confirms that, and is not taken for the new place,
// so a resampler's error cannot walk the place away.
void ContinuityTracker::Follow(double measured) {
  const double predicted = Predicted();
  if (Agrees(measured, predicted, lock_value_)) {
    index_at_good_ = predicted;
    signal_at_good_ = signal_;
    candidate_ = false;
    return;
  }
  if (!Settled(measured)) return;
  Lock(measured);
  const double jump = Wrap(index_at_good_ - predicted) / code_.index_per_frame;
  if (std::fabs(jump) < code_.min_jump_frames) return;
  const double landed = CandidateStart();
  const double expected = landed - jump * code_.index_per_frame;
  Emit(Event{jump > 0 ? Event::kLost : Event::kRepeated, candidate_offset_, candidate_signal_, std::fabs(jump),
             expected, landed});
}

// The first frame after the last one that agreed to fall below half the
// ramp's value there is the middle of a step down: half a source index past
// the last frame before it, however long the resampler rings on either side.
// A wrap of the ramp falls too, but frames agree again after it.
void ContinuityTracker::NoteFall(const int16_t *frame) {
  if (fall_signal_ > signal_at_good_) return;
  const double value = RampValue(std::llround(index_at_good_), code_.value_per_index);
  if (frame[0] >= value / 2) return;
  fall_index_ = Predicted() - 0.5;
  fall_signal_ = signal_;
}

void ContinuityTracker::Emit(const Event &event) {
  silence_open_ = false;
  if (events_.size() >= events_.capacity()) {
    ++dropped_;
    return;
  }
  events_.push_back(event);
  silence_open_ = event.kind == Event::kSilence || event.kind == Event::kLeadingSilence;
}

void ContinuityTracker::EmitInvalid() {
  if (invalid_run_ == 0) return;
  Emit(Event{Event::kInvalid, invalid_offset_, signal_ - invalid_run_, static_cast<double>(invalid_run_), -1, -1});
  invalid_run_ = 0;
}

void ContinuityTracker::Finish() {
  EmitInvalid();
  if (zero_run_ == 0) return;
  if (signal_ == 0) {
    Emit(Event{Event::kLeadingSilence, zero_offset_, 0, static_cast<double>(zero_run_), -1, -1});
  } else if (zero_run_ >= code_.min_silence_frames) {
    Emit(Event{Event::kTrailingSilence, zero_offset_, signal_, static_cast<double>(zero_run_), -1, -1});
  }
  zero_run_ = 0;
}

int64_t ScanFile(const std::string &path, ContinuityTracker *tracker, int64_t from_byte) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return from_byte;
  const size_t frame_bytes = tracker->code().channels * sizeof(int16_t);
  std::vector<int16_t> block(65536 * tracker->code().channels);
  const size_t block_bytes = block.size() * sizeof(int16_t);
  int64_t position = from_byte;
  for (;;) {
    const ssize_t got = pread(fd, block.data(), block_bytes, position);
    if (got <= 0) break;
    const size_t frames = static_cast<size_t>(got) / frame_bytes;
    if (frames == 0) break;
    tracker->Scan(block.data(), frames);
    position += static_cast<int64_t>(frames * frame_bytes);
  }
  close(fd);
  return position;
}

}  // namespace soak
