// The pump's grid follows its card's clock. Each open stream's record holds
// its follower (the worker's alone) and the correction it applies, which
// any thread may read without a lock; the worker moves the stream's anchor
// by that correction once per step.
#include "pcm/kel_pcm_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_record.h"

namespace {

constexpr double kStepSeconds = 0.01;  // one chunk per step
// After the card starts, after every XRUN and after a fault, the ring's
// level moves on its own for a moment; nothing is learnt then.
constexpr int kSettleSteps = 100;
constexpr int kXrunSettleSteps = 50;
// The cushion is the mean fill over this many steps once settled; after an
// XRUN over fewer, so that a card with frequent XRUNs is still followed.
constexpr int kMeasureSteps = 100;
constexpr int kXrunMeasureSteps = 50;
// A card that has moved no frame for this long has stalled, though its
// state may still say it runs; what was learnt meanwhile is taken back.
constexpr int kStillSteps = 8;
// The device thread moves chunks in bursts of a card period, so a single
// reading is off by a few chunks; the loop sees the fill low-passed.
constexpr double kFilterSeconds = 0.7;
// A fill this close to the cushion is left alone: a card whose clock agrees
// with the system keeps the plain grid. Once the fill has stayed further
// away for 2 s (a stalled device thread only moves it for a moment), the
// stream follows for good, from that edge on.
constexpr double kDeadbandSeconds = 0.005;
constexpr int kStrayedSteps = 200;
// The loop: how fast the fill returns to the cushion, as the natural
// frequency of a critically damped loop. For its first 10 s of following it
// takes up the card's offset quickly (4000 ppm within about 15 s, the fill
// straying some 20 ms on the way); over the next 10 s its bandwidth narrows
// to an eighth, so that a reading off by a chunk moves the grid's rate
// little once the offset is known. A fill that strays this far from the
// cushion means the card's rate has moved: the loop widens again, further
// than at the start, since the 5000 ppm bound leaves it little room above
// a card's new rate to bring back what the fill strayed (a step from -4000
// to +4000 ppm is followed within about 19 s). A fill a fault left this far
// from a cushion held clear of the ring's ends is a place, not a rate: the
// loop widens only as at the start to bring it back.
constexpr double kAcquiringRadPerSecond = 0.25;
constexpr double kRewidenRadPerSecond = 0.45;
constexpr double kTrackingRadPerSecond = 0.03;
constexpr int kAcquireSteps = 1000;
constexpr int kNarrowSteps = 1000;
constexpr double kWidenSeconds = 0.008;
constexpr double kDamping = 1.0;

double Clamp(double v, double limit) { return v > limit ? limit : v < -limit ? -limit : v; }

}  // namespace

// A card that moves no frames has stalled, whatever its state says. The
// steps it took to see that are taken back.
bool KelPCMClockFollower::Stalled(const KelPCMClockSample &sample) {
  const auto frames = static_cast<uint32_t>(sample.cardFrames);
  if (frames == 0 && cardFrames_ == 0) return false;  // not known
  if (frames != cardFrames_) {
    cardFrames_ = frames;
    stillSteps_ = 0;
    if (holdSteps_ == 0) {
      filteredMoving_ = static_cast<float>(filtered_);
      integralMoving_ = static_cast<float>(integral_);
    }
    return false;
  }
  if (stillSteps_ >= kStillSteps) return true;  // stalled already
  if (++stillSteps_ < kStillSteps) return false;
  if (holdSteps_ == 0 && phase_ != Phase::kSettling && phase_ != Phase::kMeasuring) {
    filtered_ = filteredMoving_;
    integral_ = integralMoving_;
  }
  return true;
}

KelPCMClockFollower::Disturbance KelPCMClockFollower::Disturbed(const KelPCMClockSample &sample) {
  const bool recovered = sample.recoveries != recoveries_;
  const bool xrun = sample.xruns != xruns_;
  recoveries_ = sample.recoveries;
  xruns_ = sample.xruns;
  const bool stalled = Stalled(sample);
  if (!sample.running || recovered) return Disturbance::kFault;
  if (xrun) return Disturbance::kXrun;
  return stalled ? Disturbance::kStall : Disturbance::kNone;
}

// A fault that comes while one is being measured after keeps the level it
// began at; an afresh measurement outranks a step.
void KelPCMClockFollower::BeginHold(Fault fault, int settleSteps, int measureSteps) {
  const bool known = phase_ == Phase::kWatching || phase_ == Phase::kFollowing;
  if (known) {
    resume_ = phase_;
    fault_ = fault;
    phase_ = Phase::kMeasuring;
    measureSteps_ = static_cast<int16_t>(measureSteps);
  } else {
    if (fault_ != Fault::kNone && fault == Fault::kAfresh) fault_ = fault;
    measureSteps_ = static_cast<int16_t>(std::max<int>(measureSteps_, measureSteps));
  }
  holdSteps_ = static_cast<int16_t>(std::max<int>(holdSteps_, settleSteps));
  measured_ = 0;
  sum_ = 0;
  cardSum_ = 0;
}

bool KelPCMClockFollower::Hold(const KelPCMClockSample &sample) {
  const Disturbance disturbance = Disturbed(sample);
  if (!seenRunning_ && sample.running) {
    seenRunning_ = true;
    holdSteps_ = static_cast<int16_t>(kSettleSteps);
  } else if (disturbance == Disturbance::kStall && holdSteps_ > 0) {
    // A card refilled after an XRUN stands still for a moment too: the
    // hold goes on until it moves again.
    holdSteps_ = static_cast<int16_t>(std::max<int>(holdSteps_, kXrunSettleSteps));
  } else if (disturbance == Disturbance::kXrun && seenRunning_) {
    BeginHold(Fault::kStep, kXrunSettleSteps, kXrunMeasureSteps);
  } else if (disturbance != Disturbance::kNone && seenRunning_) {
    BeginHold(disturbance == Disturbance::kFault ? Fault::kAfresh : Fault::kStep, kSettleSteps, kMeasureSteps);
  }
  if (!sample.running) return true;
  if (holdSteps_ == 0) return false;
  --holdSteps_;
  return true;
}

// Positive when the pump should go faster: a playback ring below its
// cushion, or a capture ring above it.
double KelPCMClockFollower::ErrorSeconds(const KelPCMClockSample &sample) const {
  return sample.capture ? filtered_ - reference_ : reference_ - filtered_;
}

void KelPCMClockFollower::Reanchored() {
  if (phase_ != Phase::kSettling && phase_ != Phase::kMeasuring) return;
  if (fault_ == Fault::kNone) phase_ = Phase::kSettling;
  holdSteps_ = static_cast<int16_t>(kSettleSteps);
  measured_ = 0;
  sum_ = 0;
  cardSum_ = 0;
}

// The cushion keeps the fill's peaks a chunk clear of both ends of the
// ring, so that a level a fault left near an end is not held there. `card`
// is what the card held of the fill on average: the ring's ends lie that
// much further up.
double KelPCMClockFollower::Bounded(double cushion, double usable, double card) const {
  if (usable <= 0) return cushion;  // the ring's size is not known
  const double margin = (highest_ - lowest_) / 2 + kStepSeconds;
  if (2 * margin >= usable) return cushion;
  return std::min(std::max(cushion, card + margin), card + usable - margin);
}

// After an XRUN or a stall the card ran on, so the fill's error from before
// still stands: the cushion moves by the step the fault made in the fill.
// After the card stopped running normally the cushion is what the fill is
// now, measured afresh.
void KelPCMClockFollower::Remeasured(double mean, double usable, double card) {
  if (fault_ == Fault::kStep) {
    // A step within the deadband is the readings' noise (the fill swings
    // by a card period's burst), not the fault's: taken XRUN after XRUN, it
    // would walk the cushion away.
    const double step = std::fabs(mean - filtered_) > kDeadbandSeconds ? mean - filtered_ : 0;
    reference_ = Bounded(reference_ + step, usable, card);
  } else {
    reference_ = Bounded(mean, usable, card);
    edgeSign_ = 0;
  }
  pullingBack_ = std::fabs(mean - reference_) > kWidenSeconds;
  filtered_ = mean;
  phase_ = resume_;
  fault_ = Fault::kNone;
}

void KelPCMClockFollower::Measure(const KelPCMClockSample &sample, double fill) {
  const auto level = static_cast<float>(fill);
  if (measured_ == 0) lowest_ = highest_ = level;
  lowest_ = std::min(lowest_, level);
  highest_ = std::max(highest_, level);
  sum_ += fill;
  cardSum_ += static_cast<float>(static_cast<double>(sample.cardBytes) / sample.chunkBytes * kStepSeconds);
  if (++measured_ < measureSteps_) return;
  const double usable = static_cast<double>(sample.capacityBytes) / sample.chunkBytes * kStepSeconds;
  const double mean = sum_ / measured_;
  const double card = cardSum_ / measured_;
  measureSteps_ = static_cast<int16_t>(kMeasureSteps);
  if (fault_ != Fault::kNone) {
    Remeasured(mean, usable, card);
    return;
  }
  reference_ = Bounded(mean, usable, card);
  filtered_ = mean;
  phase_ = Phase::kWatching;
}

double KelPCMClockFollower::NaturalRadPerSecond() const {
  const double wide = rewidened_ ? kRewidenRadPerSecond : kAcquiringRadPerSecond;
  if (followedSteps_ <= kAcquireSteps) return wide;
  const double narrowed = std::min(1.0, static_cast<double>(followedSteps_ - kAcquireSteps) / kNarrowSteps);
  return wide * std::pow(kTrackingRadPerSecond / wide, narrowed);
}

void KelPCMClockFollower::Correct(double error) {
  // Only a loop that has begun to narrow widens again: while it takes up
  // the offset, the fill strays on its way anyway.
  const bool strayed = std::fabs(error) > kWidenSeconds;
  if (followedSteps_ > kAcquireSteps && strayed) {
    followedSteps_ = 0;
    rewidened_ = !pullingBack_;
  }
  if (!strayed) pullingBack_ = false;
  // The loop narrows only once the fill is back near its cushion: narrowed,
  // what it still strays would be given back at a few hundred ppm for tens
  // of seconds.
  const bool holdsWide = followedSteps_ == kAcquireSteps && std::fabs(error) > kDeadbandSeconds;
  if (followedSteps_ <= kAcquireSteps + kNarrowSteps && !holdsWide) ++followedSteps_;
  const double natural = NaturalRadPerSecond();
  const double proportional = 2 * kDamping * natural * 1e6;  // ppm per second of fill error
  const double integralGain = natural * natural * 1e6;        // ppm per second of fill error, per second
  // As the bandwidth narrows or widens, the integral takes over what the
  // proportional part no longer gives (or gives up what it gives more), a
  // little at every step, so the rate does not jump.
  if (proportional_ > 0) integral_ += (proportional_ - proportional) * error;
  proportional_ = static_cast<float>(proportional);
  // While the correction stands at its bound the integral does not grow
  // further, so that it has nothing to unwind once the fill is back.
  const double integral = Clamp(integral_ + integralGain * error * kStepSeconds, kMaxPpm);
  const bool bound = std::fabs(integral + proportional * error) > kMaxPpm;
  if (!bound || std::fabs(integral) < std::fabs(integral_)) integral_ = integral;
  const double wanted = Clamp(integral_ + proportional * error, kMaxPpm);
  ppm_ += Clamp(wanted - ppm_, kMaxSlewPpmPerStep);
}

double KelPCMClockFollower::Step(const KelPCMClockSample &sample) {
  if (sample.chunkBytes <= 0 || Hold(sample)) return ppm_;  // the rate it had, nothing learnt
  const double fill = static_cast<double>(sample.fillBytes) / sample.chunkBytes * kStepSeconds;
  if (phase_ == Phase::kSettling) phase_ = Phase::kMeasuring;
  if (phase_ == Phase::kMeasuring) {
    Measure(sample, fill);
    return ppm_;
  }
  filtered_ += (fill - filtered_) * (kStepSeconds / kFilterSeconds);
  const double error = ErrorSeconds(sample);
  if (phase_ == Phase::kWatching) {
    strayedSteps_ = static_cast<int16_t>(std::fabs(error) <= kDeadbandSeconds ? 0 : strayedSteps_ + 1);
    if (strayedSteps_ < kStrayedSteps) return ppm_;
    edgeSign_ = static_cast<int8_t>(error < 0 ? -1 : 1);
    phase_ = Phase::kFollowing;
  }
  Correct(error - edgeSign_ * kDeadbandSeconds);
  return ppm_;
}

namespace {

// The figures of one direction's device ring, from its table's probe.
KelPCMClockSample KelPCMClockSampleOfBlock(const KelPCMRecord *r, const KelPCMFormat *b, bool capture) {
  KelPCMClockSample sample{};
  sample.capture = capture;
  sample.chunkBytes = !capture && b->reSampleRate != 0 ? b->reBufferSize : b->bufferSize;
  if (r->device == nullptr || r->device->probe == nullptr || b->hctx == nullptr) return sample;
  KelPCMDeviceFigures figures;
  r->device->probe(b->hctx, &figures);
  sample.running = KelALSAMovesAudio(figures.state) && figures.ringCapacity > 0;
  // The device thread moves audio between the ring and the card a whole
  // chunk at a time, so the ring alone tells the card's lead only to 10 ms:
  // a fill that agrees with the card for seconds, then jumps a chunk. What
  // the card holds (its delay, aged to now: ready to read, or queued to
  // play with the chunk in the device thread's hand) makes it exact.
  const int32_t frameBytes = !capture && b->reSampleRate != 0 ? b->reFramePerBytes : b->framePerBytes;
  const int32_t cardFrames = figures.cardDelayFrames + (capture ? 0 : figures.heldFrames);
  sample.cardBytes = cardFrames * frameBytes;
  sample.fillBytes = figures.ringBytes + sample.cardBytes;
  sample.xruns = figures.xruns;
  sample.recoveries = figures.recoveries;
  sample.cardFrames = figures.cardFrames;
  sample.capacityBytes = figures.ringCapacity;
  return sample;
}

// The ring the grid follows: its playback card's when it has one (a loop
// across two cards then paces its capture side to the grid), else its
// capture card's.
KelPCMClockSample KelPCMClockSampleOf(const KelPCMRecord *r) {
  const KelPCM *s = &r->pcm;
  const bool playback = (s->playMode & KELPCM_PLAYBACK) != 0;
  return KelPCMClockSampleOfBlock(r, playback ? &s->playback : &s->capture, !playback);
}

KelPCMClockState &ClockOf(const KelPCM *s) { return const_cast<KelPCMRecord *>(KelRecordOf(s))->clock; }

// The capture card's offset from the system's clock: the grid's and the
// capture side's own, compounded.
int32_t CompoundPpm(double grid, double capture) {
  return static_cast<int32_t>(std::lround(((1 + grid * 1e-6) * (1 + capture * 1e-6) - 1) * 1e6));
}

}  // namespace

void KelPCMClockAttach(const KelPCM *s) {
  if (s == nullptr) return;
  KelPCMClockState &clock = ClockOf(s);
  clock.follower = KelPCMClockFollower();
  clock.runBase = 0;
  clock.trimUs = 0;
  clock.carryUs = 0;
  clock.attached = true;
  clock.ppm.store(0, std::memory_order_relaxed);
  clock.capturePpm.store(0, std::memory_order_relaxed);
  KelPCMCapturePaceFree(&clock.pace);
  if (KelPCMLoopsAcrossCards(s) && s->capture.hctx != nullptr && s->capture.devOps.read != nullptr) {
    clock.pace = KelPCMCapturePaceNew(&s->capture);
  }
  const int paced = clock.pace != nullptr ? KELPCM_LOOP : 0;
  clock.directions.store((s->playMode & (KELPCM_PLAYBACK | KELPCM_CAPTURE)) | paced, std::memory_order_relaxed);
}

void KelPCMClockDetach(const KelPCM *s) {
  if (s == nullptr) return;
  KelPCMClockState &clock = ClockOf(s);
  clock.attached = false;
  clock.ppm.store(0, std::memory_order_relaxed);
  clock.directions.store(0, std::memory_order_relaxed);
  KelPCMCapturePaceFree(&clock.pace);
}

int KelPCMReadCaptureChunk(KelPCM *s) {
  KelPCMFormat *b = &s->capture;
  KelPCMClockState &clock = ClockOf(s);
  if (clock.attached && clock.pace != nullptr) return KelPCMCapturePaceRead(clock.pace, b);
  return b->devOps.read(b->hctx, b->buffer, b->bufferSize, b->framePerBytes);
}

uint64_t KelPCMClockAnchor(const KelPCM *s) {
  if (s == nullptr) return 0;
  const KelPCMRecord *r = KelRecordOf(s);
  KelPCMClockState &clock = ClockOf(s);
  if (!clock.attached) return s->baseTimeUs;
  if (clock.runBase != s->baseTimeUs) {  // a new run starts on its own anchor
    if (clock.runBase != 0) clock.follower.Reanchored();
    if (clock.runBase != 0 && clock.pace != nullptr) KelPCMCapturePaceReanchored(clock.pace);
    clock.runBase = s->baseTimeUs;
    clock.trimUs = 0;
    clock.carryUs = 0;
  }
  const double ppm = clock.follower.Step(KelPCMClockSampleOf(r));
  clock.ppm.store(static_cast<int32_t>(std::lround(ppm)), std::memory_order_relaxed);
  if (clock.pace != nullptr) {
    const double capture = KelPCMCapturePaceFollow(clock.pace, KelPCMClockSampleOfBlock(r, &s->capture, true));
    clock.capturePpm.store(CompoundPpm(ppm, capture), std::memory_order_relaxed);
  }
  clock.carryUs += ppm * 1e-6 * static_cast<double>(kChunkPeriodUs);
  const double whole = std::trunc(clock.carryUs);
  clock.trimUs += static_cast<int64_t>(whole);
  clock.carryUs -= whole;
  const int64_t anchor = static_cast<int64_t>(s->baseTimeUs) - clock.trimUs;
  return anchor > 0 ? static_cast<uint64_t>(anchor) : 1;
}

int32_t KelPCMGridCorrectionPpm(const KelPCM *s, int direction) {
  if (s == nullptr) return 0;
  const KelPCMClockState &clock = KelRecordOf(s)->clock;
  const int32_t directions = clock.directions.load(std::memory_order_relaxed);
  if ((directions & direction) == 0) return 0;
  if (direction == KELPCM_CAPTURE && (directions & KELPCM_LOOP) != 0) {
    return clock.capturePpm.load(std::memory_order_relaxed);
  }
  return clock.ppm.load(std::memory_order_relaxed);
}
