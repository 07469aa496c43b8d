// Stream objects made from descriptions, their sizes and refusals, the
// prints, and the accessors on streams that are not open. No card needed.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "include/kel_alsa.h"
#include "include/kel_pcm.h"
#include "pcm_config.h"
#include "support/log_capture.h"
#include "support/sanitized.h"

namespace {

using pcmsim::Block;

// Test names from a case's description.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  // Googletest accepts only letters, digits and underscores in parameter names, so "8 kHz mono
  // 8-bit" becomes "8_kHz_mono_8_bit". Two descriptions that differ only in punctuation would
  // collide. The cast matters because isalnum is undefined for negative char values.
  for (const char *c = info.param.what; *c; ++c) name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// A description with `block` for each direction the mode names.
KelPCMConfig Config(int mode, const KelPCMFormat &block) {
  // A direction the mode leaves out gets a null block, so a mode with neither bit yields a
  // description with no block at all.
  return pcmsim::Config(mode, (mode & KELPCM_PLAYBACK) ? &block : nullptr, (mode & KELPCM_CAPTURE) ? &block : nullptr);
}

// The first fields are the description handed to creation, and those from bytesPerSample on are
// the sizes expected back. A chunk is a hundredth of a second: 48000 Hz gives 480 frames, and at 2
// channels of 2 bytes each that is 480 * 4 = 1920 bytes.
struct SizeCase {
  const char *what;
  int mode;
  int rate, channels, format;
  int reRate, reChannels, reFormat;
  int bytesPerSample, framePerBytes, bufferSize, frames;
  // These follow the same arithmetic with the re values: 16000 Hz mono at 2 bytes per sample gives
  // 160 frames and 320 bytes.
  int reBufferSize, reFrames;  // 0: no re group
};

// In the converted rows the plain group is the application's format for playback but the card's
// format for capture. The last two rows differ only in the re channels: with equal rates, a
// channel count still asks for conversion, while 0 channels drops the re group without an error.
// With differing rates, 0 channels is refused instead, as kRefusalCases shows.
const SizeCase kSizeCases[] = {
    {"48 kHz stereo playback", KELPCM_PLAYBACK, 48000, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 0, 2, 4, 1920, 480, 0, 0},
    {"8 kHz mono capture", KELPCM_CAPTURE, 8000, 1, SND_PCM_FORMAT_S16_LE, 0, 0, 0, 2, 2, 160, 80, 0, 0},
    {"24 kHz stereo 32-bit", KELPCM_PLAYBACK, 24000, 2, SND_PCM_FORMAT_S32_LE, 0, 0, 0, 4, 8, 1920, 240, 0, 0},
    {"8 kHz mono 8-bit", KELPCM_PLAYBACK, 8000, 1, SND_PCM_FORMAT_U8, 0, 0, 0, 1, 1, 80, 80, 0, 0},
    {"playback converted to a 16 kHz mono card", KELPCM_PLAYBACK, 48000, 2, SND_PCM_FORMAT_S16_LE, 16000, 1,
     SND_PCM_FORMAT_S16_LE, 2, 4, 1920, 480, 320, 160},
    {"capture converted from a 48 kHz mono card", KELPCM_CAPTURE, 48000, 1, SND_PCM_FORMAT_S16_LE, 16000, 2,
     SND_PCM_FORMAT_S16_LE, 2, 2, 960, 480, 640, 160},
    {"same rate, channels given: converted", KELPCM_PLAYBACK, 16000, 2, SND_PCM_FORMAT_S16_LE, 16000, 1,
     SND_PCM_FORMAT_S16_LE, 2, 4, 640, 160, 320, 160},
    {"same rate, no channels: no re group", KELPCM_PLAYBACK, 16000, 2, SND_PCM_FORMAT_S16_LE, 16000, 0,
     SND_PCM_FORMAT_S16_LE, 2, 4, 640, 160, 0, 0},
};

class StreamSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StreamSizes, ChunkRingAndReGroupFollowTheDescription) {
  const SizeCase &c = GetParam();
  KelPCMFormat b = Block("sim0", c.rate, c.channels, c.format);
  // The two volumes and the descriptor get different numbers, so a field copied into the wrong
  // place shows up in the checks below.
  b.dbVolume = 3;
  b.reSampleRate = c.reRate;
  b.reChannels = c.reChannels;
  b.reFormat = c.reFormat;
  b.redbVolume = 20;
  b.save.fd = 9;
  KelPCMConfig cfg = Config(c.mode, b);
  // Only the address matters here: the stream has to hand back the same pointer it was given.
  int marker = 0;
  cfg.privatebuffer = &marker;
  cfg.pcmOps = &pcm_loop_ops;

  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  ASSERT_NE(nullptr, s);
  // Each row names a single direction, so one block must be filled in and the other must stay
  // empty.
  const KelPCMFormat &made = (c.mode & KELPCM_PLAYBACK) ? s->playback : s->capture;
  const KelPCMFormat &other = (c.mode & KELPCM_PLAYBACK) ? s->capture : s->playback;

  EXPECT_EQ(c.bytesPerSample, made.bytesPerSample);
  EXPECT_EQ(c.framePerBytes, made.framePerBytes);
  EXPECT_EQ(c.bufferSize, made.bufferSize);
  EXPECT_EQ(c.frames, made.frames);
  // The ring holds 32 chunks and the start threshold is 4 of them: for a 1920-byte chunk, 61440
  // and 7680 bytes.
  EXPECT_EQ(32 * c.bufferSize, made.ringSize);
  EXPECT_EQ(4 * c.bufferSize, made.startThreshold);
  EXPECT_EQ(0, made.dataSize);
  EXPECT_EQ(0, made.readPos);
  EXPECT_NE(nullptr, made.buffer);
  EXPECT_NE(nullptr, made.ringBuffer);
  EXPECT_EQ(3, made.dbVolume);
  EXPECT_EQ(9, made.save.fd);
  EXPECT_STREQ("sim0", made.cardname);
  EXPECT_EQ(c.reBufferSize, made.reBufferSize);
  EXPECT_EQ(c.reFrames, made.reFrames);
  if (c.reBufferSize != 0) {
    EXPECT_EQ(c.reRate, made.reSampleRate);
    EXPECT_NE(nullptr, made.reBuffer);
    EXPECT_EQ(20, made.redbVolume);
  } else {
    // Without a re group the description's re values must not leak through: the volume of 20 given
    // above reads 0 here, and so does the last row's re rate of 16000.
    EXPECT_EQ(0, made.reSampleRate);
    EXPECT_EQ(nullptr, made.reBuffer);
    EXPECT_EQ(0, made.redbVolume);
  }
  // Both stay null in the converted rows too, although the device operations are already set.
  EXPECT_EQ(nullptr, made.hctx);
  EXPECT_EQ(nullptr, made.scd);
  EXPECT_EQ(KelPCMALSAOpen, made.devOps.open);
  EXPECT_EQ(KelPCMALSAFlush, made.devOps.flush);
  EXPECT_EQ(nullptr, other.buffer);
  EXPECT_EQ(0, other.bufferSize);
  EXPECT_EQ(50, s->startLatencyMs);
  EXPECT_EQ(c.mode, s->playMode);
  EXPECT_EQ(&marker, s->privatebuffer);
  EXPECT_EQ(&pcm_loop_ops, s->pcmOps);
  EXPECT_EQ(0, s->pipeFd);
  EXPECT_EQ(0u, s->baseTimeUs);
}

INSTANTIATE_TEST_SUITE_P(Pcm, StreamSizes, ::testing::ValuesIn(kSizeCases), CaseName<SizeCase>);

struct RefusalCase {
  const char *what;
  int rate, channels, format;
  int reRate, reChannels;
  int deviceType;
  int expected;
  const char *log;  // a line the refusal prints, or null
};

// The rows with a log text fail after the plain format has passed, in the re group or on the
// device type. 11025 Hz is refused in either group because a hundredth of it, 110.25, is not a
// whole number of frames.
const RefusalCase kRefusalCases[] = {
    {"11025 Hz is no whole chunk", 11025, 1, SND_PCM_FORMAT_S16_LE, 0, 0, 0, -EINVAL, nullptr},
    {"no rate", 0, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 0, -EINVAL, nullptr},
    {"negative rate", -48000, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 0, -EINVAL, nullptr},
    {"rate too large for a ring", INT_MAX / 10, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 0, -EINVAL, nullptr},
    {"no channels", 48000, 0, SND_PCM_FORMAT_S16_LE, 0, 0, 0, -EINVAL, nullptr},
    {"unknown format", 48000, 2, 9999, 0, 0, 0, -EINVAL, nullptr},
    {"re group of 11025 Hz", 48000, 2, SND_PCM_FORMAT_S16_LE, 11025, 1, 0, -EINVAL, " Can't count pcm reBufferSize"},
    {"re group without channels", 48000, 2, SND_PCM_FORMAT_S16_LE, 16000, 0, 0, -EINVAL,
     " Can't count pcm reBufferSize"},
    {"device type 1", 48000, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 1, -EINVAL, "KelPCMFormatInit NOT SUPPORT INTO ALSA."},
    {"device type 2", 48000, 2, SND_PCM_FORMAT_S16_LE, 0, 0, 2, -EINVAL, "KelPCMFormatInit NOT SUPPORT INTO ALSA."},
};

class StreamRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StreamRefusals, CreationFailsAndLeavesNoStream) {
  const RefusalCase &c = GetParam();
  // The refusal must not depend on which block holds the bad values, so each row runs with
  // playback, capture and both.
  for (int mode : {KELPCM_PLAYBACK, KELPCM_CAPTURE, KELPCM_PLAYBACK | KELPCM_CAPTURE}) {
    KelPCMFormat b = Block("sim0", c.rate, c.channels, c.format);
    b.reSampleRate = c.reRate;
    b.reChannels = c.reChannels;
    b.reFormat = SND_PCM_FORMAT_S16_LE;
    KelPCMConfig cfg = Config(mode, b);
    cfg.deviceType = c.deviceType;
    // A new capture for each mode keeps a line printed for one mode from satisfying the check for
    // the next.
    LogCapture log;
    KelPCM *s = reinterpret_cast<KelPCM *>(&cfg);  // must be overwritten with null
    EXPECT_EQ(c.expected, KelPCMCreate(&s, &cfg)) << "mode " << mode;
    EXPECT_EQ(nullptr, s);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pcm, StreamRefusals, ::testing::ValuesIn(kRefusalCases), CaseName<RefusalCase>);

TEST(StreamCreate, RefusesMissingArguments) {
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, Block("sim0", 48000, 2));
  // With no place for the handle the call can only return the error. With a place but no
  // description, it must also clear the stale pointer that is put there on purpose.
  EXPECT_EQ(-EINVAL, KelPCMCreate(nullptr, &cfg));
  KelPCM *s = reinterpret_cast<KelPCM *>(&cfg);
  EXPECT_EQ(-EINVAL, KelPCMCreate(&s, nullptr));
  EXPECT_EQ(nullptr, s);
}

// In a child whose address space leaves room for the chunk buffers but not
// for the 32-chunk ring.
TEST(StreamCreate, ARingThatCannotBeAllocatedFailsTheCreation) {
  if (getenv("OSTREL_EMULATED")) GTEST_SKIP() << "qemu-user does not apply RLIMIT_AS to the program";
  if (kSanitizedBuild) GTEST_SKIP() << "sanitizers reserve the address space themselves";
  // 100 MHz stereo 32-bit: 8 MB chunks (16 MB allocated), a 256 MB ring.
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, Block("sim0", 100000000, 2, SND_PCM_FORMAT_S32_LE));
  // The child inherits any unflushed stdio text and could print it a second time.
  fflush(stdout);
  // The address space limit applies to the calling process for good, so it is set in a child and
  // the other tests keep their memory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    FILE *statm = fopen("/proc/self/statm", "r");
    long pages = 0;
    // The first number in statm is the program's total size in pages, which is what RLIMIT_AS is
    // measured against.
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(10);
    // The limit is the current size plus 96 MB. That leaves room for the 16 MB of chunk buffers
    // but not for the ring of 32 * 8 MB = 256 MB. Only the soft limit changes.
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    LogCapture log;
    KelPCM *s = reinterpret_cast<KelPCM *>(&cfg);
    const int ret = KelPCMCreate(&s, &cfg);
    const bool logged = log.Contains(" Can't alloc buffer");
    // A failed expectation in the child would not reach the parent's test result, so the verdict
    // travels as the exit status: 0 for success, 1 for a wrong outcome, 10 or 11 when the limit
    // could not be set up. _exit also skips the exit handlers inherited from the parent.
    _exit(ret == -ENOMEM && s == nullptr && logged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // A child killed by a signal, for instance by writing through a ring that was never allocated,
  // fails here and not as a wrong exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(StreamCreate, AnyOtherDeviceTypeIsAlsaAndOnlyPositiveDumpsAreKept) {
  KelPCMFormat b = Block("sim0", 16000, 1);
  // A negative descriptor is stored as 0, while StreamSizes shows that a positive one, 9, is kept.
  b.save.fd = -1;
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, b);
  // Types 1 and 2 are the refused ones, so 7 stands for the values that fall through to ALSA.
  cfg.deviceType = 7;
  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  EXPECT_EQ(KelPCMALSARead, s->capture.devOps.read);
  EXPECT_EQ(0, s->capture.save.fd);
}

// A stream without a direction could never be played nor released: it is
// refused, and nothing is made (no memory stays behind either).
TEST(StreamCreate, NoDirectionIsRefusedAndMakesNothing) {
  for (int32_t mode : {0, KELPCM_LOOP, 8}) {
    KelPCMConfig cfg = Config(mode, Block("sim0", 48000, 2));
    // Config leaves both blocks empty for these modes. Filling in a valid one by hand makes sure
    // the refusal comes from the missing direction and not from an empty format.
    cfg.playback = Block("sim0", 48000, 2);
    KelPCM *s = reinterpret_cast<KelPCM *>(&cfg);
    EXPECT_EQ(-EINVAL, KelPCMCreate(&s, &cfg)) << mode;
    EXPECT_EQ(nullptr, s) << mode;
  }
}

TEST(StreamCreate, LongCardNamesKeep31Characters) {
  KelPCMFormat b = Block("sim0", 48000, 2);
  // With no terminator in the source, the copy has to stop by itself at 31 characters and add its
  // own.
  memset(b.cardname, 'x', sizeof(b.cardname));  // not terminated
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, b);
  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  EXPECT_EQ(std::string(31, 'x'), s->playback.cardname);
}

struct ModeLine {
  int mode;
  const char *line;
};

TEST(StreamPrint, NamesEachPlayModeAndPrintsTheBlocksItsBitsSelect) {
  const ModeLine kLines[] = {
      {1, "KELPCM_PLAYBACK !!!"},
      {2, "KELPCM_CAPTURE !!!"},
      {3, "KELPCM_PLAYBACK | KELPCM_CAPTURE !!!"},
      {7, "KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP !!!"},
      {5, "PlayMode Error(5)!!!"},
      {0, "PlayMode Error(0)!!!"},
  };
  for (const ModeLine &m : kLines) {
    // Creation refuses a mode without a direction, so the stream is made with both, which also
    // fills both blocks. The mode under test is written into it afterwards.
    KelPCMConfig cfg = Config(m.mode | KELPCM_PLAYBACK | KELPCM_CAPTURE, Block("sim0", 16000, 2));
    KelPCM *s = nullptr;
    ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
    s->playMode = m.mode;
    LogCapture log;
    KelPCMPrint(s);
    SCOPED_TRACE(m.line);
    // The closing bracket and the newline pin the whole message. Without the bracket,
    // "KELPCM_CAPTURE !!!" would also match the end of the line for mode 3.
    EXPECT_TRUE(log.Contains(std::string("]") + m.line + "\n")) << log.Text();
    // The colon tells a block's heading from the mode line. The blocks follow the bits even where
    // the mode is an error: mode 5 prints the playback block, mode 0 prints none.
    EXPECT_EQ((m.mode & 1) ? 1 : 0, log.Count("KELPCM_PLAYBACK:"));
    EXPECT_EQ((m.mode & 2) ? 1 : 0, log.Count("KELPCM_CAPTURE:"));
    EXPECT_EQ(((m.mode & 1) ? 1 : 0) + ((m.mode & 2) ? 1 : 0), log.Count("PCMFormat "));
  }
}

TEST(StreamPrint, BlockLinesCarryTheirFieldsAndTheReGroupOnlyWhenConverted) {
  KelPCMFormat b = Block("sim0", 16000, 2);
  b.save.fd = 5;
  b.dbVolume = -3;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, b);
  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  LogCapture log;
  KElKelPCMFormatPrint(&s->playback);
  // A null block must print nothing, which the count of a single "PCMFormat " line below confirms.
  KElKelPCMFormatPrint(nullptr);
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("sampleRate 16000 channels 2 framePerBytes 4 frames 160 cardname sim0 "
                                         "bufferSize 640 \nbuffer "))
      << text;
  EXPECT_NE(std::string::npos, text.find("format 2 dbVolume -3 save.fd 5")) << text;
  EXPECT_EQ(0, log.Count("PCM reSampleRate"));
  EXPECT_EQ(1, log.Count("PCMFormat "));

  KelPCMFormat re = Block("sim0", 16000, 2);
  re.reSampleRate = 48000;
  re.reChannels = 1;
  re.reFormat = SND_PCM_FORMAT_S16_LE;
  re.redbVolume = 20;
  cfg = Config(KELPCM_PLAYBACK, re);
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  KElKelPCMFormatPrint(&s->playback);
  EXPECT_TRUE(log.Contains("PCM reSampleRate 48000 reBuffer ")) << log.Text();
  // 48000 Hz mono gives 480 frames of 2 bytes, so 960, next to the plain group's 160 frames and
  // 640 bytes.
  EXPECT_TRUE(log.Contains("reFrames 480 reTotalframeSize 0 reBufferSize 960 reFormat 2 redbVolume 20")) << log.Text();
}

// Accessors act on open streams only; the rings act on made streams too.
TEST(StreamAccessors, StreamsThatAreNotOpenAreNeverTouched) {
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, Block("sim0", 48000, 2));
  int marker = 0;
  cfg.privatebuffer = &marker;
  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));

  LogCapture log;
  KelPCMStatus st = {1, 1};
  EXPECT_EQ(-EINVAL, KelPCMStatusChange(s, nullptr));
  // The stream exists but is not open, so the change is refused, the log shows a null lookup
  // result, and the mute flag keeps its 0.
  EXPECT_EQ(-ENOMEM, KelPCMStatusChange(s, &st));
  char expected[64];
  snprintf(expected, sizeof(expected), "find (nil) status %p", (void *)&st);
  // The "(nil)" in the expected text is how glibc prints a null pointer with %p.
  EXPECT_TRUE(log.Contains(expected)) << log.Text();
  EXPECT_EQ(0, s->status.mute);

  KelPCMSetPrivateData(s, nullptr);
  KelPCMSetPrivateData(nullptr, nullptr);
  // The ignored set leaves the pointer from creation in the structure, yet the getter still
  // returns null because the stream is not open.
  EXPECT_EQ(&marker, s->privatebuffer);
  EXPECT_EQ(nullptr, KelPCMGetPrivateData(s));
  EXPECT_EQ(nullptr, KelPCMGetPrivateData(nullptr));
  EXPECT_EQ(0, KelPCMTotalSize(s, KELPCM_PLAYBACK));
  EXPECT_EQ(0, KelPCMTotalSize(nullptr, KELPCM_CAPTURE));

  // The rings exist from creation: a made stream keeps what is put into it
  // for when it runs (a get waits for the pre-fill as ever).
  unsigned char data[1920];
  memset(data, 0x5a, sizeof(data));
  EXPECT_EQ(1920, KelPCMPutData(s, KELPCM_PLAYBACK, data, 1920));
  EXPECT_EQ(1920, s->playback.dataSize);
  // The get reports the full length but delivers silence and takes nothing out: one chunk of 1920
  // bytes is below the start threshold of 4 * 1920 = 7680, so dataSize stays at 1920. The 0x5a
  // bytes left in the buffer by the put show that the zeros were really written.
  EXPECT_EQ(1920, KelPCMGetData(s, KELPCM_PLAYBACK, data, 1920));
  EXPECT_EQ(0, data[0]);
  EXPECT_EQ(0, data[1919]);
  EXPECT_EQ(1920, s->playback.dataSize);
  char notFound[64];
  snprintf(notFound, sizeof(notFound), "Not Find pcm(%p).", (void *)s);
  // The put and the get must both find the made stream, so neither may log a failed lookup for it.
  EXPECT_EQ(0, log.Count(notFound));
}

TEST(StreamLoopOps, PipeCallbacksRefuseStreamsWithoutAPipe) {
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, Block("sim0", 16000, 2));
  KelPCM *s = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&s, &cfg));
  char buf[640];
  LogCapture log;
  EXPECT_EQ(-EINVAL, pcm_loop_outputData(nullptr, buf, 640));
  EXPECT_EQ(-EINVAL, pcm_loop_inputData(nullptr, buf, 640));
  // A newly made stream has pipeFd 0, which the callbacks take as no pipe and never as standard
  // input.
  EXPECT_EQ(-EINVAL, pcm_loop_outputData(s, buf, 640));
  EXPECT_EQ(-EINVAL, pcm_loop_inputData(s, buf, 640));
  // All four calls are refused, but only two of them log this line.
  EXPECT_EQ(2, log.Count("LOOP WRITE PIPE LINE failed!!!!"));
  EXPECT_EQ(pcm_loop_inputData, pcm_loop_ops.inputData);
  EXPECT_EQ(pcm_loop_outputData, pcm_loop_ops.outputData);
}

TEST(StreamLoopOps, PipeCallbacksCarryChunksAndSilenceAfterTheWriterCloses) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, Block("sim0", 16000, 2));
  KelPCM *writer = nullptr;
  KelPCM *reader = nullptr;
  ASSERT_EQ(0, KelPCMCreate(&writer, &cfg));
  ASSERT_EQ(0, KelPCMCreate(&reader, &cfg));
  writer->pipeFd = ends[1];
  reader->pipeFd = ends[0];
  unsigned char chunk[640];
  for (int i = 0; i < 640; ++i) chunk[i] = static_cast<unsigned char>(i);
  // One thread does both the write and the read. That works because 640 bytes fit in the pipe's
  // own buffer, so the write returns before anyone reads.
  EXPECT_EQ(640, pcm_loop_outputData(writer, chunk, 640));
  unsigned char got[640];
  memset(got, 0xff, sizeof(got));
  EXPECT_EQ(640, pcm_loop_inputData(reader, got, 640));
  EXPECT_EQ(0, memcmp(chunk, got, 640));
  // Closing the only write end turns the next read into an end of file, where an empty pipe with
  // an open writer would make it wait. The reader must then still report a full chunk.
  close(ends[1]);
  // Filling with 0xff first proves that the callback writes the silence itself and does not just
  // leave the buffer alone.
  memset(got, 0xff, sizeof(got));
  EXPECT_EQ(640, pcm_loop_inputData(reader, got, 640));
  for (unsigned char byte : got) ASSERT_EQ(0, byte);
  close(ends[0]);
}

}  // namespace
