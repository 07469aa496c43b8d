// The file-backed stream demos and their callbacks, end to end on the
// simulated card: the file's frames carry their own index, so every lost,
// repeated or reordered chunk shows in what the card played.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "demo/kel_demo_stream_internal.h"
#include "kel_demo.h"
#include "kel_pcm.h"
#include "kel_thread.h"
#include "stream_support.h"
#include "support/log_capture.h"
#include "support/sanitized.h"
#include "support/simcard.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using simcard::SimCard;

class StreamDemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("demo"); }
};

TEST(StreamCallbacks, BadAndUnknownStreamsServeNothing) {
  KelPCM not_open;
  memset(&not_open, 0, sizeof(not_open));
  std::vector<uint8_t> buffer(kBytesPerChunk, 0xA5);
  const std::vector<uint8_t> untouched = buffer;

  EXPECT_EQ(pcm_inputData(nullptr, buffer.data(), kBytesPerChunk), -EINVAL);
  EXPECT_EQ(pcm_inputData(&not_open, buffer.data(), kBytesPerChunk), 0);
  EXPECT_EQ(buffer, untouched);
  for (int32_t len : {0, 640, kBytesPerChunk}) {
    EXPECT_EQ(pcm_outputData(&not_open, buffer.data(), len), len);
  }
  EXPECT_EQ(buffer, untouched);
}

TEST(StreamCallbacks, FileSize2) {
  ScratchDir dir;
  WriteFileText(dir / "some.pcm", std::string(1234, 'x'));
  WriteFileText(dir / "empty.pcm", "");
  struct Case {
    const char *path;
    int size;
  } cases[] = {{"some.pcm", 1234}, {"empty.pcm", 0}, {"missing.pcm", -1}, {"", -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(file_size2(c.path), c.size) << c.path;
  }
  EXPECT_EQ(file_size2(nullptr), -1);
}

// pcm_inputData as the engine sees it, counting what it answered.
struct InputLog {
  std::atomic<int> calls{0};
  std::atomic<int> served{0};
  std::atomic<int> empty{0};
  std::atomic<int> first_empty_call{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<int> served_after_pause{0};
};
InputLog input_log;

int32_t CountingInput(KelPCM *s, void *buffer, int32_t len) {
  const bool after_pause = input_log.pause_requested.load();
  const int call = ++input_log.calls;
  const int32_t result = pcm_inputData(s, buffer, len);
  if (result == len) ++input_log.served;
  if (result == len && after_pause) ++input_log.served_after_pause;
  if (result == 0 && ++input_log.empty == 1) input_log.first_empty_call = call;
  return result;
}

const KelPCMOps counting_ops = {CountingInput, pcm_outputData};

// A playback description as the Thread3 play demo makes it.
KelPCMConfig PlayConfig(const std::string &card, void *image) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.pcmOps = &counting_ops;
  cfg.privatebuffer = image;
  cfg.playback.sampleRate = kRate;
  cfg.playback.channels = 2;
  cfg.playback.format = 2;  // S16_LE
  strncpy(cfg.playback.cardname, card.c_str(), sizeof(cfg.playback.cardname) - 1);
  return cfg;
}

std::string Pointer(const void *p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Releasing a stream closes its card without playing out what the device
// ring and the card still hold: up to 32 + 15 chunks of the end are lost.
constexpr int kChunksLostAtRelease = 47;

void ExpectPlayedUpTo(const simcard::PatternReport &played, int chunks) {
  EXPECT_LE(played.last_index, chunks * kFramesPerChunk - 1) << played.Describe();
  EXPECT_GE(played.last_index, (chunks - kChunksLostAtRelease) * kFramesPerChunk - 1) << played.Describe();
}

TEST_F(StreamDemoTest, FileIsServedChunkByChunkItsTailPaddedThenPausesItsStream) {
  struct Case {
    const char *device;
    size_t bytes;
    int chunks;
  } cases[] = {
      {"whole1000", 1920000, 1000},       // exactly 10 s
      {"short", 1000, 1},                 // less than one chunk: played padded with silence
      {"tail", 30 * kBytesPerChunk + 1000, 31},  // the short tail too
      {"none", 0, 0},                     // nothing: the first call pauses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    input_log.calls = input_log.served = input_log.empty = input_log.first_empty_call = 0;
    std::vector<char> image(c.bytes + 1);
    const std::vector<int16_t> pattern = simcard::PatternFrames(0, (c.bytes + 3) / 4, 2);
    if (c.bytes > 0) memcpy(image.data(), pattern.data(), c.bytes);
    KelDemoSetFileSizeForTest(static_cast<int64_t>(c.bytes));

    LogCapture log;
    const std::string card = std::string("sim:NAME=") + c.device;
    KelPCMConfig cfg = PlayConfig(card, image.data());
    KelPCM *stream = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(stream, nullptr);
    const std::string released = "KelPCMPause " + Pointer(stream);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(released); }, milliseconds(c.chunks * 10 + 5000)))
        << log.Text();
    EXPECT_EQ(KelPCMTotalSize(stream, KELPCM_PLAYBACK), 0);  // no longer open
    std::this_thread::sleep_for(milliseconds(50));

    EXPECT_EQ(input_log.served, c.chunks);
    EXPECT_EQ(input_log.empty, 1);
    EXPECT_EQ(input_log.first_empty_call, c.chunks + 1);
    EXPECT_EQ(input_log.calls, c.chunks + 1);
    EXPECT_TRUE(log.Contains("pcm->outputData Full"));

    // The pause plays out what the card still holds before it closes it.
    if (c.chunks > 0) {
      EXPECT_TRUE(WaitUntil([&] { return PlayedPattern(c.device).first_index == 0; }, milliseconds(3000)));
    }
    const simcard::PatternReport played = PlayedPattern(c.device);
    if (c.chunks == 0) {
      EXPECT_EQ(played.first_index, -1) << played.Describe();
    } else {
      EXPECT_TRUE(PlayedInOrder(played));
      EXPECT_EQ(played.first_index, 0) << played.Describe();
      ExpectPlayedUpTo(played, c.chunks);
    }
    KelPCMThreadStop((card + "_ply").c_str());
  }
}

TEST_F(StreamDemoTest, AfterThePauseRequestNoCallServesTheImage) {
  input_log.calls = input_log.served = input_log.empty = input_log.first_empty_call = 0;
  const size_t bytes = 500 * kBytesPerChunk;
  std::vector<int16_t> image = simcard::PatternFrames(0, bytes / 4, 2);
  KelDemoSetFileSizeForTest(static_cast<int64_t>(bytes));

  LogCapture log;
  KelPCMConfig cfg = PlayConfig("sim:NAME=paused", image.data());
  KelPCM *stream = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitUntil([] { return input_log.served >= 30; }, milliseconds(3000)));

  cfg.privatebuffer = stream;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  input_log.pause_requested = true;
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("KelPCMPause " + Pointer(stream)); }, milliseconds(3000)));

  EXPECT_EQ(input_log.served_after_pause, 0);
  EXPECT_LT(input_log.served, 100);
  const simcard::PatternReport played = PlayedPattern("paused");
  EXPECT_TRUE(PlayedInOrder(played));
  ExpectPlayedUpTo(played, input_log.served);
  KelPCMThreadStop("sim:NAME=paused_ply");
}

// The four demos that play or loop on the caller's thread.
struct Demo {
  const char *name;
  int (*run)(const char *);
};
const Demo kDemos[] = {
    {"testKelPCMThread3_play", testKelPCMThread3_play},
    {"testKelPCMThread3_loop", testKelPCMThread3_loop},
    {"testKelPCMThread4_Send2_loop", testKelPCMThread4_Send2_loop},
    {"testKelPCMThread4_Send2_play", testKelPCMThread4_Send2_play},
};

constexpr int kReturned = 99;  // a child's status when the demo returned

TEST_F(StreamDemoTest, WithoutCarplayPcmEveryDemoEndsTheProcessWithStatusZero) {
  for (const Demo &demo : kDemos) {
    SCOPED_TRACE(demo.name);
    ScratchDir dir;
    const ChildResult child = WaitChild(StartChild(
                                            [&] {
                                              demo.run("sim:NAME=nofile");
                                              return kReturned;
                                            },
                                            dir / "log"),
                                        seconds(10));
    ASSERT_FALSE(child.timed_out);
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    // Both preamble messages name the demo that runs it.
    const std::string log = ReadFileText(dir / "log");
    EXPECT_TRUE(LoggedBy(log, demo.name, "cardname sim:NAME=nofile\n")) << log;
    EXPECT_TRUE(LoggedBy(log, demo.name, "pcm_file_fd -1 \n")) << log;
  }
  EXPECT_EQ(FileSize(SimCard::PlayedPath("nofile")), -1);
}

// Runs a demo in a child inside `dir`. The child reports, by its status,
// whether the demo returned 0 with every descriptor it opened closed again
// and nothing played any more afterwards.
enum ChildStatus { kClean = 0, kDemoFailed = 10, kLeakedFd = 11, kStillPlaying = 12 };

pid_t StartDemo(const ScratchDir &dir, int (*demo)(const char *), const char *card, const std::string &device) {
  return StartChild(
      [=] {
        umask(022);
        const int fds_before = OpenFdCount();
        if (demo(card) != 0) return static_cast<int>(kDemoFailed);
        if (OpenFdCount() != fds_before) return static_cast<int>(kLeakedFd);
        const long played = FileSize(SimCard::PlayedPath(device));
        std::this_thread::sleep_for(milliseconds(200));
        if (FileSize(SimCard::PlayedPath(device)) != played) return static_cast<int>(kStillPlaying);
        return static_cast<int>(kClean);
      },
      dir / "log");
}

TEST_F(StreamDemoTest, Send2PlayTakesTheCardFromTheArgumentElseFromAudioIni) {
  struct Case {
    const char *name;
    const char *audio_ini;  // null: no file
    const char *argument;
    const char *plays;      // device that must play the file; null: none
    const char *silent;     // device that must play nothing
    bool refused = false;   // audio.ini's name is no plain name
  } cases[] = {
      {"audio.ini alone", "cardname=sim:NAME=ini_a\n", nullptr, "ini_a", nullptr},
      {"the argument wins", "cardname=sim:NAME=ini_b\n", "sim:NAME=arg_b", "arg_b", "ini_b"},
      {"no card at all", nullptr, nullptr, nullptr, nullptr},
      // The worker's name is shortened with a hash; the demo waits for that
      // worker before it frees the file image.
      {"a card name of 31 characters", nullptr, "sim:NAME=a_card_name_of_31_char", "a_card_name_of_31_char", nullptr},
      // A name that would have ALSA run a command is refused as a missing one is.
      {"a command in audio.ini", "cardname=file:'|id >out.txt'\n", nullptr, nullptr, nullptr, true},
  };
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  std::vector<pid_t> children;
  // They run at once, each in a process and directory of its own.
  for (const Case &c : cases) {
    dirs.push_back(std::make_unique<ScratchDir>());
    const ScratchDir &dir = *dirs.back();
    WritePatternFile(dir / "carplay.pcm", 2000 * kBytesPerChunk);
    if (c.audio_ini != nullptr) WriteFileText(dir / "audio.ini", c.audio_ini);
    children.push_back(StartDemo(dir, testKelPCMThread4_Send2_play, c.argument, c.plays ? c.plays : "none"));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const ChildResult child = WaitChild(children[i], seconds(30));
    const std::string log = ReadFileText(*dirs[i] / "log");
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, kClean) << log;
    const std::string card = c.argument ? c.argument : (c.plays ? std::string("sim:NAME=") + c.plays : "");
    EXPECT_NE(log.find("cardname " + card + "\n\n\n\n\n"), std::string::npos) << log;
    if (c.plays != nullptr) {
      const simcard::PatternReport played = PlayedPattern(c.plays);
      EXPECT_TRUE(PlayedInOrder(played));
      EXPECT_EQ(played.first_index, 0) << played.Describe();
      // About 10 s of the 20 s file, then the demo's own pause.
      EXPECT_GT(played.last_index, 9 * kRate) << played.Describe();
      EXPECT_LT(played.last_index, 11 * kRate) << played.Describe();
    } else {
      EXPECT_NE(log.find("PLAYBACK FORMAT ERROR."), std::string::npos) << log;
    }
    if (c.silent != nullptr) {
      EXPECT_EQ(FileSize(SimCard::PlayedPath(c.silent)), -1);
    }
    EXPECT_EQ(LoggedBy(log, "testKelPCMThread4_Send2_play",
                       "audio.ini: the card name holds characters other than letters, digits and _-:,=. and is "
                       "refused\n"),
              c.refused)
        << log;
    EXPECT_FALSE(FileExists(*dirs[i] / "out.txt"));
  }
}

// The dumps hold this run's chunks only, whatever an earlier, longer run
// left in them, and a link at a dump's name is not written through.
TEST_F(StreamDemoTest, Send2LoopDumpsBothDirectionsFreshAndClosesThemAfterTheRelease) {
  const struct {
    const char *what;
    const char *device;
    bool stale;      // cap.pcm holds 2000 chunks of an earlier run
    bool linkPlay;   // play.pcm is a link to another file
  } cases[] = {{"new dumps", "loop4", false, false}, {"stale dump and a link", "loop4s", true, true}};
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  std::vector<pid_t> children;
  const std::string kept(3000, 'k');
  for (const auto &c : cases) {
    dirs.push_back(std::make_unique<ScratchDir>());
    const ScratchDir &dir = *dirs.back();
    WritePatternFile(dir / "carplay.pcm", kBytesPerChunk);
    if (c.stale) WriteFileText(dir / "cap.pcm", std::string(2000 * 640, '\x7f'));
    if (c.linkPlay) {
      WriteFileText(dir / "kept.pcm", kept);
      EXPECT_EQ(symlink((dir / "kept.pcm").c_str(), (dir / "play.pcm").c_str()), 0);
    }
    children.push_back(StartDemo(dir, testKelPCMThread4_Send2_loop, (std::string("sim:NAME=") + c.device).c_str(),
                                 c.device));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const auto &c = cases[i];
    const ScratchDir &dir = *dirs[i];
    SCOPED_TRACE(c.what);
    const ChildResult child = WaitChild(children[i], seconds(30));
    const std::string log = ReadFileText(dir / "log");
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, kClean) << log;
    EXPECT_NE(log.find(std::string("cardname sim:NAME=") + c.device + "\n\n\n\n\n"), std::string::npos) << log;

    // 10 s of 16000 Hz stereo chunks (640 bytes) in each direction.
    EXPECT_TRUE(DumpOfChunks(dir / "cap.pcm", 640, 900, 1050));
    // The capture dump is the card's capture, converted: not silence, and
    // nothing of the earlier run.
    const std::string captured = ReadFileText(dir / "cap.pcm");
    EXPECT_NE(captured.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(captured.find(std::string(640, '\x7f')), std::string::npos);
    if (c.linkPlay) {
      EXPECT_EQ(ReadFileText(dir / "kept.pcm"), kept);
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "play.pcm"));
      EXPECT_NE(log.find("play.pcm cannot be opened: Too many levels of symbolic links"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(DumpOfChunks(dir / "play.pcm", 640, 900, 1050));
    }
    // The card played the playback side at 16000 Hz stereo for the 10 s.
    const long played = FileSize(SimCard::PlayedPath(c.device));
    EXPECT_GT(played, 9L * 16000 * 4);
    EXPECT_LT(played, 12L * 16000 * 4);
  }
}

// Peak resident memory of this process, in KiB.
long PeakResidentKiB() {
  const std::string status = ReadFileText("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A file of 2^32 + 3840 bytes (sparse beyond its first 15 s) is streamed
// from a mapping: it plays from its start for the demo's 10 s, and the
// process never holds more than a sliver of it.
TEST_F(StreamDemoTest, Send2PlayStreamsAFileLargerThanFourGibibytes) {
  if (sizeof(void *) < 8) GTEST_SKIP() << "a 32-bit address space cannot map 4 GiB";
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", 1500 * kBytesPerChunk);
  ASSERT_EQ(truncate((dir / "carplay.pcm").c_str(), (1LL << 32) + 3840), 0);
  constexpr long kResidentLimitKiB = 1024 * 1024;
  const ChildResult child = WaitChild(StartChild(
                                          [] {
                                            if (testKelPCMThread4_Send2_play("sim:NAME=huge") != 0) return 1;
                                            return PeakResidentKiB() < kResidentLimitKiB ? 0 : 2;
                                          },
                                          dir / "log"),
                                      seconds(30));
  const std::string log = ReadFileText(dir / "log");
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 0) << log;
  const simcard::PatternReport played = PlayedPattern("huge");
  EXPECT_TRUE(PlayedInOrder(played));
  EXPECT_EQ(played.first_index, 0) << played.Describe();
  EXPECT_GT(played.last_index, 9 * kRate) << played.Describe();
}

// Where the file does not fit the address space, the demo says so and
// plays nothing.
TEST_F(StreamDemoTest, AFileTooLargeToMapIsRefusedWithALogLine) {
  if (kSanitizedBuild || getenv("OSTREL_SLOW_TARGET") != nullptr) {
    GTEST_SKIP() << "a sanitizer or an emulator reserves the address space for itself";
  }
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", kBytesPerChunk);
  ASSERT_EQ(truncate((dir / "carplay.pcm").c_str(), 3LL << 30), 0);
  const ChildResult child = WaitChild(StartChild(
                                          [] {
                                            const struct rlimit limit = {1L << 30, 1L << 30};
                                            if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;
                                            return testKelPCMThread4_Send2_play("sim:NAME=toolarge") == 0 ? 0 : 2;
                                          },
                                          dir / "log"),
                                      seconds(30));
  const std::string log = ReadFileText(dir / "log");
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 0) << log;
  EXPECT_TRUE(LoggedBy(log, "testKelPCMThread4_Send2_play",
                       "carplay.pcm of 3221225472 bytes cannot be mapped: Cannot allocate memory\n"))
      << log;
  EXPECT_EQ(FileSize(SimCard::PlayedPath("toolarge")), -1);
}

}  // namespace
