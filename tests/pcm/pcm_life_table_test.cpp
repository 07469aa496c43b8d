// The stream life table, walked pair by pair: what each (stage, event)
// does must keep a stream from being released twice, released while open
// elsewhere, or kept forever.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pcm/kel_pcm_lifecycle.h"

namespace {

using S = KelStreamStage;
using E = KelStreamEvent;
using A = KelStreamAction;

std::string Pair(S s, E e) { return std::string(KelStreamStageName(s)) + " x " + KelStreamEventName(e); }

template <typename F>
void ForEachPair(F f) {
  for (int s = 0; s < kStreamStages; ++s) {
    for (int e = 0; e < kStreamEvents; ++e) f(static_cast<S>(s), static_cast<E>(e));
  }
}

bool Listed(S s) { return s == S::kOpen || s == S::kPausing; }

TEST(StreamLifeTable, EveryPairKeepsTheReleaseRules) {
  ForEachPair([](S stage, E event) {
    const KelStreamStep step = KelStreamTransition(stage, event);
    const bool releases = step.action == A::kCloseAndFree || step.action == A::kFreeUnplayed;
    // One releaser: only a releasing action enters closing, and only from
    // a stage that is not closing already.
    EXPECT_EQ(releases, step.next == S::kClosing && stage != S::kClosing) << Pair(stage, event);
    // An open stream's devices are closed by the close, anything else by
    // the plain release.
    if (step.action == A::kCloseAndFree) {
      EXPECT_TRUE(Listed(stage)) << Pair(stage, event);
    }
    if (step.action == A::kFreeUnplayed) {
      EXPECT_FALSE(Listed(stage)) << Pair(stage, event);
    }
    // The record is kept only once its release is done.
    EXPECT_EQ(step.next == S::kReleased && stage != S::kReleased, stage == S::kClosing && event == E::kReleased)
        << Pair(stage, event);
    // Opening and resuming happen on a play only; an open stream is never
    // opened twice.
    if (step.action == A::kOpen) {
      EXPECT_TRUE(event == E::kPlayed && !Listed(stage)) << Pair(stage, event);
    }
    if (step.action == A::kResume) {
      EXPECT_TRUE(Listed(stage)) << Pair(stage, event);
    }
    if (stage == S::kReleased) {
      EXPECT_EQ(A::kNone, step.action) << Pair(stage, event);
    }
  });
}

// The faults streams had: a pause for another stream, none, or a stream
// never played ended the worker's live stream; a refused stream kept its
// buffers; a stream without a worker could not be released.
TEST(StreamLifeTable, PausesReachOnlyTheirOwnStream) {
  struct Case {
    S stage;
    E event;
    S next;
    A action;
  };
  const Case cases[] = {
      {S::kOpen, E::kContinueInPause, S::kOpen, A::kResume},        // a stray pause leaves it playing
      {S::kOpen, E::kPauseAsked, S::kPausing, A::kPostPause},       // a pause from elsewhere goes to its worker
      {S::kOpen, E::kRefused, S::kOpen, A::kNone},                  // another stream's refusal
      {S::kPausing, E::kContinueInPause, S::kClosing, A::kCloseAndFree},
      {S::kMade, E::kPauseAsked, S::kClosing, A::kFreeUnplayed},    // never played: its pause releases it
      {S::kMade, E::kPauseDone, S::kClosing, A::kFreeUnplayed},
      {S::kHanded, E::kPauseAsked, S::kAbandoned, A::kPostPause},   // its worker never opens it
      {S::kAbandoned, E::kPlayed, S::kClosing, A::kFreeUnplayed},
      {S::kHanded, E::kRefused, S::kRefused, A::kDrop},             // refused: no buffer kept
      {S::kRefused, E::kPauseDone, S::kRefused, A::kNone},          // the framework's pause after a refused play
      {S::kRefused, E::kPauseAsked, S::kClosing, A::kFreeUnplayed}, // the application's pause
      {S::kRefused, E::kWorkerStopped, S::kClosing, A::kFreeUnplayed},
      {S::kHanded, E::kWorkerStopped, S::kClosing, A::kFreeUnplayed},
  };
  for (const Case &c : cases) {
    const KelStreamStep step = KelStreamTransition(c.stage, c.event);
    EXPECT_EQ(c.next, step.next) << Pair(c.stage, c.event);
    EXPECT_EQ(c.action, step.action) << Pair(c.stage, c.event);
  }
}

// From every stage some events lead to the release: no stream is kept
// forever.
TEST(StreamLifeTable, EveryStageCanReachTheRelease) {
  for (int start = 0; start < kStreamStages; ++start) {
    std::set<S> seen{static_cast<S>(start)};
    std::set<S> frontier = seen;
    while (!frontier.empty()) {
      std::set<S> next;
      for (S s : frontier) {
        for (int e = 0; e < kStreamEvents; ++e) {
          const S to = KelStreamTransition(s, static_cast<E>(e)).next;
          if (seen.insert(to).second) next.insert(to);
        }
      }
      frontier = next;
    }
    EXPECT_EQ(1u, seen.count(S::kReleased)) << KelStreamStageName(static_cast<S>(start));
  }
}

}  // namespace
