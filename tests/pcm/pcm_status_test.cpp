// The stream status query: a handle's state from made to released, the
// rings' fill, a completed pause, and the card's last stream.
#include "include/kel_pcm_io.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;

class Status : public SimTest {};

TEST_F(Status, AnswersForEveryHandle) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  EXPECT_EQ(-EINVAL, KelPCMGetStatus(nullptr, nullptr));
  memset(&st, 0xee, sizeof(st));
  st.size = sizeof(st);
  EXPECT_EQ(0, KelPCMGetStatus(nullptr, &st));
  EXPECT_EQ(KELPCM_STREAM_UNKNOWN, st.state);
  EXPECT_EQ(0, st.pauseCompleted);
  int never = 0;
  EXPECT_EQ(KELPCM_STREAM_UNKNOWN, StatusOf(reinterpret_cast<KelPCM *>(&never)).state);
  EXPECT_EQ(-EINVAL, KelPCMGetCardStatus(nullptr, KELPCM_PLAYBACK, &st));
  EXPECT_EQ(-EINVAL, KelPCMGetCardStatus("sim0", 3, &st));
  EXPECT_EQ(-ENOENT, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &st));
  // The record begins with its size, so that later fields can be added: a
  // size the library does not know is refused, and nothing is written.
  for (uint32_t size : {0u, 4u, static_cast<uint32_t>(sizeof(st) - 4), static_cast<uint32_t>(sizeof(st) + 8)}) {
    memset(&st, 0xee, sizeof(st));
    st.size = size;
    EXPECT_EQ(-EINVAL, KelPCMGetStatus(nullptr, &st)) << size;
    EXPECT_EQ(-EINVAL, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &st)) << size;
    EXPECT_EQ(size, st.size);
    EXPECT_EQ(static_cast<int32_t>(0xeeeeeeee), st.state);
  }
}

// A stream made but never handed to a worker: made, and its pause releases it.
TEST_F(Status, AMadeStreamIsReleasedByItsPause) {
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  KelPCM *made = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&made, &cfg));
  KelPCMStreamStatus st = StatusOf(made);
  EXPECT_EQ(KELPCM_STREAM_MADE, st.state);
  EXPECT_EQ(KELPCM_PLAYBACK, st.playMode);
  EXPECT_EQ(KELPCM_DEVICE_NONE, st.playback.device);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_EQ(0, st.capture.ringCapacity);
  EXPECT_STREQ("", st.worker);
  cfg.privatebuffer = made;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  EXPECT_TRUE(PauseCompleted(made, Limit(100)));
}

// A ring stream from its play to its completed pause: open, its ring's
// fill as the application puts and the pump takes, then released with its
// last figures; the card's status names it.
TEST_F(Status, FollowsARingStreamFromPlayToCompletedPause) {
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).state == KELPCM_STREAM_OPEN; }, Limit(2000)));
  KelPCMStreamStatus st = StatusOf(pcm);
  EXPECT_STREQ("sim0_ply", st.worker);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_EQ(KELPCM_DEVICE_NONE, st.capture.device);
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 480));

  const std::vector<int16_t> chunk = simcard::PatternFrames(0, 480, 2);
  for (int i = 0; i < 20; ++i) KelPCMPutData(pcm, KELPCM_PLAYBACK, chunk.data(), 1920);
  st = StatusOf(pcm);
  EXPECT_LE(st.playback.ringBytes, 20 * 1920);
  EXPECT_GE(st.playback.ringBytes, 10 * 1920);
  // The pump takes one chunk per step until less than a chunk is left.
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.ringBytes < 1920; }, Limit(2000)));

  KelPCMStreamStatus card{};

  card.size = sizeof(card);
  ASSERT_EQ(0, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &card));
  EXPECT_EQ(KELPCM_STREAM_OPEN, card.state);
  EXPECT_EQ(-ENOENT, KelPCMGetCardStatus("sim0", KELPCM_CAPTURE, &card));

  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  ASSERT_TRUE(PauseCompleted(pcm));
  st = StatusOf(pcm);
  EXPECT_EQ(KELPCM_DEVICE_CLOSED, st.playback.device);
  EXPECT_EQ(61440, st.playback.ringCapacity);
  EXPECT_STREQ("sim0_ply", st.worker);
  ASSERT_EQ(0, KelPCMGetCardStatus("sim0", KELPCM_PLAYBACK, &card));
  EXPECT_EQ(KELPCM_STREAM_RELEASED, card.state);
  EXPECT_EQ(1, card.pauseCompleted);
  EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
}

// A caller built before `recoveries` and `delayUs` passes the smaller size
// and gets the layout it knows: every later field where it expects it.
TEST_F(Status, FillsTheLayoutOfAnEarlierHeader) {
  constexpr size_t kDirectionV1 = offsetof(KelPCMDirectionStatus, recoveries);
  constexpr size_t kPlaybackV1 = offsetof(KelPCMStreamStatus, playback);
  constexpr size_t kCaptureV1 = kPlaybackV1 + kDirectionV1;
  constexpr size_t kPlayModeV1 = kCaptureV1 + kDirectionV1;
  constexpr size_t kWorkerV1 = kPlayModeV1 + sizeof(int32_t);
  constexpr size_t kDataEndedV1 = kWorkerV1 + sizeof(KelPCMStreamStatus{}.worker);
  constexpr size_t kSizeV1 = kDataEndedV1 + sizeof(int32_t);
  static_assert(kSizeV1 + 2 * (sizeof(KelPCMDirectionStatus) - kDirectionV1) == sizeof(KelPCMStreamStatus), "");

  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim0, nullptr);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.device == KELPCM_DEVICE_RUNNING; }, Limit(2000)));
  const KelPCMStreamStatus now = StatusOf(pcm);

  std::vector<uint8_t> old(kSizeV1 + 16, 0xee);
  const uint32_t size = kSizeV1;
  memcpy(old.data(), &size, sizeof(size));
  ASSERT_EQ(0, KelPCMGetStatus(pcm, reinterpret_cast<KelPCMStreamStatus *>(old.data())));
  auto int32At = [&](size_t offset) {
    int32_t v = 0;
    memcpy(&v, old.data() + offset, sizeof(v));
    return v;
  };
  EXPECT_EQ(static_cast<int32_t>(kSizeV1), int32At(0));
  EXPECT_EQ(KELPCM_STREAM_OPEN, int32At(offsetof(KelPCMStreamStatus, state)));
  EXPECT_EQ(KELPCM_DEVICE_RUNNING, int32At(kPlaybackV1 + offsetof(KelPCMDirectionStatus, device)));
  EXPECT_EQ(61440, int32At(kPlaybackV1 + offsetof(KelPCMDirectionStatus, ringCapacity)));
  EXPECT_EQ(KELPCM_DEVICE_NONE, int32At(kCaptureV1 + offsetof(KelPCMDirectionStatus, device)));
  EXPECT_EQ(now.playMode, int32At(kPlayModeV1));
  EXPECT_STREQ(now.worker, reinterpret_cast<const char *>(old.data() + kWorkerV1));
  EXPECT_EQ(0, int32At(kDataEndedV1));
  for (size_t i = kSizeV1; i < old.size(); ++i) EXPECT_EQ(0xee, old[i]) << "written past the old record at " << i;

  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  ASSERT_TRUE(PauseCompleted(pcm));
  EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
}

// A pause posted before the worker has played its stream still releases it.
TEST_F(Status, APauseBeforeThePlayIsHandledCompletes) {
  KelPCMFormat sim1 = Block("sim1", 16000, 1);
  for (int i = 0; i < 5; ++i) {
    Endpoint e;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim1, nullptr, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(pcm)) << i;
  }
  EXPECT_TRUE(WaitUntil([] { return CountThreads("ALSAp_sim1") == 0; }, Limit(2000)));
}

// Card faults show in the status of the direction they hit, while the
// stream itself stays open; after the pause its record keeps them.
TEST_F(Status, TellsWhatTheCardDoes) {
  struct Case {
    const char *what;
    const char *card;
    int direction;
    int32_t device;     // what the device comes to
    int32_t error;      // with this error
    bool opensLate;     // seen opening first
    uint32_t xruns;     // at least this many XRUNs
  } cases[] = {
      {"a card that never opens", "sim:NAME=never,FAIL_ALWAYS=1", KELPCM_PLAYBACK, KELPCM_DEVICE_FAILED, -ENODEV,
       true, 0},
      {"a card that refuses the rate", "sim:NAME=rate,REFUSE_RATE=16000", KELPCM_CAPTURE, KELPCM_DEVICE_FAILED,
       -EINVAL, false, 0},
      {"a card that opens on the fifth try", "sim:NAME=late,FAIL_OPENS=4", KELPCM_PLAYBACK, KELPCM_DEVICE_RUNNING, 0,
       true, 0},
      {"an XRUN", "sim:NAME=xrun,XRUN_AFTER=30", KELPCM_CAPTURE, KELPCM_DEVICE_RUNNING, 0, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KelPCMFormat b = Block(c.card, 16000, 1);
    Endpoint e;
    KelPCMConfig cfg = c.direction == KELPCM_PLAYBACK ? Config(KELPCM_PLAYBACK, &b, nullptr, &kEndpointOps, &e)
                                                      : Config(KELPCM_CAPTURE, nullptr, &b, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    auto direction = [&](const KelPCMStreamStatus &st) {
      return c.direction == KELPCM_PLAYBACK ? st.playback : st.capture;
    };
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).state == KELPCM_STREAM_OPEN; }, Limit(2000)));
    if (c.opensLate) {
      ASSERT_TRUE(WaitUntil([&] { return direction(StatusOf(pcm)).device == KELPCM_DEVICE_OPENING; }, Limit(300)));
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          const KelPCMDirectionStatus d = direction(StatusOf(pcm));
          return d.device == c.device && d.xruns >= c.xruns;
        },
        Limit(c.error == -ENODEV ? 15000 : 3000)));
    KelPCMDirectionStatus d = direction(StatusOf(pcm));
    EXPECT_EQ(c.error, d.error);
    EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(pcm).state);
    if (c.device == KELPCM_DEVICE_RUNNING) {
      const uint64_t frames = d.cardFrames;
      EXPECT_TRUE(WaitUntil([&] { return direction(StatusOf(pcm)).cardFrames >= frames + 1600; }, Limit(2000)));
      EXPECT_GT(d.deviceRingCapacity, 0);
    }
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    ASSERT_TRUE(PauseCompleted(pcm));
    d = direction(StatusOf(pcm));
    EXPECT_EQ(c.device == KELPCM_DEVICE_FAILED ? KELPCM_DEVICE_FAILED : KELPCM_DEVICE_CLOSED, d.device);
    EXPECT_EQ(c.error, d.error);
    EXPECT_GE(d.xruns, c.xruns);
  }
}

// Queries from another thread while streams are made, opened, refused and
// released answer consistently: a handle goes made, open, released and
// never back.
TEST_F(Status, QueriesWhileStreamsComeAndGoFollowEachHandleForward) {
  std::atomic<KelPCM *> current{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::atomic<int> queries{0};
  std::thread prober([&] {
    KelPCM *seen = nullptr;
    int32_t last = KELPCM_STREAM_UNKNOWN;
    while (!stop.load()) {
      KelPCM *pcm = current.load();
      if (pcm != seen) {
        seen = pcm;
        last = KELPCM_STREAM_UNKNOWN;
      }
      KelPCMStreamStatus st{};
      st.size = sizeof(st);
      KelPCMGetStatus(pcm, &st);
      KelPCMStreamStatus card{};
      card.size = sizeof(card);
      KelPCMGetCardStatus("sim2", KELPCM_PLAYBACK, &card);
      // Made (1) and refused (3) both lead to released (4); open (2) follows made.
      if (pcm != nullptr && st.state < last && !(last == KELPCM_STREAM_REFUSED && st.state == KELPCM_STREAM_OPEN)) {
        backwards++;
      }
      last = st.state;
      queries++;
    }
  });
  KelPCMFormat sim2 = Block("sim2", 16000, 2);
  for (int cycle = 0; cycle < 20; ++cycle) {
    Endpoint e;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &sim2, nullptr, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    current = pcm;
    ASSERT_TRUE(WaitCalls(e, 3));
    Endpoint extra;
    KelPCMConfig refusedCfg = Config(KELPCM_PLAYBACK, &sim2, nullptr, &kEndpointOps, &extra);
    KelPCM *refused = KelPCMSendMsg(&refusedCfg, KEL_THREAD_PLAY);
    refusedCfg.privatebuffer = refused;
    KelPCMSendMsg(&refusedCfg, KEL_THREAD_PAUSE);
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    ASSERT_TRUE(PauseCompleted(pcm));
    ASSERT_TRUE(PauseCompleted(refused));
  }
  stop = true;
  prober.join();
  EXPECT_EQ(0, backwards.load());
  EXPECT_GT(queries.load(), 100);
  EXPECT_EQ(0, KelPCMThreadStop("sim2_ply"));
}

// The README's example, as it stands there: plays a buffer through the
// stream's ring with blocking writes and a drain.
int play_buffer(const char *card, const int16_t *samples, size_t frames) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.playback.sampleRate = 48000;
  cfg.playback.channels = 2;
  cfg.playback.format = KELPCM_FORMAT_S16_LE;
  strncpy(cfg.playback.cardname, card, sizeof(cfg.playback.cardname) - 1);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == NULL) return -1;

  const char *bytes = (const char *)samples;
  const int total = (int)(frames * 4); /* 48 kHz stereo S16_LE */
  int at = 0;
  while (at < total) { /* waits for room in the ring, never overwrites */
    const int n = KelPCMWrite(pcm, bytes + at, total - at, 1000);
    if (n < 0) break; /* refused, failed or timed out */
    at += n;
  }
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  KelPCMGetStatus(pcm, &st);
  const int drained = KelPCMDrain(pcm, 2000); /* played to its last frame, released */
  KelPCMThreadStop(st.worker);
  return at == total && drained == 0 ? 0 : -1;
}

TEST_F(Status, TheReadmeExamplePlaysEveryFrameInOrder) {
  const std::vector<int16_t> samples = simcard::PatternFrames(0, 2 * 48000, 2);
  ASSERT_EQ(0, play_buffer("sim0", samples.data(), samples.size() / 2));
  const std::vector<int16_t> played = TrimSilence(simcard::SimCard::ReadPlayedSamples("sim0"), 2);
  const simcard::PatternReport r = simcard::CheckPattern(played, 2);
  ExpectPattern(r, 2 * 48000);
  EXPECT_EQ(0, r.first_index) << r.Describe();
  EXPECT_EQ(2 * 48000 - 1, r.last_index) << r.Describe();
  EXPECT_EQ(-1, WorkerState("sim0_ply"));
}

}  // namespace

namespace {

using namespace pcmsim;

// A card that is not there (yet) shows in the status from its first
// failed open on: still opening, with the open's error and the tries so far.
TEST_F(Status, ACardRetryingItsOpenTellsTheErrorAtOnce) {
  KelPCMFormat late = Block("sim:NAME=absent,FAIL_OPENS=50", 48000, 2);
  Endpoint e;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &late, nullptr, &kEndpointOps, &e);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(pcm).playback.openTries >= 1; }, Limit(2000)));
  const KelPCMStreamStatus st = StatusOf(pcm);
  EXPECT_EQ(KELPCM_DEVICE_OPENING, st.playback.device);
  EXPECT_NE(0, st.playback.error);
  EXPECT_LT(st.playback.openTries, 50);
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  EXPECT_TRUE(PauseCompleted(pcm));
}

}  // namespace
