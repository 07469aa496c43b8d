// Device contexts from Open to Close: arguments, sizes, the device thread's
// name and scheduling, the open retries, refused configurations, Close in
// every state the context can be in, the live figures, and the operation
// each log line names.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alsa/kel_alsa_probe.h"
#include "alsa_test_support.h"
#include "simcard_environment.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using namespace alsa_test;
using std::chrono::milliseconds;

namespace {

// Uses the same "%p" form as the log lines, so a test can look for the lines of one particular
// context by its address.
std::string PointerText(const void *p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Position of `needle` in `text` at or after `from`, npos when absent.
size_t Find(const std::string &text, const std::string &needle, size_t from = 0) { return text.find(needle, from); }

// Each row spoils one argument and leaves the others usable, so a refusal can be put down to that
// argument alone.
TEST(AlsaOpen, RefusesUnusableArgumentsAndStartsNothing) {
  struct Case {
    const char *what;
    bool null_result;
    const char *card;
    int channels;
    int rate;
  };
  // A chunk is rate / 100 frames, so a rate of 99 gives 99 / 100 = 0 frames. In the last row one
  // chunk is 480 frames * 1048576 channels * 2 bytes = 1006632960 bytes, which still fits an int,
  // but 32 of them make 32212254720, which does not.
  const Case cases[] = {
      {"null result pointer", true, kAbsentCard, 2, 48000},
      {"null card name", false, nullptr, 2, 48000},
      {"no channels", false, kAbsentCard, 0, 48000},
      {"negative channels", false, kAbsentCard, -2, 48000},
      {"rate below one frame per chunk", false, kAbsentCard, 2, 99},
      {"ring larger than an int", false, kAbsentCard, 1 << 20, 48000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
        // A recognisable non-null value: a refused Open must leave the caller's variable as it
        // was, and starting from null would hide a store of null.
        void *sentinel = reinterpret_cast<void *>(0x1234);
    void *handle = sentinel;
    LogCapture log;
    EXPECT_EQ(KelPCMALSAOpen(c.null_result ? nullptr : &handle, c.card, c.channels, kPlaybackMode, c.rate), -EINVAL);
    EXPECT_TRUE(log.Contains("KelPCMALSAOpen failed."));
    // Neither Open's "hctx" line nor its allocation failure message may appear, so the refusal has
    // to come before both.
    EXPECT_FALSE(log.Contains("hctx"));
    EXPECT_EQ(handle, sentinel);
    EXPECT_EQ(DeviceThreadCount(), 0);
  }
}

TEST(AlsaOpen, SizesFollowRateAndChannels) {
  struct Case {
    int rate;
    int channels;
    int periodFrames;
    int periodBytes;
    int ringSize;
    int startThreshold;
  };
  // Frames are rate / 100 rounded down (22050 gives 220), bytes are frames * channels * 2, the
  // ring is 32 chunks and the threshold is a third of the ring, also rounded down. For 22050 mono:
  // 220 * 2 = 440, 440 * 32 = 14080, and 14080 / 3 = 4693.
  const Case cases[] = {
      {48000, 2, 480, 1920, 61440, 20480},
      {44100, 1, 441, 882, 28224, 9408},
      {22050, 1, 220, 440, 14080, 4693},
      {8000, 2, 80, 320, 10240, 3413},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    OpenContext context(kAbsentCard, c.channels, kPlaybackMode, c.rate);
    ASSERT_EQ(context.result(), 0);
    const KelALSAContext *ctx = context.ctx();
    EXPECT_EQ(ctx->rate, c.rate);
    EXPECT_EQ(ctx->channels, c.channels);
    EXPECT_EQ(ctx->periodFrames, c.periodFrames);
    EXPECT_EQ(ctx->periodBytes, c.periodBytes);
    EXPECT_EQ(ctx->ringSize, c.ringSize);
    // Reading the ring here races with nothing: the absent card never opens, so the device thread
    // leaves the ring in the state Open gave it.
    EXPECT_EQ(Ring(context.handle()), (RingState{0, 0, c.startThreshold}));
    EXPECT_NE(ctx->ringBuffer, nullptr);
    EXPECT_EQ(ctx->format, SND_PCM_FORMAT_S16_LE);
    EXPECT_EQ(ctx->access, SND_PCM_ACCESS_RW_INTERLEAVED);
    EXPECT_EQ(ctx->openMode, SND_PCM_NONBLOCK);
    EXPECT_EQ(ctx->latencyUs, 150000u);
    EXPECT_EQ(ctx->running.load(), 1);
  }
}

TEST(AlsaOpen, ModeChoosesTheDirectionAndTheThreadName) {
  struct Case {
    int mode;
    const char *card;
    snd_pcm_stream_t stream;
    const char *thread_name;
  };
  // Only a mode of exactly 2 captures. 3, which has the capture bit set too, plays, as do 0 and
  // -5. The thread name takes at most eight characters of the card, so "ostrel_absent" becomes
  // "ostrel_a" and "nocard:1,0" becomes "nocard:1". With the six-character prefix that makes 14,
  // within the 15 that Linux allows a thread name.
  const Case cases[] = {
      {2, kAbsentCard, SND_PCM_STREAM_CAPTURE, "ALSAc_ostrel_a"},
      {1, kAbsentCard, SND_PCM_STREAM_PLAYBACK, "ALSAp_ostrel_a"},
      {0, kAbsentCard, SND_PCM_STREAM_PLAYBACK, "ALSAp_ostrel_a"},
      {3, kAbsentCard, SND_PCM_STREAM_PLAYBACK, "ALSAp_ostrel_a"},
      {-5, kAbsentCard, SND_PCM_STREAM_PLAYBACK, "ALSAp_ostrel_a"},
      {2, "nocard", SND_PCM_STREAM_CAPTURE, "ALSAc_nocard"},
      {1, "nocard:1,0", SND_PCM_STREAM_PLAYBACK, "ALSAp_nocard:1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.card);
    OpenContext context(c.card, 2, c.mode, 48000);
    ASSERT_EQ(context.result(), 0);
    EXPECT_EQ(context.ctx()->stream, c.stream);
    // Read with no waiting, so the name has to be in place by the time Open returns. The same goes
    // for the scheduling policy below.
    EXPECT_EQ(ThreadName(context.ctx()->thread), c.thread_name);
    int policy = 0;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(context.ctx()->thread, &policy, &param), 0);
    // Holds only where the test process may use real-time scheduling; without that privilege the
    // device thread runs at normal priority, as a later test checks.
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO));
  }
}

TEST(AlsaOpen, LongCardNameIsCutTo31Characters) {
  const std::string name(40, 'x');
  OpenContext context(name.c_str(), 2, kPlaybackMode, 48000);
  ASSERT_EQ(context.result(), 0);
  // Building a string from the field also checks its terminator, since an unterminated name would
  // read on past the 31 characters and compare unequal.
  EXPECT_EQ(std::string(context.ctx()->cardname), name.substr(0, 31));
}

// As a user other than root, allowed no new thread at all, opens a context
// and exits 0 when Open failed with the thread library's error and stored
// nothing.
[[noreturn]] void OpenWithoutThreads() {
  const rlimit none = {0, 0};
  // The limit alone would not do, because Linux does not hold root to RLIMIT_NPROC; hence the
  // change of user. The group goes first, as the process may no longer change it once it has given
  // up root.
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    // A status of its own for a failed setup, so that it is not mistaken for the 1 that reports
    // wrong behaviour of Open.
    _exit(2);
  }
  void *sentinel = reinterpret_cast<void *>(0x1234);
  void *handle = sentinel;
  LogCapture log;
  const int result = KelPCMALSAOpen(&handle, kAbsentCard, 2, kPlaybackMode, 48000);
  // Open's "hctx" line shows that the call got past its argument checks, so the error comes from
  // thread creation and not from a refusal.
  const bool logged = log.Contains("hctx ");
  // _exit runs no destructors, so the capture has to be ended by hand before it.
  log.Stop();
  _exit(result == -EAGAIN && handle == sentinel && logged && DeviceThreadCount() == 0 ? 0 : 1);
}

TEST(AlsaOpen, ThreadThatCannotBeCreatedFailsTheOpen) {
  GTEST_FLAG_SET(death_test_style, getenv("OSTREL_EMULATED") ? "fast" : "threadsafe");  // qemu-user cannot re-exec
  // The body runs in a child process, so the thread limit and the changed user end with it and do
  // not reach the tests that follow.
  EXPECT_EXIT(OpenWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

// Without the privilege to schedule in real time the device thread runs at
// normal priority, and its figures say so; exits 0 when they do.
[[noreturn]] void OpenWithoutRealTimePrivilege() {
  // Version 3 of the capability interface passes 64 bits as two 32-bit halves, hence the array of
  // two below. The pid of 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  syscall(SYS_capget, &header, caps);
  // Picks the half and the bit within it: CAP_SYS_NICE is 23, so half 23 / 32 = 0 and bit 23.
  // Linux keeps capabilities per thread and a new thread inherits its creator's, so this has to
  // come before Open starts the device thread.
  caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  if (syscall(SYS_capset, &header, caps) != 0) _exit(2);
  void *handle = nullptr;
  if (KelPCMALSAOpen(&handle, kAbsentCard, 2, kPlaybackMode, 48000) != 0 || handle == nullptr) _exit(3);
  KelALSAProbe probe{};
  // The probe starts zeroed, so realtime == 0 would hold even if the device thread never ran.
  // Waiting for an open attempt, and requiring it in the exit status, makes the figure mean
  // something.
  const bool seen = WaitUntil([&] {
    KelPCMALSAProbe(handle, &probe);
    return probe.openTries > 0;
  });
  KelPCMALSAClose(&handle);
  _exit(seen && probe.realtime == 0 ? 0 : 1);
}

TEST(AlsaOpen, WithoutRealTimePrivilegeTheDeviceThreadRunsAtNormalPriority) {
  GTEST_FLAG_SET(death_test_style, getenv("OSTREL_EMULATED") ? "fast" : "threadsafe");
  EXPECT_EXIT(OpenWithoutRealTimePrivilege(), ::testing::ExitedWithCode(0), "");
}

// Close in each state of a context; `settle` says what to wait for first.
TEST(AlsaClose, CompletesInEveryStateAndLeavesNothingBehind) {
  enum Settle { kNothing, kFirstOpenAttempt, kSomethingPlayed, kSomethingCaptured, kThreadExited };
  struct Case {
    const char *state;
    const char *card;
    int mode;
    Settle settle;
    bool card_was_open;
  };
  // The second row waits for nothing, so Close arrives right after Open, yet the card's shutdown
  // line is still expected. card_was_open is false only for the card that never opens. Where a
  // NAME is given and playback is awaited, it is the key by which the test reads back what the
  // card played.
  const Case cases[] = {
      {"opening", kAbsentCard, kPlaybackMode, kFirstOpenAttempt, false},
      {"configuring (capture settling)", "sim0:NAME=state_cfg", kCaptureMode, kNothing, true},
      {"streaming playback", "sim0:NAME=state_ply", kPlaybackMode, kSomethingPlayed, true},
      {"streaming capture", "sim1:NAME=state_cap", kCaptureMode, kSomethingCaptured, true},
      {"exited after a refused configuration", "sim2:REFUSE_RATE=48000", kPlaybackMode, kThreadExited, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
        // A fresh capture for each row, so that the line counts and positions below belong to this
        // context only.
        LogCapture log;
    void *handle = nullptr;
    ASSERT_EQ(KelPCMALSAOpen(&handle, c.card, 2, c.mode, 48000), 0);
    ASSERT_NE(handle, nullptr);
    KelALSAContext *ctx = Ctx(handle);
    switch (c.settle) {
      case kNothing:
        break;
      case kFirstOpenAttempt:
        // The countdown starts at 100, so this line marks the first failed attempt; Close then
        // meets a thread that is between retries.
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("retry 100"); }));
        break;
      case kSomethingPlayed:
        ASSERT_TRUE(WaitUntil([] { return !simcard::SimCard::ReadPlayed("state_ply").empty(); }, milliseconds(5000)));
        break;
      case kSomethingCaptured:
        // Nothing reads from this context, so captured bytes stay in the ring and the wait cannot
        // miss them.
        ASSERT_TRUE(WaitUntil([&] { return Ring(handle).dataSize > 0; }, milliseconds(5000)));
        break;
      case kThreadExited:
        ASSERT_TRUE(WaitUntil([&] { return ctx->exited.load() == 1; }, milliseconds(5000)));
        break;
    }
    // In the remaining state the thread has already announced its exit and may or may not still be
    // listed by the system, so no count is asserted.
    if (c.settle != kThreadExited) {
      EXPECT_EQ(DeviceThreadCount(), 1);
    }
    // Turned into text while the context is alive; after Close only this text is used, and ctx is
    // not followed again.
    const std::string id = PointerText(ctx);
    const std::string card = c.card;
    const std::string dir = c.mode == kCaptureMode ? " c" : " p";

    EXPECT_EQ(KelPCMALSAClose(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(DeviceThreadCount(), 0) << "the device thread is gone";
    const std::string text = log.Text();
    // Each search starts where the one before matched, which checks the order as well as the
    // presence of the three lines. A miss gives npos, and searching from npos misses again, so it
    // carries through to the later positions.
    const size_t first = Find(text, "1 hctx " + id + " " + card + dir);
    const size_t second = Find(text, "2 hctx " + id + " " + card + dir, first);
    const size_t third = Find(text, "3 hctx " + id + " " + card + dir, second);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(third, std::string::npos);
    EXPECT_EQ(log.Contains("close 1"), c.card_was_open);
    // npos is the largest size_t, so an absent "close 2" fails this comparison as well as a late
    // one.
    EXPECT_LT(Find(text, "close 2"), second) << "the thread ended before Close joined it";

    EXPECT_EQ(KelPCMALSAClose(&handle), 0) << "a cleared handle";
    // Still one line after two calls: the second Close found a null handle and returned before
    // logging.
    EXPECT_EQ(log.Count("1 hctx "), 1) << "closing a cleared handle does nothing";
  }
  EXPECT_EQ(KelPCMALSAClose(nullptr), 0);
}

TEST(AlsaDeviceThread, CardThatNeverOpensIsTried101Times100MsApart) {
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  OpenContext context("sim:FAIL_ALWAYS=1", 2, kPlaybackMode, 48000);
  ASSERT_EQ(context.result(), 0);
  // The retries alone take about 10 seconds, so the limit is set well above that.
  ASSERT_TRUE(WaitUntil([&] { return context.ctx()->exited.load() == 1; }, milliseconds(30000)));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Playback open error: "), 101);
  size_t at = 0;
  for (int retry = 100; retry >= 0; --retry) {
    // The newline belongs to the search: without it "retry 1" would also match inside "retry 10"
    // or "retry 100". Moving `at` along requires the countdown from 100 to 0 to appear in order.
    at = Find(text, "Playback open error: No such device retry " + std::to_string(retry) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "retry " << retry;
  }
  // 101 attempts have 100 pauses between them, so at least 100 * 100 = 10000 ms must pass.
  EXPECT_GE(elapsed, milliseconds(100 * 100)) << "attempts are 100 ms apart";
  KelALSAProbe probe{};
  KelPCMALSAProbe(context.handle(), &probe);
  EXPECT_EQ(probe.state, kKelALSAFailed);
  EXPECT_EQ(probe.error, -ENODEV) << "the last open's error";
  EXPECT_GT(Find(text, "close 2"), at);
  EXPECT_FALSE(log.Contains("close 1")) << "a card that never opened is not shut down";

  // Closing through the address clears the handle inside the OpenContext, so its destructor later
  // closes a null handle, which does nothing.
  EXPECT_EQ(KelPCMALSAClose(context.address()), 0);
  EXPECT_EQ(context.handle(), nullptr);
  EXPECT_TRUE(log.Contains("3 hctx "));
}

TEST(AlsaDeviceThread, CloseWhileRetryingStopsAtTheNextAttempt) {
  LogCapture log;
  OpenContext context("sim:FAIL_ALWAYS=1", 2, kCaptureMode, 48000);
  ASSERT_EQ(context.result(), 0);
  // The second failed attempt, so the thread is known to be in its retry loop when Close is
  // called.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("retry 99\n"); }));
  const int attempts_before_close = log.Count("Playback open error: ");
  EXPECT_EQ(KelPCMALSAClose(context.address()), 0);
  // One more is allowed because an attempt may fall between taking the count and Close's request
  // to stop. With two counted before, three is the most that passes.
  EXPECT_LE(log.Count("Playback open error: "), attempts_before_close + 1);
  EXPECT_TRUE(log.Contains("close 2"));
  EXPECT_FALSE(log.Contains("close 1"));
}

TEST(AlsaDeviceThread, CardThatOpensAfterFailuresStreams) {
  LogCapture log;
  OpenContext context("sim0:NAME=late,FAIL_OPENS=3", 2, kPlaybackMode, 48000);
  ASSERT_EQ(context.result(), 0);
  ASSERT_TRUE(WaitUntil([] { return !simcard::SimCard::ReadPlayed("late").empty(); }, milliseconds(5000)));
  EXPECT_EQ(log.Count("Playback open error: "), 3);
  // Three failures count down 100, 99, 98; the fourth attempt opens the card.
  EXPECT_TRUE(log.Contains("retry 98\n"));
}

TEST(AlsaDeviceThread, RefusedConfigurationIsLoggedAndTheCardClosed) {
  struct Case {
    const char *card;
    int channels;
    int rate;
  };
  const Case cases[] = {
      {"sim0:REFUSE_RATE=16000", 2, 16000},
      {"sim0", 2, 96000},
      {"sim0", 3, 48000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    LogCapture log;
    OpenContext context(c.card, c.channels, kPlaybackMode, c.rate);
    // Open still succeeds: the card is opened and configured on the device thread, so a refusal
    // shows only in the log and in the exited flag.
    ASSERT_EQ(context.result(), 0);
    ASSERT_TRUE(WaitUntil([&] { return context.ctx()->exited.load() == 1; }, milliseconds(5000)));
    const std::string text = log.Text();
    // The 2 after "format" is ALSA's number for SND_PCM_FORMAT_S16_LE, the format Open chooses.
    const std::string params = "name " + std::string(c.card) + " format 2 channels " + std::to_string(c.channels) +
                               " rate " + std::to_string(c.rate) + " \n";
    // The chained positions fix the order: the refusal, the parameters that were refused, the
    // card's shutdown, then the end of the thread.
    const size_t refused = Find(text, "Playback open error: ");
    const size_t described = Find(text, params, refused);
    const size_t closed = Find(text, "close 1", described);
    EXPECT_NE(refused, std::string::npos);
    EXPECT_NE(described, std::string::npos);
    EXPECT_NE(closed, std::string::npos);
    EXPECT_NE(Find(text, "close 2", closed), std::string::npos);
    EXPECT_FALSE(log.Contains("retry")) << "the card opened at the first attempt";
  }
}

TEST(AlsaProbe, NullHandleGivesZeros) {
  KelALSAProbe probe;
  // Filled with a non-zero pattern so that the zeros checked below can only have been written by
  // the probe.
  memset(&probe, 0x5A, sizeof(probe));
  KelPCMALSAProbe(nullptr, &probe);
  EXPECT_EQ(probe.state, 0);
  EXPECT_EQ(probe.ringCapacity, 0);
  EXPECT_EQ(probe.cardFrames, 0u);
  // Nothing to compare here; the call only has to return.
  KelPCMALSAProbe(nullptr, nullptr);
}

// The figures while the card is being opened, once it failed, and while it
// streams.
TEST(AlsaProbe, FollowsTheCardThroughItsStates) {
  // One 10 ms chunk at 48000 Hz in stereo: 480 frames * 2 channels * 2 bytes.
  constexpr int kChunk = 1920;
  LogCapture log;
  {
    SCOPED_TRACE("opening");
    OpenContext context(kAbsentCard, 2, kPlaybackMode, 48000);
    // After the first failure the error figure and the attempt count are both set, so the checks
    // below do not depend on timing.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("retry 100"); }));
    const std::vector<uint8_t> chunk(kChunk, 1);
    // The card never opens, so nothing drains the ring and all 3 * 1920 = 5760 bytes are still
    // there when the probe reads it.
    for (int i = 0; i < 3; ++i) KelPCMALSAWrite(context.handle(), chunk.data(), kChunk, 4);
    KelALSAProbe probe{};
    KelPCMALSAProbe(context.handle(), &probe);
    EXPECT_EQ(probe.state, kKelALSAOpening);
    EXPECT_LT(probe.error, 0) << "the last open's, while it retries";
    EXPECT_GE(probe.openTries, 1);
    EXPECT_EQ(probe.ringBytes, 3 * kChunk);
    EXPECT_EQ(probe.ringCapacity, 32 * kChunk);
    EXPECT_EQ(probe.cardFrames, 0u);
  }
  {
    SCOPED_TRACE("refused configuration");
    OpenContext context("sim0:REFUSE_RATE=48000", 2, kPlaybackMode, 48000);
    ASSERT_TRUE(WaitUntil([&] { return context.ctx()->exited.load() == 1; }, milliseconds(5000)));
    KelALSAProbe probe{};
    KelPCMALSAProbe(context.handle(), &probe);
    EXPECT_EQ(probe.state, kKelALSAFailed);
    EXPECT_EQ(probe.error, -EINVAL);
  }
  for (int mode : {kPlaybackMode, kCaptureMode}) {
    SCOPED_TRACE(mode == kCaptureMode ? "capturing" : "playing");
    OpenContext context("sim1", 2, mode, 48000);
    KelALSAProbe probe{};
    ASSERT_TRUE(WaitUntil(
        [&] {
          KelPCMALSAProbe(context.handle(), &probe);
          // 4800 frames are 100 ms of sound, ten chunks, so the card is truly streaming and has
          // not merely been opened. The probe keeps the reading that ended the wait, and the
          // checks below use it.
          return probe.cardFrames >= 48000 / 10;
        },
        milliseconds(5000)));
    EXPECT_EQ(probe.state, kKelALSARunning);
    EXPECT_EQ(probe.error, 0);
    EXPECT_EQ(probe.xruns, 0u);
    EXPECT_EQ(probe.stoppedUs, 0);
    // Saved because the next probe call overwrites the same structure.
    const uint64_t before = probe.cardFrames;
    std::this_thread::sleep_for(milliseconds(100));
    KelPCMALSAProbe(context.handle(), &probe);
    EXPECT_GT(probe.cardFrames, before) << "the card goes on moving frames";
  }
}

// Which operation each backend message belongs to, by how it begins: the
// name its "[%s][%04d]" field must carry. The first row that fits counts.
struct LineOwner {
  const char *begins;
  const char *operation;
};
const LineOwner kLineOwners[] = {
    {"KelPCMALSAOpen failed.", "KelPCMALSAOpen"},
    {"Can't alloc hctx.", "KelPCMALSAOpen"},
    {"Playback open error: ", "KelPCMALSAThread"},
    {"name ", "KelPCMALSAThread"},
    {"Playback prepare error: ", "KelPCMALSAThread"},
    {"Buffer Allocate Failed.", "KelPCMALSAThread"},
    {"close 1", "KelPCMALSAThread"},
    {"close 2", "KelPCMALSAThread"},
    {"1 hctx ", "KelPCMALSAClose"},
    {"2 hctx ", "KelPCMALSAClose"},
    {"3 hctx ", "KelPCMALSAClose"},
    {"read mic failed ", "KelPCMALSAThreadCap"},
    {"write sound card failed ", "KelPCMALSAThreadPly"},
    {"snd_pcm_writei failed: ", "KelPCMALSAThreadPly"},
};

// The operation a message belongs to, or "" for one no row knows. "hctx %p "
// is Open's; the device thread's own first line goes on with the card.
std::string OwnerOf(const std::string &message) {
  // rfind with position 0 tests only the start of the text. Close's "1 hctx " therefore does not
  // match here and goes on to the table.
  if (message.rfind("hctx ", 0) == 0) {
    return message.find(" cardname ") != std::string::npos ? "KelPCMALSAThread" : "KelPCMALSAOpen";
  }
  for (const LineOwner &owner : kLineOwners) {
    if (message.rfind(owner.begins, 0) == 0) return owner.operation;
  }
  return "";
}

struct LogLine {
  std::string function;  // the bracketed function field
  std::string message;   // the text after "[%s][%04d]", up to the line end
};

// The lines of a captured log: "[Ostrel][time:s:ms]", the level's colour,
// then "[function][line]" and the message.
std::vector<LogLine> LogLines(const std::string &text) {
  std::vector<LogLine> lines;
  const std::string start = "[Ostrel][time:";
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    // A missing bracket gives npos, and npos + 1 wraps to 0, so 0 stands for "not found" in the
    // check below. The same holds for the search for the colour's closing 'm'.
    size_t open = text.find(']', at + start.size()) + 1;
    if (open < text.size() && text[open] == '\x1b') open = text.find('m', open) + 1;
    if (open == 0 || open >= text.size() || text[open] != '[') continue;
    const size_t close = text.find("][", open);
    const size_t end = text.find('\n', open);
    // An entry that is cut short, or whose "][" belongs to a later line, is skipped rather than
    // cut at wrong positions. The 7 is the length of "][", four digits and "]".
    if (close == std::string::npos || end == std::string::npos || close + 7 > end) continue;
    // For "[KelPCMALSAClose][0042]1 hctx" the name is what lies between `open` and `close`, and
    // the message starts seven characters after `close`, at the "1".
    lines.push_back({text.substr(open + 1, close - open - 1), text.substr(close + 7, end - close - 7)});
  }
  return lines;
}

// Streams `chunks` chunks through a context, writing silence or reading.
void Stream(const char *card, int mode, int chunks) {
  void *handle = nullptr;
  // A failed ASSERT leaves only this function; the calling test goes on with its next step.
  ASSERT_EQ(KelPCMALSAOpen(&handle, card, 2, mode, 48000), 0);
  std::vector<uint8_t> chunk(1920, 0);
  for (int i = 0; i < chunks; ++i) {
    if (mode == kCaptureMode) {
      KelPCMALSARead(handle, chunk.data(), 1920, 4);
    } else {
      KelPCMALSAWrite(handle, chunk.data(), 1920, 4);
    }
    // A chunk of 1920 bytes lasts 10 ms at this rate, so the loop keeps about the card's pace, and
    // 150 chunks take at least 1.5 seconds.
    std::this_thread::sleep_for(milliseconds(10));
  }
  KelPCMALSAClose(&handle);
}

TEST(AlsaLog, EveryLineNamesTheOperationItBelongsTo) {
  LogCapture log;
  EXPECT_EQ(KelPCMALSAOpen(nullptr, "sim0", 2, kPlaybackMode, 48000), -EINVAL);
  Stream("sim0:NAME=names,FAIL_OPENS=2", kPlaybackMode, 10);
  Stream("sim0:REFUSE_RATE=48000", kPlaybackMode, 5);
  // Capture runs beside the playback below, so lines of both directions mix in one log. Each line
  // must therefore carry the right name by itself, not by its place among the others.
  std::thread capture([] { Stream("sim1:XRUN_EVERY=4", kCaptureMode, 150); });
  Stream("sim2:XRUN_EVERY=4", kPlaybackMode, 150);
  Stream("sim:feio,FAULT=eio@300+200", kPlaybackMode, 80);
  Stream("sim:fstall,FAULT=stall@300+200", kCaptureMode, 80);
  // Joined before the text is taken, so the capture stream has been closed and its lines are all
  // in the log.
  capture.join();
  const std::string text = log.Text();

  std::set<std::string> seen;
  int lines = 0;
  for (const LogLine &line : LogLines(text)) {
    const std::string &name = line.function;
    const std::string &message = line.message;
    ++lines;
    seen.insert(name);
    // Both streaming loops write these messages, so the text alone cannot tell the direction and
    // either name is accepted.
    if (message.rfind("strong error", 0) == 0 || message.rfind("start error", 0) == 0 ||
        message.rfind("card stalled", 0) == 0 || message.rfind("card back after", 0) == 0) {
      EXPECT_TRUE(name == "KelPCMALSAThreadCap" || name == "KelPCMALSAThreadPly") << name << ": " << message;
      continue;
    }
    const std::string owner = OwnerOf(message);
    if (owner.empty()) {
      EXPECT_EQ(name, "KelThreadSetPriority") << "the only other unit Open calls; a line no one owns: " << message;
      continue;
    }
    EXPECT_EQ(name, owner) << message;
  }
  // If the parser recognised nothing, the loop above would check nothing and pass; this minimum
  // rules that out.
  EXPECT_GT(lines, 20);
  for (const char *operation : {"KelPCMALSAOpen", "KelPCMALSAThread", "KelPCMALSAClose", "KelPCMALSAThreadPly"}) {
    EXPECT_EQ(seen.count(operation), 1u) << operation << " logged nothing";
  }
}

}  // namespace
