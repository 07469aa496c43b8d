// Following a card's clock: the pump keeps its 10 ms grid on the monotonic
// clock, the card plays or captures on its own crystal, and the device ring
// between them fills or empties by the difference. The follower watches the
// ring's fill once per step and trims the grid's rate so that the ring holds
// the level it settled at when the card started (its cushion): a
// proportional-integral correction in ppm, bounded and slewed, that stays
// exactly 0 while card and system agree. Not exported.
#pragma once

#include <stdint.h>

// What the follower sees of the ring it follows at one step.
struct KelPCMClockSample {
  bool running;        // the card moves audio (otherwise nothing is learnt)
  bool capture;        // the ring is filled by the card, not by the pump
  int32_t fillBytes;   // bytes between the pump and the card: the device ring's and the card's
  int32_t cardBytes;   // of those, what the card holds (and the chunk in the device thread's hand)
  int32_t chunkBytes;  // bytes of one 10 ms chunk on the card's side
  uint32_t xruns;      // XRUNs the card had so far
  uint32_t recoveries; // times the card came back from a fault
  uint64_t cardFrames; // frames the card has moved; 0 while unknown
  int32_t capacityBytes;  // bytes the ring can hold; 0 while unknown
};

class KelPCMClockFollower {
 public:
  // The bounds: the grid's period stays within half a per cent of 10 ms, and
  // moves by at most 1 us from one step to the next.
  static constexpr double kMaxPpm = 5000;
  static constexpr double kMaxSlewPpmPerStep = 100;

  // One pump step; returns the correction for the next period, in ppm
  // (positive: the card is fast and the grid's period is shortened).
  double Step(const KelPCMClockSample &sample);
  // The pump gave up lost time and began a new run: a cushion still being
  // measured is measured again; one already held is restored.
  void Reanchored();
  double ppm() const { return ppm_; }
  // The fill level held, in seconds of audio; valid once following.
  double cushionSeconds() const { return reference_; }
  bool following() const { return phase_ == Phase::kFollowing; }

 private:
  enum class Phase : uint8_t { kSettling, kMeasuring, kWatching, kFollowing };
  // What a fault left of the cushion: after an XRUN or a stall the card
  // ran on, so the fill's error from before still stands and the cushion
  // moves by the step the fault made; after the card stopped running
  // normally it is measured afresh.
  enum class Fault : uint8_t { kNone, kStep, kAfresh };
  enum class Disturbance { kNone, kXrun, kStall, kFault };

  double ErrorSeconds(const KelPCMClockSample &sample) const;
  bool Hold(const KelPCMClockSample &sample);
  Disturbance Disturbed(const KelPCMClockSample &sample);
  bool Stalled(const KelPCMClockSample &sample);
  void BeginHold(Fault fault, int settleSteps, int measureSteps);
  void Measure(const KelPCMClockSample &sample, double fill);
  void Remeasured(double mean, double usable, double card);
  double Bounded(double cushion, double usable, double card) const;
  double NaturalRadPerSecond() const;
  void Correct(double error);

  // Every stream's record holds one: kept small, single precision where
  // a figure is only compared or restored.
  double sum_ = 0;
  double reference_ = 0;  // the cushion, seconds of audio
  double filtered_ = 0;   // the fill, low-passed; while a fault is measured after, as it began
  double integral_ = 0;   // ppm
  double ppm_ = 0;
  float filteredMoving_ = 0;  // the filtered fill and integral as the card last moved
  float integralMoving_ = 0;
  float lowest_ = 0, highest_ = 0;  // the fill's swing while measured
  float cardSum_ = 0;       // the card's part of sum_
  float proportional_ = 0;  // the gain of the last step, ppm per second of error
  uint32_t xruns_ = 0;
  uint32_t recoveries_ = 0;
  uint32_t cardFrames_ = 0;  // the low bits: enough to see that frames moved
  int16_t holdSteps_ = 0;
  int16_t stillSteps_ = 0;   // steps the card has moved no frame, up to the stall's
  int16_t measured_ = 0;
  int16_t measureSteps_ = 100;  // steps the cushion being measured takes
  int16_t strayedSteps_ = 0;  // steps in a row the fill has been outside the band
  int16_t followedSteps_ = 0;
  Phase phase_ = Phase::kSettling;
  Phase resume_ = Phase::kSettling;  // the phase a re-measurement returns to
  Fault fault_ = Fault::kNone;       // the fault being re-measured after
  int8_t edgeSign_ = 0;  // where following began: the deadband's edge on this side of the cushion, or 0
  bool seenRunning_ = false;
  bool rewidened_ = false;    // the loop widened again after it had narrowed
  bool pullingBack_ = false;  // a fault left the fill off its cushion; cleared once back
};
