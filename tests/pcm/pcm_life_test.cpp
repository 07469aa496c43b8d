// A stream's life end to end on the test device, which keeps no pace of its
// own: stray pauses, puts and gets racing a release, a stop from a stream's
// own callback, refused handles, pauses that carry only the handle, and
// worker names that never collide.
#include <malloc.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pcm/kel_pcm_names.h"
#include "pcm/kel_pcm_record.h"
#include "pcm_sim.h"
#include "support/test_device.h"

namespace {

using namespace pcmsim;

class Life : public ::testing::Test {
 protected:
  testdev::Installed device_;
};

// The application side keeps being called: the stream plays on.
bool KeepsPlaying(const Endpoint &e, int chunks = 10) { return WaitCalls(e, e.calls.load() + chunks, Limit(2000)); }

KelPCMStreamState StateOf(const KelPCM *pcm) { return static_cast<KelPCMStreamState>(StatusOf(pcm).state); }

void PostPause(const char *worker, void *arg) {
  KelMsg msg;
  memset(&msg, 0, sizeof(msg));
  snprintf(msg.name, sizeof(msg.name), "%s", worker);
  msg.arg = arg;
  msg.item = KEL_THREAD_PAUSE;
  ASSERT_EQ(0, KelUserSendMsg(&msg));
}

void Pause(KelPCM *pcm) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
}

enum class StrayPause { kNone, kNeverPlayed, kOtherWorkersStream };

struct StrayCase {
  StrayPause kind;
  const char *name;
};

class StrayPauses : public Life, public ::testing::WithParamInterface<StrayCase> {};

// A pause that names no stream of a busy worker (none at all, a stream never
// played, or the file player's end-of-file pause posted to the bare card
// name, which reaches that card's capture worker) leaves the worker's own
// stream playing; a stream it names is released by its own worker.
TEST_P(StrayPauses, LeaveTheWorkersStreamPlaying) {
  KelPCMFormat card = Block("tdev0", 16000, 1);
  Endpoint recorder;
  KelPCMConfig capture = Config(KELPCM_CAPTURE, nullptr, &card, &kEndpointOps, &recorder);
  KelPCM *live = KelPCMSendMsg(&capture, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, live);
  ASSERT_TRUE(WaitCalls(recorder, 5));

  Endpoint player;
  KelPCM *named = nullptr;
  switch (GetParam().kind) {
    case StrayPause::kNone:
      PostPause("tdev0_cap", nullptr);
      break;
    case StrayPause::kNeverPlayed: {
      KelPCMConfig made = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &player);
      ASSERT_EQ(0, KelPCMCreate(&named, &made));
      PostPause("tdev0_cap", named);
      break;
    }
    case StrayPause::kOtherWorkersStream: {
      KelPCMConfig play = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &player);
      named = KelPCMSendMsg(&play, KEL_THREAD_PLAY);
      ASSERT_NE(nullptr, named);
      ASSERT_TRUE(WaitCalls(player, 5));
      PostPause("tdev0", named);  // the capture worker comes first in the pool
      break;
    }
  }
  EXPECT_TRUE(KeepsPlaying(recorder, 20));
  EXPECT_EQ(KELPCM_STREAM_OPEN, StateOf(live));
  if (named != nullptr) {
    EXPECT_TRUE(PauseCompleted(named, Limit(2000)));
  }
  Pause(live);
  EXPECT_TRUE(PauseCompleted(live));
  EXPECT_EQ(0, testdev::Totals().open.load());
}

INSTANTIATE_TEST_SUITE_P(Life, StrayPauses,
                         ::testing::Values(StrayCase{StrayPause::kNone, "NullArgument"},
                                           StrayCase{StrayPause::kNeverPlayed, "StreamNeverPlayed"},
                                           StrayCase{StrayPause::kOtherWorkersStream, "OtherWorkersStream"}),
                         [](const ::testing::TestParamInfo<StrayCase> &info) { return info.param.name; });

enum class Release { kPause, kStop, kTeardown };

// Puts and gets that race any release of their stream return 0 once it is
// gone and never touch freed memory (the sanitizer builds check the
// latter): a thousand rounds, each releasing a ring-fed capture stream by
// a pause, a stop or a worker's teardown while another thread uses its
// rings.
TEST_F(Life, PutsAndGetsRacingAReleaseNeverTouchItsRings) {
  const int rounds = Relaxed() ? 300 : 1000;  // sanitizers and emulation run far slower
  KelPCMFormat card = Block("tdev1", 8000, 1);
  for (int round = 0; round < rounds; ++round) {
    KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &card);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    std::atomic<bool> released{false};
    std::atomic<int> afterRelease{0};
    std::thread user([&] {
      uint8_t chunk[160] = {};
      for (int i = 0; i < 200000; ++i) {
        const bool gone = released.load();
        const int put = KelPCMPutData(pcm, KELPCM_CAPTURE, chunk, sizeof(chunk));
        const int got = KelPCMGetData(pcm, KELPCM_CAPTURE, chunk, sizeof(chunk));
        if (gone) {
          afterRelease += put + got;
          break;
        }
      }
    });
    switch (static_cast<Release>(round % 3)) {
      case Release::kPause:
        Pause(pcm);
        ASSERT_TRUE(PauseCompleted(pcm)) << round;
        break;
      case Release::kStop:
        EXPECT_EQ(0, KelPCMThreadStop("tdev1_cap")) << round;
        ASSERT_TRUE(PauseCompleted(pcm)) << round;
        break;
      case Release::kTeardown:
        KelDestroyUnlimitThreadByName("tdev1_cap");
        ASSERT_TRUE(WaitUntil([] { return WorkerState("tdev1_cap") == -1; })) << round;
        Pause(pcm);  // a stream the worker never played is released by its pause
        ASSERT_TRUE(PauseCompleted(pcm)) << round;
        break;
    }
    released = true;
    user.join();
    EXPECT_EQ(0, afterRelease.load()) << round;
  }
  EXPECT_EQ(0, testdev::Totals().open.load());
}

struct SelfStop {
  std::atomic<int> result{1};
  std::atomic<int> calls{0};
};

int32_t StopOwnWorker(KelPCM *pcm, void *buffer, int32_t len) {
  SelfStop *self = static_cast<SelfStop *>(KelPCMGetPrivateData(pcm));
  memset(buffer, 0, static_cast<size_t>(len));
  if (self == nullptr) return len;
  if (self->calls++ == 2) self->result = KelPCMThreadStop("tdev2_ply");
  return len;
}

const KelPCMOps kStopOwnWorkerOps = {StopOwnWorker, nullptr};

// A stream's callback runs under its worker's lock, which a stop needs: the
// stop refuses at once, and the stream, its pause and its worker's stop
// from the application go on as if nothing had happened.
TEST_F(Life, AStopFromTheStreamsOwnCallbackIsRefused) {
  KelPCMFormat card = Block("tdev2", 16000, 2);
  SelfStop self;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr, &kStopOwnWorkerOps, &self);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return self.calls.load() >= 10; }, Limit(2000)));
  EXPECT_EQ(-EDEADLK, self.result.load());
  EXPECT_EQ(KELPCM_STREAM_OPEN, StateOf(pcm));
  Pause(pcm);
  EXPECT_TRUE(PauseCompleted(pcm));
  EXPECT_EQ(0, KelPCMThreadStop("tdev2_ply"));
  EXPECT_EQ(-1, WorkerState("tdev2_ply"));
}

// A handle refused because its worker is busy holds no more than its
// record, names the worker that refused it, and is released by its pause
// or by a stop of that worker; after the stop the heap is back but for the
// records kept for the status query.
TEST_F(Life, RefusedHandlesHoldOnlyTheirRecordUntilPausedOrStopped) {
  KelPCMFormat card = Block("tdev3", 48000, 2);
  Endpoint a;
  KelPCMConfig play = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &a);
  KelPCM *live = KelPCMSendMsg(&play, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, live);
  ASSERT_TRUE(WaitCalls(a, 3));

  KelPCMConfig more = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, nullptr);
  KelPCM *paused = KelPCMSendMsg(&more, KEL_THREAD_PLAY);
  ASSERT_EQ(KELPCM_STREAM_REFUSED, StateOf(paused));
  EXPECT_STREQ("tdev3_ply", StatusOf(paused).worker);
  Pause(paused);
  EXPECT_TRUE(PauseCompleted(paused));

  const size_t before = mallinfo2().uordblks;
  constexpr int kRefused = 200;
  std::vector<KelPCM *> refused;
  for (int i = 0; i < kRefused; ++i) refused.push_back(KelPCMSendMsg(&more, KEL_THREAD_PLAY));
  // Measured once the worker has taken every play message off its queue.
  auto allRefused = [&] {
    for (KelPCM *pcm : refused) {
      if (StateOf(pcm) != KELPCM_STREAM_REFUSED) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(allRefused, std::chrono::milliseconds(10000)));
  // Its record, and the record's place in the set of live ones.
  const size_t perHandle = (mallinfo2().uordblks - before) / kRefused;
  EXPECT_LE(sizeof(KelPCMRecord), 1024u);
  // The allocator's rounding and bookkeeping vary from run to run by up to
  // a couple of hundred bytes; a ring or a chunk buffer would be ten times that.
  EXPECT_LE(perHandle, sizeof(KelPCMRecord) + 256);
  for (KelPCM *pcm : refused) EXPECT_EQ(KELPCM_STREAM_REFUSED, StateOf(pcm));

  // The stop closes the live stream too; its record is among the oldest
  // released ones by then.
  EXPECT_EQ(0, KelPCMThreadStop("tdev3_ply"));
  for (KelPCM *pcm : refused) EXPECT_NE(KELPCM_STREAM_REFUSED, StateOf(pcm));
  EXPECT_NE(KELPCM_STREAM_OPEN, StateOf(live));
  EXPECT_EQ(0, testdev::Totals().open.load());
  const size_t kept = kKeptReleasedRecords * (sizeof(KelPCMRecord) + 32);
  EXPECT_LE(mallinfo2().uordblks, before + kept);
}

// A pause request that carries only the handle reaches the worker the
// handle was handed to.
TEST_F(Life, APauseCarryingOnlyTheHandleReachesItsWorker) {
  for (int mode : {KELPCM_PLAYBACK, KELPCM_CAPTURE, KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP}) {
    KelPCMFormat card = Block("tdev4", 16000, 1);
    Endpoint e;
    KelPCMConfig cfg = Config(mode, &card, &card, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm) << mode;
    ASSERT_TRUE(WaitCalls(e, 3)) << mode;
    Pause(pcm);
    EXPECT_TRUE(PauseCompleted(pcm)) << mode;
  }
}

// The plain short form of a long card's worker name, as the README gives
// it: the first 20 characters, "~", six hex digits of the FNV-1a hash of
// the whole name with "_ply", then "_ply".
std::string PlainLongName(const std::string &card) {
  uint32_t hash = 2166136261u;
  for (char c : card + "_ply") hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char name[32];
  snprintf(name, sizeof(name), "%.20s~%06x_ply", card.c_str(), static_cast<unsigned>(hash & 0xffffffu));
  return name;
}

// Two long card names whose short forms collide.
std::pair<std::string, std::string> CollidingCards() {
  std::map<std::string, std::string> seen;
  for (int i = 0;; ++i) {
    char card[32];
    snprintf(card, sizeof(card), "tdev5:NAME=longcardxx%010d", i);
    auto [at, fresh] = seen.emplace(PlainLongName(card), card);
    if (!fresh) return {at->second, card};
  }
}

// Two different cards never share a worker, even where the short forms of
// their long names collide: both play at once, each on its own worker.
TEST_F(Life, DifferentCardsNeverShareAWorker) {
  const auto [first, second] = CollidingCards();
  ASSERT_EQ(PlainLongName(first), PlainLongName(second));
  KelPCMFormat a = Block(first.c_str(), 16000, 1);
  KelPCMFormat b = Block(second.c_str(), 16000, 1);
  Endpoint ea;
  Endpoint eb;
  KelPCMConfig playA = Config(KELPCM_PLAYBACK, &a, nullptr, &kEndpointOps, &ea);
  KelPCMConfig playB = Config(KELPCM_PLAYBACK, &b, nullptr, &kEndpointOps, &eb);
  KelPCM *pa = KelPCMSendMsg(&playA, KEL_THREAD_PLAY);
  KelPCM *pb = KelPCMSendMsg(&playB, KEL_THREAD_PLAY);
  ASSERT_TRUE(WaitCalls(ea, 5));
  ASSERT_TRUE(WaitCalls(eb, 5));
  const KelPCMStreamStatus sa = StatusOf(pa);
  const KelPCMStreamStatus sb = StatusOf(pb);
  EXPECT_EQ(KELPCM_STREAM_OPEN, sa.state);
  EXPECT_EQ(KELPCM_STREAM_OPEN, sb.state);
  EXPECT_STREQ(PlainLongName(first).c_str(), sa.worker);
  EXPECT_STRNE(sa.worker, sb.worker);
  Pause(pa);
  Pause(pb);
  EXPECT_TRUE(PauseCompleted(pa));
  EXPECT_TRUE(PauseCompleted(pb));
  EXPECT_EQ(0, KelPCMThreadStop(sa.worker));
  EXPECT_EQ(0, KelPCMThreadStop(sb.worker));
}

// Many long names at once: every card keeps a worker name of its own, and
// asking again gives the same name.
TEST_F(Life, ManyLongCardNamesGetDistinctWorkers) {
  std::set<std::string> names;
  constexpr int kCards = 20000;
  for (int i = 0; i < kCards; ++i) {
    KelPCMFormat b = Block("", 8000, 1);
    snprintf(b.cardname, sizeof(b.cardname), "tdev6:NAME=longcardyy%010d", i);
    char name[kWorkerNameSize];
    KelPCMDirectionWorkerName(&b, "cap", name);
    names.insert(name);
    char again[kWorkerNameSize];
    KelPCMDirectionWorkerName(&b, "cap", again);
    EXPECT_STREQ(name, again);
  }
  EXPECT_EQ(static_cast<size_t>(kCards), names.size());
}

}  // namespace

namespace {

// A worker pacing its stream sleeps with its thread lock free: another
// thread that takes the lock (as the status of a worker, a registration or
// a stop does) gets it within a step, however long the stream plays.
TEST_F(Life, AnotherThreadTakesAPlayingWorkersLockBetweenSteps) {
  KelPCMFormat card = Block("tdev11", 48000, 2);
  Endpoint e;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &e);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(e, 3));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(KEL_THREAD_CONTINUE, WorkerState("tdev11_ply")) << i;
  EXPECT_TRUE(KeepsPlaying(e));
  Pause(pcm);
  EXPECT_TRUE(PauseCompleted(pcm));
}

}  // namespace
