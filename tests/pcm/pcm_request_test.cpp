// Requests from more than one thread or for more than one stream: a pause
// reaches only its own stream, first plays that race, stops that release
// their streams, refused halves of a two-worker loop, long card names.
#include "pcm_sim.h"
#include "support/test_device.h"

namespace {

using namespace pcmsim;

// Control paths only: on the test device, which keeps no card's pace.
class Requests : public ::testing::Test {
 protected:
  testdev::Installed device_;
};

// The application side keeps being called: the stream plays on.
bool KeepsPlaying(const Endpoint &e, int chunks = 20) { return WaitCalls(e, e.calls.load() + chunks); }

enum class Stray { kRefusedSecondPlay, kOldHandleAgain, kNeverPlayed };

const char *Describe(Stray c) {
  switch (c) {
    case Stray::kRefusedSecondPlay:
      return "a refused second playback on the busy card";
    case Stray::kOldHandleAgain:
      return "an old handle paused again after a new stream started";
    case Stray::kNeverPlayed:
      return "an address that was never played";
  }
  return "";
}

TEST_F(Requests, APauseForAnotherHandleLeavesTheWorkersStreamPlaying) {
  for (Stray c : {Stray::kRefusedSecondPlay, Stray::kOldHandleAgain, Stray::kNeverPlayed}) {
    SCOPED_TRACE(Describe(c));
    KelPCMFormat sim0 = Block("sim0", 48000, 2);
    Endpoint before;
    KelPCM *old = nullptr;
    if (c == Stray::kOldHandleAgain) {
      KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &before);
      old = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
      ASSERT_NE(nullptr, old);
      ASSERT_TRUE(WaitCalls(before, 5));
      ASSERT_TRUE(PauseStream(cfg, old, {"ALSAp_sim0"}));
      ASSERT_TRUE(PauseCompleted(old));
    }
    Endpoint a;
    KelPCMConfig playA = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &a);
    KelPCM *pcm = KelPCMSendMsg(&playA, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(a, 5));
    ASSERT_NE(old, pcm);

    Endpoint b;
    int never = 0;
    KelPCMConfig stray = playA;
    if (c == Stray::kRefusedSecondPlay) {
      KelPCMConfig playB = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &b);
      stray.privatebuffer = KelPCMSendMsg(&playB, KEL_THREAD_PLAY);
      ASSERT_NE(nullptr, stray.privatebuffer);
      EXPECT_EQ(KELPCM_STREAM_REFUSED, StatusOf(static_cast<KelPCM *>(stray.privatebuffer)).state);
    } else {
      stray.privatebuffer = c == Stray::kOldHandleAgain ? static_cast<void *>(old) : &never;
    }
    KelPCMSendMsg(&stray, KEL_THREAD_PAUSE);

    EXPECT_TRUE(KeepsPlaying(a, 30));
    EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(pcm).state);
    EXPECT_EQ(KEL_THREAD_CONTINUE, WorkerState("sim0_ply"));
    EXPECT_EQ(&a, KelPCMGetPrivateData(pcm));
    if (c == Stray::kRefusedSecondPlay) {
      EXPECT_TRUE(PauseCompleted(static_cast<KelPCM *>(stray.privatebuffer)));
      EXPECT_EQ(0, b.calls.load());
    }
    if (c == Stray::kNeverPlayed) {
      EXPECT_EQ(KELPCM_STREAM_UNKNOWN, StatusOf(reinterpret_cast<KelPCM *>(&never)).state);
    }
    ASSERT_TRUE(PauseStream(playA, pcm, {"ALSAp_sim0"}));
    EXPECT_TRUE(PauseCompleted(pcm));
  }
}

// Eight threads post the first play for one card at once: the worker's
// launch survives, one stream plays, every other request is refused, and
// every handle's pause releases it.
TEST_F(Requests, EightThreadsRacingTheFirstPlayLeaveOneStreamPlaying) {
  constexpr int kThreads = 8;
  KelPCMFormat sim0 = Block("sim0", 16000, 2);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Endpoint endpoints[kThreads];
    KelPCMConfig cfgs[kThreads];
    KelPCM *handles[kThreads] = {};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      cfgs[i] = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &endpoints[i]);
      threads.emplace_back([&, i] {
        ready++;
        while (!go.load()) std::this_thread::yield();
        handles[i] = KelPCMSendMsg(&cfgs[i], KEL_THREAD_PLAY);
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return ready.load() == kThreads; }));
    go = true;
    for (std::thread &t : threads) t.join();

    int playing = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kThreads; ++i) {
            if (endpoints[i].calls.load() >= 10) playing = i;
          }
          return playing >= 0;
        },
        Limit(3000)));
    EXPECT_TRUE(KeepsPlaying(endpoints[playing]));
    EXPECT_EQ(KEL_THREAD_CONTINUE, WorkerState("sim0_ply"));
    for (int i = 0; i < kThreads; ++i) {
      if (i == playing) {
        EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(handles[i]).state);
        continue;
      }
      EXPECT_EQ(0, endpoints[i].calls.load()) << i;
      if (handles[i] != nullptr) {
        EXPECT_EQ(KELPCM_STREAM_REFUSED, StatusOf(handles[i]).state) << i;
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      if (handles[i] == nullptr) continue;
      cfgs[i].privatebuffer = handles[i];
      KelPCMSendMsg(&cfgs[i], KEL_THREAD_PAUSE);
    }
    for (int i = 0; i < kThreads; ++i) {
      if (handles[i] != nullptr) {
        EXPECT_TRUE(PauseCompleted(handles[i])) << i;
      }
    }
    EXPECT_TRUE(WaitUntil([] { return CountThreads("ALSAp_sim0") == 0; }, Limit(2000)));
    EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
    ASSERT_TRUE(WaitUntil([] { return WorkerState("sim0_ply") == -1; }, Limit(2000)));
  }
}

// A stop right after a pause, or on a playing stream, pauses and releases
// the stream before the worker goes: the card is free for the next play.
TEST_F(Requests, StoppingAWorkerReleasesItsStream) {
  for (bool pauseFirst : {true, false}) {
    SCOPED_TRACE(pauseFirst ? "pause, then stop at once" : "stop while playing");
    KelPCMFormat sim0 = Block("sim0", 48000, 2);
    Endpoint a;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &a);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(a, 5));
    if (pauseFirst) {
      cfg.privatebuffer = pcm;
      KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    }
    EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
    // The stop waits for the release.
    const KelPCMStreamStatus st = StatusOf(pcm);
    EXPECT_EQ(KELPCM_STREAM_RELEASED, st.state);
    EXPECT_EQ(1, st.pauseCompleted);
    EXPECT_EQ(0, CountThreads("ALSAp_sim0"));
    EXPECT_TRUE(WaitUntil([] { return WorkerState("sim0_ply") == -1; }, Limit(2000)));

    Endpoint next;
    cfg.privatebuffer = &next;
    KelPCM *again = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(WaitCalls(next, 10));
    EXPECT_TRUE(PauseStream(cfg, again, {"ALSAp_sim0"}));
    EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
  }
}

// A stop of a worker whose play message has not been handled yet releases
// the stream it never played.
TEST_F(Requests, StoppingAWorkerAtOnceReleasesTheStreamItNeverPlayed) {
  for (int i = 0; i < 5; ++i) {
    KelPCMFormat sim1 = Block("sim1", 16000, 1);
    Endpoint a;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim1, nullptr, &kEndpointOps, &a);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    EXPECT_EQ(0, KelPCMThreadStop("sim1_ply"));
    EXPECT_TRUE(PauseCompleted(pcm, Limit(500))) << i;
    EXPECT_TRUE(WaitUntil([] { return CountThreads("ALSAp_sim1") == 0 && WorkerState("sim1_ply") == -1; },
                          Limit(2000)));
  }
}

// A worker destroyed directly, past the engine, right after a play was
// posted to it: whether it played the stream (its teardown then pauses it)
// or discarded the play with its queue (the stream is then refused), the
// handle's pause releases it and the next play on the card runs.
TEST_F(Requests, AWorkerDestroyedBeforeItsPlayLeavesTheCardFree) {
  for (int i = 0; i < 5; ++i) {
    KelPCMFormat sim1 = Block("sim1", 16000, 1);
    Endpoint a;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim1, nullptr, &kEndpointOps, &a);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    EXPECT_EQ(0, KelDestroyThreadByName("sim1_ply"));
    ASSERT_TRUE(WaitUntil([] { return WorkerState("sim1_ply") == -1; }, Limit(2000))) << i;

    Endpoint next;
    KelPCMConfig again = Config(KELPCM_PLAYBACK, &sim1, nullptr, &kEndpointOps, &next);
    KelPCM *second = KelPCMSendMsg(&again, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(WaitCalls(next, 10)) << i;
    const int32_t first = StatusOf(pcm).state;
    EXPECT_TRUE(first == KELPCM_STREAM_REFUSED || first == KELPCM_STREAM_RELEASED) << first;
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(pcm));
    EXPECT_TRUE(PauseStream(again, second, {"ALSAp_sim1"}));
    EXPECT_EQ(0, KelPCMThreadStop("sim1_ply"));
  }
}

// One half of a two-worker loop is refused at play (its card is busy): its
// pipe end is closed, so the other half reads end of file or writes into a
// broken pipe and runs on, and its pause and its worker's stop complete.
TEST_F(Requests, ARefusedLoopHalfLetsTheOtherHalfRunAndStop) {
  struct Case {
    const char *what;
    const char *captureCard;
    const char *playbackCard;
    int refused;  // the half refused
    int chunks;   // steps the running half makes: more than a full pipe holds
  } cases[] = {
      {"capture half refused", "sim0", "sim2", KELPCM_CAPTURE, 40},
      {"playback half refused", "sim2", "sim1", KELPCM_PLAYBACK, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fdsBefore = OpenDescriptors();
    // Holds sim0's capture and sim1's playback.
    KelPCMFormat sim0 = Block("sim0", 16000, 1);
    KelPCMFormat sim1 = Block("sim1", 16000, 1);
    Endpoint busy;
    KelPCMConfig occupy = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &sim1, &sim0, &kEndpointOps, &busy);
    KelPCM *occupier = KelPCMSendMsg(&occupy, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, occupier);
    ASSERT_TRUE(WaitCalls(busy, 5));

    KelPCMFormat cap = Block(c.captureCard, 16000, 1);
    KelPCMFormat ply = Block(c.playbackCard, 16000, 1);
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &ply, &cap);
    KelPCM *capture = nullptr;
    KelPCM *playback = nullptr;
    ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PLAY));
    ASSERT_NE(nullptr, capture);
    ASSERT_NE(nullptr, playback);
    KelPCM *refused = c.refused == KELPCM_CAPTURE ? capture : playback;
    KelPCM *running = c.refused == KELPCM_CAPTURE ? playback : capture;
    const int direction = c.refused == KELPCM_CAPTURE ? KELPCM_PLAYBACK : KELPCM_CAPTURE;
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(refused).state == KELPCM_STREAM_REFUSED; }, Limit(2000)));
    ASSERT_TRUE(WaitFrames(running, direction, 10 * 160));
    const int moved = KelPCMTotalSize(running, direction);
    EXPECT_TRUE(WaitFrames(running, direction, moved + c.chunks * 160, Limit(c.chunks * 10 + 3000)));

    ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PAUSE));
    EXPECT_TRUE(PauseCompleted(running));
    EXPECT_TRUE(PauseCompleted(refused));
    char worker[32];
    snprintf(worker, sizeof(worker), "%s_%s", direction == KELPCM_CAPTURE ? c.captureCard : c.playbackCard,
             direction == KELPCM_CAPTURE ? "cap" : "ply");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, KelPCMThreadStop(worker));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Limit(2000));
    ASSERT_TRUE(PauseStream(occupy, occupier, {"ALSAp_sim1", "ALSAc_sim0"}));
    for (const char *name : {"sim0_cap", "sim1_ply", "sim2_cap", "sim2_ply", "sim0_sim1_loop"}) {
      KelPCMThreadStop(name);
    }
    EXPECT_EQ(fdsBefore, OpenDescriptors());
  }
}

// Card names of 30 and 31 characters: playback, capture and loop workers
// of their own, named as the README says, each stopped by its name.
TEST_F(Requests, LongCardNamesGiveEachDirectionAWorkerOfItsOwn) {
  for (size_t length : {30u, 31u}) {
    SCOPED_TRACE(length);
    std::string card = "sim:NAME=long";
    card.resize(length, static_cast<char>('a' + length % 26));
    KelPCMFormat b = Block(card.c_str(), 16000, 1);
    Endpoint p;
    Endpoint c;
    KelPCMConfig playCfg = Config(KELPCM_PLAYBACK, &b, nullptr, &kEndpointOps, &p);
    KelPCMConfig capCfg = Config(KELPCM_CAPTURE, nullptr, &b, &kEndpointOps, &c);
    KelPCM *ply = KelPCMSendMsg(&playCfg, KEL_THREAD_PLAY);
    KelPCM *cap = KelPCMSendMsg(&capCfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, ply);
    ASSERT_NE(nullptr, cap);
    ASSERT_TRUE(WaitCalls(p, 10));
    ASSERT_TRUE(WaitCalls(c, 10));
    const std::string plyWorker = StatusOf(ply).worker;
    const std::string capWorker = StatusOf(cap).worker;
    // The card name's first 20 characters, "~", six hex digits, the suffix.
    for (const std::string &w : {plyWorker, capWorker}) {
      EXPECT_EQ(31u, w.size()) << w;
      EXPECT_EQ(card.substr(0, 20) + "~", w.substr(0, 21)) << w;
      EXPECT_EQ(27u, w.find_first_not_of("0123456789abcdef", 21)) << w;
    }
    EXPECT_EQ("_ply", plyWorker.substr(27));
    EXPECT_EQ("_cap", capWorker.substr(27));
    EXPECT_NE(plyWorker.substr(21, 6), capWorker.substr(21, 6));
    if (length == 30) {
      EXPECT_EQ("sim:NAME=longeeeeeee~fd7181_ply", plyWorker);  // the README's example
    }

    EXPECT_EQ(0, KelPCMThreadStop(plyWorker.c_str()));
    EXPECT_TRUE(PauseCompleted(ply));
    EXPECT_TRUE(KeepsPlaying(c));
    EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(cap).state);
    EXPECT_EQ(0, KelPCMThreadStop(capWorker.c_str()));
    EXPECT_TRUE(PauseCompleted(cap));

    Endpoint l;
    KelPCMConfig loopCfg = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &b, &b, &kEndpointOps, &l);
    KelPCM *loop = KelPCMSendMsg(&loopCfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, loop);
    ASSERT_TRUE(WaitCalls(l, 10));
    const std::string loopWorker = StatusOf(loop).worker;
    EXPECT_EQ(card.substr(0, 19) + "~", loopWorker.substr(0, 20));
    EXPECT_EQ("_loop", loopWorker.substr(26));
    EXPECT_EQ(0, KelPCMThreadStop(loopWorker.c_str()));
    EXPECT_TRUE(PauseCompleted(loop));
    // No worker or device thread of the card is left.
    EXPECT_TRUE(WaitUntil(
        [] {
          for (const std::string &n : ThreadNames()) {
            if (n.rfind("ALSA", 0) == 0 || n.rfind("sim:NAME", 0) == 0) return false;
          }
          return true;
        },
        Limit(2000)));
  }
}

}  // namespace
