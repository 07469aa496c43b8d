// The request interface: the description check, workers and their reuse,
// pausing, busy cards, the rings' rules, and what refused requests leave.
#include "pcm/kel_pcm_record.h"
#include "pcm_sim.h"
#include "support/test_device.h"

namespace {

using namespace pcmsim;

// Control paths only: on the test device, which keeps no card's pace.
class Control : public ::testing::Test {
 protected:
  // Constructed with the fixture and destroyed with it, so it is in place before SetUp sends a
  // request and still there while TearDown pauses the stream.
  testdev::Installed device_;
};

// One row of the description table. The label is more than a trace text: the test searches it for
// "cannot carry" to decide whether the S16_LE message is expected, so rewording a row can change
// what is checked.
struct CheckCase {
  const char *what;
  int mode;
  KelPCMFormat playback;
  KelPCMFormat capture;
  const char *refusal;  // the message of a refused description, "" for none, null when it passes
};

// The block comes in by value, so one good block can seed many rows that each spoil a single int
// field through the member pointer.
KelPCMFormat With(KelPCMFormat b, int KelPCMFormat::*field, int value) {
  b.*field = value;
  return b;
}

// The rows hold blocks by value and cannot pass a null pointer for an absent direction, so an
// all-zero block stands for it.
KelPCMFormat Unset() {
  KelPCMFormat b;
  memset(&b, 0, sizeof(b));
  return b;
}

std::vector<CheckCase> CheckCases() {
  const KelPCMFormat good = Block("sim0", 48000, 2);
  std::vector<CheckCase> cases;
  // These eight rows, four rates by two channel counts, must pass; the null refusal makes the test
  // look for the creation's message instead.
  for (int rate : {8000, 16000, 24000, 48000}) {
    for (int channels : {1, 2}) {
      cases.push_back({"a supported rate and channel count", KELPCM_PLAYBACK, Block("sim0", rate, channels), Unset(),
                       nullptr});
    }
  }
  const char *kPly = "PLAYBACK FORMAT ERROR.";
  const char *kCap = "CAPTURE FORMAT ERROR.";
  cases.push_back({"44100 Hz", KELPCM_PLAYBACK, Block("sim0", 44100, 2), Unset(), kPly});
  cases.push_back({"44100 Hz capture", KELPCM_CAPTURE, Unset(), Block("sim0", 44100, 2), kCap});
  cases.push_back({"three channels", KELPCM_PLAYBACK, Block("sim0", 16000, 3), Unset(), kPly});
  // Zero is SND_PCM_FORMAT_S8 in ALSA, whose unknown format is -1, so a block with its format left
  // unset is refused as an unsupported format would be.
  cases.push_back({"no format", KELPCM_PLAYBACK, With(good, &KelPCMFormat::format, 0), Unset(), kPly});
  cases.push_back({"card side at 22050 Hz", KELPCM_PLAYBACK, Converted(good, 22050, 1), Unset(), kPly});
  cases.push_back({"card side with no channels", KELPCM_PLAYBACK, Converted(good, 16000, 0), Unset(), kPly});
  cases.push_back({"card side without format", KELPCM_PLAYBACK,
                   With(Converted(good, 16000, 1), &KelPCMFormat::reFormat, 0), Unset(), kPly});
  cases.push_back({"converted card side", KELPCM_PLAYBACK, Converted(good, 16000, 1), Unset(), nullptr});
  cases.push_back({"empty card name", KELPCM_PLAYBACK, Block("", 48000, 2), Unset(), kPly});
  cases.push_back({"empty capture card name", KELPCM_CAPTURE, Unset(), Block("", 48000, 2), kCap});
  cases.push_back({"only the capture block", KELPCM_CAPTURE, Unset(), Block("sim0", 16000, 1), nullptr});
  // With no rate in either block there is no failing direction to name, so the empty string
  // expects a refusal without any "FORMAT ERROR." line.
  cases.push_back({"neither block has a rate", KELPCM_PLAYBACK, Unset(), Unset(), ""});
  cases.push_back({"an unrequested block is checked too", KELPCM_PLAYBACK, good, Block("sim0", 11025, 1), kCap});
  // Sample formats the stages would scale or resample as host-order signed
  // 16-bit samples, and that no card is opened with: refused, app side or
  // card side, instead of playing as noise.
  for (int format : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_BE, SND_PCM_FORMAT_U16_LE,
                     SND_PCM_FORMAT_S32_LE}) {
    cases.push_back({"a format the path cannot carry", KELPCM_PLAYBACK, Block("sim0", 48000, 2, format), Unset(),
                     kPly});
    cases.push_back({"a capture format the path cannot carry", KELPCM_CAPTURE, Unset(),
                     Block("sim0", 16000, 1, format), kCap});
    cases.push_back({"a converted app side the path cannot carry", KELPCM_PLAYBACK,
                     Converted(Block("sim0", 16000, 2, format), 48000, 2), Unset(), kPly});
    cases.push_back({"a card side the path cannot carry", KELPCM_PLAYBACK,
                     With(Converted(good, 16000, 1), &KelPCMFormat::reFormat, format), Unset(), kPly});
  }
  return cases;
}

// Device type 2 makes creation fail right after the check, so a passing
// description shows as the creation's refusal and opens no card.
TEST_F(Control, DescriptionCheckRefusesWhatNoCardCanRun) {
  for (const CheckCase &c : CheckCases()) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.playback.sampleRate) + "/" +
                 std::to_string(c.playback.channels));
    KelPCMConfig cfg = Config(c.mode, &c.playback, &c.capture);
    cfg.deviceType = 2;
    // One capture spans both request calls below, so each expected message is counted twice, once
    // per call.
    LogCapture log;
    // Cleared for each row, so the EINVAL checked below cannot be left over from the row before.
    errno = 0;
    EXPECT_EQ(nullptr, KelPCMSendMsg(&cfg, KEL_THREAD_PLAY));
    EXPECT_EQ(EINVAL, errno);
    KelPCM *cap = nullptr;
    KelPCM *ply = nullptr;
    // Refused by the check, or (device type 2) by the creation.
    EXPECT_EQ(-EINVAL, KelPCMSendMsg2(&cfg, &cap, &ply, KEL_THREAD_PLAY));
    EXPECT_EQ(nullptr, cap);
    EXPECT_EQ(nullptr, ply);
    if (c.refusal == nullptr) {
      EXPECT_EQ(2, log.Count("KelPCMFormatInit NOT SUPPORT INTO ALSA.")) << log.Text();
    } else {
      // The creation's message must be missing here, which shows that the check ended the request
      // before the creation was reached.
      EXPECT_EQ(0, log.Count("NOT SUPPORT INTO ALSA."));
      EXPECT_EQ(*c.refusal ? 2 : 0, log.Count("FORMAT ERROR.")) << log.Text();
      if (*c.refusal) {
        EXPECT_EQ(2, log.Count(c.refusal));
        EXPECT_EQ(2, log.Count("PCMFormat "));  // the failing block is printed
      }
      const bool uncarried = strstr(c.what, "cannot carry") != nullptr;
      EXPECT_EQ(uncarried ? 2 : 0, log.Count("is not carried: streams are S16_LE (2) end to end")) << log.Text();
    }
    EXPECT_EQ(nullptr, KelGetThreadByName("sim0_"));
  }
}

// Plays twice through the one worker, sim0_ply. The pause takes the private data off the handle
// and ends the callbacks but leaves the worker idle, and the second play finds it there, which
// shows as the "File exists" launch message. Descriptors are counted before the worker exists and
// again once it is gone, so both the streams and the worker have to give theirs back.
TEST_F(Control, PauseReleasesTheStreamAndKeepsTheWorkerForTheNextPlay) {
  LogCapture log;
  const int fdsBefore = OpenDescriptors();
  Endpoint first;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &first);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(first, 30));
  EXPECT_EQ(KEL_THREAD_CONTINUE, WorkerState("sim0_ply"));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"}));
  EXPECT_EQ(KEL_THREAD_PAUSE, WorkerState("sim0_ply"));
  EXPECT_EQ(nullptr, KelPCMGetPrivateData(pcm));
  // A callback still running after the pause would move this count during the sleep.
  const int calls = first.calls.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls, first.calls.load());
  char paused[64];
  snprintf(paused, sizeof(paused), "KelPCMSendMsg PAUSE  %p", (void *)pcm);
  EXPECT_TRUE(log.Contains(paused));

  Endpoint second;
  cfg.privatebuffer = &second;
  KelPCM *next = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, next);
  EXPECT_TRUE(log.Contains("KelLaunchThreadSimple: File exists"));
  ASSERT_TRUE(WaitCalls(second, 30));
  ASSERT_TRUE(PauseStream(cfg, next, {"ALSAp_sim0"}));
  EXPECT_EQ(0, KelPCMThreadStop("sim0_ply"));
  // The state reads -1 once no worker has that name. Polling for it keeps the descriptor count
  // below from being taken while the worker is still on its way out.
  EXPECT_TRUE(WaitUntil([] { return WorkerState("sim0_ply") == -1; }, Limit(2000)));
  EXPECT_EQ(fdsBefore, OpenDescriptors());
}

TEST_F(Control, HundredPlayPauseCyclesOnOneWorkerKeepMemoryAndDescriptorsFlat) {
  KelPCMFormat ply = Block("sim0", 16000, 2);
  size_t heapAfterWarmUp = 0;
  int fdsAfterWarmUp = 0;
  int threadsAfterWarmUp = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    // Lives for one cycle only, so the pause at the end of the cycle has to complete before the
    // callbacks' endpoint is destroyed.
    Endpoint source;
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm) << cycle;
    ASSERT_TRUE(WaitCalls(source, 3)) << cycle;
    ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"})) << cycle;
    // The baselines are taken after the fifth cycle, when the worker and one-time allocations are
    // already there, which leaves 95 cycles to be measured.
    if (cycle == 4) {
      heapAfterWarmUp = HeapInUse();
      fdsAfterWarmUp = OpenDescriptors();
      threadsAfterWarmUp = static_cast<int>(ThreadNames().size());
    }
  }
  EXPECT_EQ(fdsAfterWarmUp, OpenDescriptors());
  EXPECT_EQ(threadsAfterWarmUp, static_cast<int>(ThreadNames().size()));
  // Released handles keep their records for the status query, up to a
  // fixed number; the heap grows by no more than those.
  const size_t keptRecords = kKeptReleasedRecords * (sizeof(KelPCMRecord) + 32);
  // Beyond the kept records the limit is 16 KiB, about 172 bytes for each of the 95 measured
  // cycles, so even a small block lost per cycle goes over it.
  EXPECT_LT(HeapInUse(), heapAfterWarmUp + 16 * 1024 + keptRecords) << "heap grew from " << heapAfterWarmUp;
}

// One playback and one capture stream per card: a second stream that plays
// on a busy card is refused at its play and waits, refused, for its pause,
// which releases it; a capture stream on the same card runs.
TEST_F(Control, BusyCardRefusesASecondPlaybackButTakesACapture) {
  Endpoint a;
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMFormat sim1 = Block("sim1", 48000, 2);
  KelPCMConfig playA = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &a);
  KelPCM *first = KelPCMSendMsg(&playA, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(WaitCalls(a, 5));

  Endpoint b;
  // Plays on the busy sim0 and captures from sim1, which gives it a worker of its own,
  // sim1_sim0_loop. The request is therefore accepted and a handle returned, and the refusal comes
  // only when that worker tries to open the card.
  KelPCMConfig loopB = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &sim0, &sim1, &kEndpointOps, &b);
  LogCapture log;
  KelPCM *refused = KelPCMSendMsg(&loopB, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, refused);
  char line[96];
  snprintf(line, sizeof(line), "KelPCMPlay PCM %p open failed!", (void *)refused);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(line); }, Limit(2000)));
  snprintf(line, sizeof(line), "KelAddPCMInList find %p", (void *)refused);
  EXPECT_TRUE(log.Contains(line));
  EXPECT_TRUE(WaitUntil([] { return WorkerState("sim1_sim0_loop") == KEL_THREAD_PAUSE; }, Limit(2000)));
  EXPECT_EQ(KELPCM_STREAM_REFUSED, StatusOf(refused).state);
  // This message is logged once when a handle is made and once more when it is released, so a
  // count of one means refused but still held. The buffer must keep this text, because the count
  // of two after the pause searches for it again.
  snprintf(line, sizeof(line), "PCM %p startLatencyMs", (void *)refused);
  EXPECT_EQ(1, log.Count(line)) << "made, not released";
  EXPECT_EQ(0, b.calls.load());
  EXPECT_EQ(0, CountThreads("ALSAc_sim1"));

  Endpoint c;
  KelPCMConfig captureC = Config(KELPCM_CAPTURE, nullptr, &sim0, &kEndpointOps, &c);
  KelPCM *capture = KelPCMSendMsg(&captureC, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, capture);
  ASSERT_TRUE(WaitCalls(c, 20));
  // The count is read afresh once the capture runs, so the ten further calls prove that playback
  // goes on beside it and not merely that it ran earlier.
  const int aCalls = a.calls.load();
  ASSERT_TRUE(WaitCalls(a, aCalls + 10));

  ASSERT_TRUE(PauseStream(captureC, capture, {"ALSAc_sim0"}));
  ASSERT_TRUE(PauseStream(playA, first, {"ALSAp_sim0"}));
  // A pause names its stream by the handle in privatebuffer, the field that carried the endpoint
  // in the play request, hence the copy with that one field replaced.
  KelPCMConfig pauseB = loopB;
  pauseB.privatebuffer = refused;
  KelPCMSendMsg(&pauseB, KEL_THREAD_PAUSE);
  EXPECT_EQ(2, log.Count(line)) << "released by its pause";
  EXPECT_TRUE(PauseCompleted(refused));
}

// A play request for a worker that already runs a stream is refused at
// once; its pause releases it and leaves the worker's stream playing.
TEST_F(Control, PlayRequestForABusyWorkerIsRefusedAndItsPauseLeavesTheStreamPlaying) {
  Endpoint a;
  Endpoint b;
  KelPCMFormat sim0 = Block("sim0", 48000, 2);
  KelPCMConfig playA = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &a);
  KelPCMConfig playB = Config(KELPCM_PLAYBACK, &sim0, nullptr, &kEndpointOps, &b);
  KelPCM *first = KelPCMSendMsg(&playA, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(WaitCalls(a, 5));
  LogCapture log;
  KelPCM *second = KelPCMSendMsg(&playB, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, second);
  // Checked without polling, since the refusal already stands when the request returns; for a busy
  // card the test has to wait for the worker to run into it.
  EXPECT_EQ(KELPCM_STREAM_REFUSED, StatusOf(second).state);
  char made[64];
  snprintf(made, sizeof(made), "PCM %p startLatencyMs", (void *)second);
  EXPECT_EQ(1, log.Count(made));
  // From here the request carries the refused handle in place of endpoint b, so the pause below
  // reaches the second stream and not the one the worker is playing.
  playB.privatebuffer = second;
  KelPCMSendMsg(&playB, KEL_THREAD_PAUSE);
  EXPECT_EQ(2, log.Count(made)) << log.Text();
  EXPECT_TRUE(PauseCompleted(second));
  const int calls = a.calls.load();
  EXPECT_TRUE(WaitCalls(a, calls + 20));
  EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(first).state);
  EXPECT_EQ(KEL_THREAD_CONTINUE, WorkerState("sim0_ply"));
  EXPECT_FALSE(log.Contains("thread NONE operation"));
  EXPECT_EQ(0, b.calls.load());
  ASSERT_TRUE(PauseStream(playA, first, {"ALSAp_sim0"}));
}

TEST_F(Control, StartingAWorkerTwiceReusesIt) {
  LogCapture log;
  EXPECT_EQ(0, KelPCMThreadStart("pcmtest_ply"));
  EXPECT_EQ(0, KelPCMThreadStart("pcmtest_ply"));
  // The subtraction makes this a count of two lines with the worker's name, while the launch
  // message below comes once, from the second start alone.
  EXPECT_EQ(1, log.Count("name (pcmtest_ply)") - 1);
  EXPECT_EQ(1, log.Count("KelLaunchThreadSimple: File exists"));
  EXPECT_EQ(KEL_THREAD_PAUSE, WorkerState("pcmtest_ply"));
  EXPECT_EQ(0, KelPCMThreadStop("pcmtest_ply"));
  EXPECT_TRUE(WaitUntil([] { return WorkerState("pcmtest_ply") == -1; }, Limit(2000)));
  // The worker is gone by now, so a second stop has nothing to act on and must report failure
  // instead of success.
  EXPECT_NE(0, KelPCMThreadStop("pcmtest_ply"));
  EXPECT_TRUE(log.Contains("KelDestroyThreadByName: Invalid argument"));
}

// A stream whose worker cannot be started is never posted: it is released
// and the request returns null.
TEST_F(Control, StreamWithoutAWorkerIsReleasedAtOnce) {
  // Idle workers take up the thread pool until a launch fails. The 200 only bounds the loop: the
  // pool has to fill up before that, or the "full" message expected below never comes.
  std::vector<std::string> fillers;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "fill" + std::to_string(i);
    if (KelLaunchThreadSimple(name.c_str()) != 0) break;
    fillers.push_back(name);
  }
  ASSERT_FALSE(fillers.empty());
  Endpoint source;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  LogCapture log;
  EXPECT_EQ(nullptr, KelPCMSendMsg(&cfg, KEL_THREAD_PLAY));
  EXPECT_TRUE(log.Contains("thread pools is full."));
  // The request returns null, so there is no handle address to search for as the other tests do;
  // the latency text alone has to identify the two messages.
  EXPECT_EQ(2, log.Count(" startLatencyMs 50 ")) << "made and released";
  // "(nil)" is how glibc prints a null pointer with %p.
  EXPECT_TRUE(log.Contains("KelPCMSendMsg PLAY (nil) "));
  // The pool is shared by the whole process, so the fillers must go or later tests could not start
  // their workers.
  for (const std::string &name : fillers) KelDestroyThreadByName(name.c_str());
  EXPECT_TRUE(WaitUntil([&] { return KelGetThreadByName("fill") == nullptr; }, Limit(3000)));
  EXPECT_EQ(0, source.calls.load());
}

// Refused and failed requests leave no pipe, stream or worker behind.
TEST_F(Control, RefusedRequestsLeaveNoDescriptors) {
  // Taken before the first request. Each request below fails for a different reason, and the one
  // comparison at the end covers them all.
  const int fdsBefore = OpenDescriptors();
  KelPCMFormat good = Block("sim3", 16000, 2);
  KelPCMFormat bad = Block("sim3", 44100, 2);
  KelPCMConfig refused = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &bad, &good);
  KelPCM *cap = nullptr;
  KelPCM *ply = nullptr;
  EXPECT_EQ(-EINVAL, KelPCMSendMsg2(&refused, &cap, &ply, KEL_THREAD_PLAY));
  KelPCMConfig noHandle = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP, &good, &good);
  // The description is good this time; what is missing is the place to store the capture handle,
  // although the loop mode asks for both directions.
  EXPECT_EQ(-EINVAL, KelPCMSendMsg2(&noHandle, nullptr, &ply, KEL_THREAD_PLAY));
  KelPCMConfig notMade = noHandle;
  notMade.deviceType = 1;
  EXPECT_EQ(-EINVAL, KelPCMSendMsg2(&notMade, &cap, &ply, KEL_THREAD_PLAY));
  // Both handles are still null here, and pausing them counts as success rather than as an invalid
  // request.
  EXPECT_EQ(0, KelPCMSendMsg2(&noHandle, &cap, &ply, KEL_THREAD_PAUSE));
  // Both blocks are valid but the mode names no direction, so there is no stream to make and the
  // result is null.
  KelPCMConfig noDirection = Config(0, &good, &good);
  EXPECT_EQ(nullptr, KelPCMSendMsg(&noDirection, KEL_THREAD_PLAY));
  EXPECT_EQ(nullptr, cap);
  EXPECT_EQ(nullptr, ply);
  EXPECT_EQ(fdsBefore, OpenDescriptors());
  EXPECT_EQ(nullptr, KelGetThreadByName("sim3"));
}

// The rings' rules, on an open stream whose pump has stopped (its callbacks
// ended the chain), so only the test moves ring data.
class Ring : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // Has to be set before the play request, because the worker's callbacks may use the endpoint
    // as soon as the stream runs. Waiting for the first call and for the open state then gives the
    // tests a stream that is up but idle.
    endpoint_.endAfter = 0;
    ply_ = Block("sim0", 48000, 2);
    cfg_ = Config(KELPCM_PLAYBACK | KELPCM_CAPTURE, &ply_, &ply_, &kEndpointOps, &endpoint_);
    pcm_ = KelPCMSendMsg(&cfg_, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm_);
    ASSERT_TRUE(WaitCalls(endpoint_, 1));
    ASSERT_TRUE(WaitOpen(pcm_));
    ring_ = &pcm_->playback;
  }
  // GoogleTest runs this even after a fatal failure in SetUp, when there may be no handle, and a
  // test that paused the stream itself sets pcm_ to null so it is not paused again.
  void TearDown() override {
    if (pcm_ != nullptr) PauseStream(cfg_, pcm_, {"ALSAp_sim0", "ALSAc_sim0"});
  }
  // Gives the bytes of one endless pattern from position `from` on, so an expected chunk can be
  // rebuilt from its offset. Values repeat after 256 bytes, and 1920 is 7 * 256 + 128, so
  // neighbouring chunks differ in every byte: the one at 0 starts with 1, the one at 1920 with
  // 129.
  std::vector<uint8_t> Bytes(size_t n, size_t from) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((from + i) * 7 + 1);
    return bytes;
  }
  Endpoint endpoint_;
  KelPCMFormat ply_;
  KelPCMConfig cfg_;
  KelPCM *pcm_ = nullptr;
  // Points into the handle, so it must not be used once the stream has been released.
  KelPCMFormat *ring_ = nullptr;
};

TEST_F(Ring, OverwritesTheOldestBytesWhenFull) {
  ASSERT_EQ(61440, ring_->ringSize);
  // The ring holds 32 chunks of 1920 bytes. The 33rd lands on chunk 0, which moves the read
  // position on to 1920 while the amount held stays at 61440.
  for (int i = 0; i < 33; ++i) {
    const std::vector<uint8_t> chunk = Bytes(1920, static_cast<size_t>(i) * 1920);
    ASSERT_EQ(1920, KelPCMPutData(pcm_, KELPCM_PLAYBACK, chunk.data(), 1920));
  }
  EXPECT_EQ(61440, ring_->dataSize);
  EXPECT_EQ(1920, ring_->readPos);
  std::vector<uint8_t> got(1920);
  ASSERT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(Bytes(1920, 1920), got);  // chunk 0 was overwritten

  // Larger than the whole ring: only the last 61440 bytes are kept and reported, so the first 8560
  // are dropped, as is everything held before, and reading starts again at position 0.
  const std::vector<uint8_t> big = Bytes(70000, 0);
  EXPECT_EQ(61440, KelPCMPutData(pcm_, KELPCM_PLAYBACK, big.data(), 70000));
  EXPECT_EQ(61440, ring_->dataSize);
  EXPECT_EQ(0, ring_->readPos);
  ASSERT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(Bytes(1920, 70000 - 61440), got);
}

TEST_F(Ring, DeliversSilenceUntilMoreThanFourChunksAreHeldOnce) {
  // 7680 is four chunks of 1920 bytes, and the amount held must exceed it: exactly four chunks
  // still give silence, the fifth brings 9600 and opens the ring.
  EXPECT_EQ(7680, ring_->startThreshold);
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> chunk = Bytes(1920, static_cast<size_t>(i) * 1920);
    KelPCMPutData(pcm_, KELPCM_PLAYBACK, chunk.data(), 1920);
  }
  // Filled with a non-zero value so that the zeros found afterwards must have been written by the
  // read.
  std::vector<uint8_t> got(1920, 0xee);
  EXPECT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(std::vector<uint8_t>(1920, 0), got);
  // The silent read took nothing away, which is why chunk 0 is still the first to come out once
  // the fifth has been put.
  EXPECT_EQ(7680, ring_->dataSize);
  const std::vector<uint8_t> fifth = Bytes(1920, 4 * 1920);
  KelPCMPutData(pcm_, KELPCM_PLAYBACK, fifth.data(), 1920);
  EXPECT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(Bytes(1920, 0), got);
  // The first real delivery clears the threshold for good, so the ring may run empty later and a
  // single chunk is then delivered at once.
  EXPECT_EQ(0, ring_->startThreshold);
  for (int i = 1; i < 5; ++i) {
    ASSERT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
    EXPECT_EQ(Bytes(1920, static_cast<size_t>(i) * 1920), got) << i;
  }
  // Empty again: silence, and no pre-fill any more.
  EXPECT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(std::vector<uint8_t>(1920, 0), got);
  KelPCMPutData(pcm_, KELPCM_PLAYBACK, fifth.data(), 1920);
  EXPECT_EQ(1920, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 1920));
  EXPECT_EQ(fifth, got);
}

TEST_F(Ring, AWholeRingRequestTakesEverythingHeldInOrderThenSilence) {
  // Wrap the ring first so the held bytes straddle its end.
  const std::vector<uint8_t> filler = Bytes(61440 - 1000, 0);
  KelPCMPutData(pcm_, KELPCM_PLAYBACK, filler.data(), static_cast<int>(filler.size()));
  std::vector<uint8_t> sink(filler.size());
  KelPCMGetData(pcm_, KELPCM_PLAYBACK, sink.data(), static_cast<int>(sink.size()));
  // Reading the filler back leaves the read position at 60440, so of these 3000 bytes 1000 go to
  // the end of the ring and 2000 to its start.
  const std::vector<uint8_t> held = Bytes(3000, 5);
  KelPCMPutData(pcm_, KELPCM_PLAYBACK, held.data(), 3000);
  ASSERT_EQ(60440, ring_->readPos);

  std::vector<uint8_t> got(70000, 0xee);
  // The count is capped at the ring's size, yet the whole 70000-byte buffer is filled: the 3000
  // held bytes first, then zeros to its end, beyond the returned count as well.
  EXPECT_EQ(61440, KelPCMGetData(pcm_, KELPCM_PLAYBACK, got.data(), 70000));
  EXPECT_EQ(held, std::vector<uint8_t>(got.begin(), got.begin() + 3000));
  EXPECT_EQ(std::vector<uint8_t>(70000 - 3000, 0), std::vector<uint8_t>(got.begin() + 3000, got.end()));
  EXPECT_EQ(0, ring_->dataSize);
  // Stepping on by 3000 bytes from 60440 would wrap to 2000; a request for the whole ring puts the
  // position back to 0 instead.
  EXPECT_EQ(0, ring_->readPos);
}

// A stream without a capture direction has no capture ring to take or give.
TEST_F(Ring, ADirectionTheStreamLacksHasNoRing) {
  Endpoint idle;
  idle.endAfter = 0;
  // Uses another card, because the fixture's own stream still occupies sim0.
  KelPCMFormat ply = Block("sim1", 16000, 1);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &idle);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitCalls(idle, 1));
  std::vector<uint8_t> got(320, 0xee);
  EXPECT_EQ(0, KelPCMPutData(pcm, KELPCM_CAPTURE, got.data(), 320));
  EXPECT_EQ(0, KelPCMGetData(pcm, KELPCM_CAPTURE, got.data(), 320));
  // The count of 0 says that no ring was read, but the buffer is still turned into silence, so a
  // caller that ignores the count plays no stale bytes.
  EXPECT_EQ(std::vector<uint8_t>(320, 0), got);
  // Null data and negative lengths are turned away with a count of 0, and the playback ring must
  // still be empty after all three calls.
  EXPECT_EQ(0, KelPCMPutData(pcm, KELPCM_PLAYBACK, nullptr, 320));
  EXPECT_EQ(0, KelPCMPutData(pcm, KELPCM_PLAYBACK, got.data(), -5));
  EXPECT_EQ(0, KelPCMGetData(pcm, KELPCM_PLAYBACK, got.data(), -5));
  EXPECT_EQ(0, pcm->playback.dataSize);
  EXPECT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim1"}));
}

// A released handle is no stream: nothing is stored or delivered, and the
// count says so.
TEST_F(Ring, StreamsThatArePausedAreNotTouched) {
  PauseStream(cfg_, pcm_, {"ALSAp_sim0", "ALSAc_sim0"});
  // The old address is kept for the calls below, while pcm_ is cleared so that TearDown does not
  // pause the stream a second time.
  KelPCM *gone = pcm_;
  pcm_ = nullptr;
  std::vector<uint8_t> got(1920, 0xee);
  EXPECT_EQ(0, KelPCMGetData(gone, KELPCM_PLAYBACK, got.data(), 1920));
  // Unlike a direction the stream lacks, a released handle leaves the caller's buffer as it was,
  // so the returned 0 is the only sign that nothing was delivered.
  EXPECT_EQ(std::vector<uint8_t>(1920, 0xee), got);
  EXPECT_EQ(0, KelPCMPutData(gone, KELPCM_CAPTURE, got.data(), 1920));
}

}  // namespace
