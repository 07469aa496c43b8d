// Signals in which every frame names its place in the source, and a
// tracker that finds every frame lost, repeated or replaced by silence.
//
// Unconverted stereo directions carry the simulated card's index pattern:
// each frame names its index exactly. Converted directions carry a ramp
// (a slow sawtooth from 3000 to 29000): a resampler keeps a ramp a ramp, so
// the value of a frame still names its index, to a few samples, and a jump
// in the ramp is a jump in the stream. The ramp stays clear of zero, also
// where a resampler rings at its wrap, so frames near zero are silence
// even when the resampler has smeared the silence's edges. Losses in a
// converted direction are seen to a quarter of a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// How the frames of one scanned stream name their source index.
struct SignalCode {
  enum Type { kPattern, kRamp } type = kPattern;
  unsigned channels = 2;       // of the scanned frames
  double value_per_index = 1;  // ramp: value change per source index
  double period = 0;           // ramp: source indices per cycle; 0 = no wrap
  double index_per_frame = 1;  // source indices per scanned frame (rate ratio)
  double tolerance = 0.5;      // in source indices
  double gain_tolerance = 0;   // ramp: a resampler's gain is not exactly 1, so the value
                               // may stray by this part of how far it moved since the anchor
  int settle_frames = 1;       // frames that must agree before a new place is taken
  int silence_level = 0;       // frames no further from zero than this are silent
  int min_silence_frames = 1;  // shorter runs of silent frames are signal
  double min_jump_frames = 1;  // smaller jumps are resampler blur, not losses
};

// Index pattern of the card, scanned at the rate it was made at.
SignalCode PatternCode();
// A ramp made at `source_rate` whose value rises by `value_per_index` per
// frame, scanned after conversion to `scanned_rate` and `channels`.
SignalCode RampCode(double value_per_index, int source_rate, int scanned_rate, unsigned channels);

// Sample of the ramp at a source index.
int16_t RampValue(int64_t index, double value_per_index);
// Interleaved frames [first, first + count) of the pattern or of a ramp.
void FillPattern(int16_t *out, int64_t first, size_t count, unsigned channels);
void FillRamp(int16_t *out, int64_t first, size_t count, unsigned channels, double value_per_index);

struct Event {
  enum Kind { kLeadingSilence, kSilence, kTrailingSilence, kLost, kRepeated, kInvalid } kind;
  int64_t offset = 0;   // frames scanned before it, silence included
  int64_t signal = 0;   // signal frames scanned before it
  double frames = 0;    // frames lost, repeated (positive), silent or invalid
  double expected = 0;  // source index the stream should have gone on with
  double landed = -1;   // source index it went on with (-1: none followed)
};

const char *KindName(Event::Kind kind);

// Scans a stream frame by frame with bounded memory; events beyond the
// reserved number are counted, not kept (it runs in stream callbacks).
class ContinuityTracker {
 public:
  ContinuityTracker(const SignalCode &code, size_t max_events = 4096);
  void Scan(const int16_t *samples, size_t frames);
  // Closes a run of silence at the end of the stream.
  void Finish();

  const std::vector<Event> &events() const { return events_; }
  size_t events_dropped() const { return dropped_; }
  int64_t frames() const { return frames_; }
  int64_t signal_frames() const { return signal_; }
  bool locked() const { return locked_; }
  double first_index() const { return first_index_; }
  double last_index() const { return index_at_good_; }
  // Ramp: the source index where the signal stepped down to silence after
  // the last frame that agreed (a resampler rings there, so that frame may
  // lie well before the end); -1 when no such step followed it.
  double end_index() const { return fall_signal_ > signal_at_good_ ? fall_index_ : -1; }
  int64_t last_signal_offset() const { return last_signal_offset_; }
  const SignalCode &code() const { return code_; }

 private:
  void ScanFrame(const int16_t *frame);
  bool IsSilent(const int16_t *frame) const;
  void EndZeroRun();
  void ScanSignal(const int16_t *frame);
  bool Decode(const int16_t *frame, double *index) const;
  double Wrap(double delta) const;
  double ValueOf(double index) const;
  bool Agrees(double measured, double predicted, double reference_value) const;
  double Predicted() const;
  double CandidateLine() const;
  double CandidateStart() const;
  bool Settled(double measured);
  void Lock(double measured);
  void Follow(double measured);
  void NoteFall(const int16_t *frame);
  void Emit(const Event &event);
  void EmitInvalid();

  SignalCode code_;
  std::vector<Event> events_;
  size_t dropped_ = 0;
  int64_t frames_ = 0;
  int64_t signal_ = 0;
  int64_t zero_run_ = 0;
  int64_t zero_offset_ = 0;
  int64_t invalid_run_ = 0;
  int64_t invalid_offset_ = 0;
  bool locked_ = false;
  double first_index_ = -1;
  double index_at_good_ = 0;    // source index of the last frame that agreed
  int64_t signal_at_good_ = 0;  // signal frames before that frame
  double lock_value_ = 0;       // sample value where the place was last anchored
  double fall_index_ = -1;      // where the signal last fell below half the ramp's value
  int64_t fall_signal_ = -1;    // signal frames before that frame
  int64_t last_signal_offset_ = -1;
  bool candidate_ = false;
  double candidate_index_ = 0;
  double candidate_value_ = 0;
  int64_t candidate_signal_ = 0;
  int64_t candidate_offset_ = 0;
  int candidate_count_ = 0;
  bool silence_open_ = false;  // the last event is a silence waiting for what follows
};

// Scans a raw S16_LE file in blocks from `from_byte`, so files of any length
// fit; returns the byte offset after the last whole frame scanned, where a
// later call for the same growing file goes on.
int64_t ScanFile(const std::string &path, ContinuityTracker *tracker, int64_t from_byte = 0);

}  // namespace soak
