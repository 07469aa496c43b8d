/*
 * Runs the resampling stage beside a second speexdsp state fed with the same chunks and compares
 * the samples, then checks what creation, release and refused arguments return and log. A context
 * is made either directly by KelPCMResamplerInitScd or by KelPCMResamplerInit, which leaves it in
 * the scd field of a block; both kinds are released by passing a block to KelPCMResamplerDestroy.
 * The rate comparison is a parameterised suite fed by AcceptedRatePairs, while the other tests set
 * up their own calls.
 */
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cerrno>
#include <string>
#include <vector>

#include "convert_test_util.h"
#include "support/log_capture.h"

namespace {

// Output buffers are filled with this value before a call. Silence written by the stage is zero,
// so a sample it skipped cannot pass for silence.
constexpr int16_t kUnwritten = 0x7ABC;

struct RateCase {
  uint32_t channels;
  uint32_t inRate;
  uint32_t outRate;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

// The stage must give what speexdsp gives at quality 9 with the start-up
// delay skipped, chunk after chunk. While the delay is made up (the first
// chunk, and the second at 8 kHz) the output is short: it sits at the end of
// the chunk with silence before it, so that the sound, once it starts, runs
// on without a hole into the next chunk.
TEST_P(ResamplerRates, MatchesSpeexWithTheShortStartAtTheEndOfItsChunk) {
  const RateCase c = GetParam();
  // A chunk is a hundredth of a second: 80 frames at 8000 Hz, 480 at 48000 Hz. The rates used here
  // divide by 100 without a remainder, so input and output chunks keep the exact rate ratio.
  const uint32_t inFrames = c.inRate / 100;
  const uint32_t outFrames = c.outRate / 100;
  KelResampler *scd = KelPCMResamplerInitScd(c.channels, c.inRate, c.outRate, 9, nullptr);
  ASSERT_NE(scd, nullptr);
  int err = 0;
  SpeexResamplerState *reference = speex_resampler_init(c.channels, c.inRate, c.outRate, 9, &err);
  ASSERT_NE(reference, nullptr);
  speex_resampler_skip_zeros(reference);

  Tone tone(1000.0, static_cast<int>(c.inRate), 9000.0);
  std::vector<int16_t> stream;    // every chunk as the stage gave it
  std::vector<int16_t> produced;  // what speexdsp produced, joined
  for (int chunk = 0; chunk < 6; ++chunk) {
    SCOPED_TRACE(chunk);
    const std::vector<int16_t> in = tone.Next(static_cast<int>(inFrames), static_cast<int>(c.channels));
    std::vector<int16_t> out(outFrames * c.channels, kUnwritten);
    std::vector<int16_t> made(outFrames * c.channels, kUnwritten);
    ASSERT_EQ(KelPCMResamplerProcess_F(scd, 2, c.channels, in.data(), out.data(), inFrames, outFrames), 0);
    // speexdsp reads these as the room available, in frames per channel, and overwrites them with
    // the frames consumed and produced, so both must be set again for each chunk.
    spx_uint32_t inCount = inFrames;
    spx_uint32_t count = outFrames;
    speex_resampler_process_interleaved_int(reference, in.data(), &inCount, made.data(), &count);
    // The shortfall goes in front. If speexdsp made 300 of 480 stereo frames, 360 zero samples
    // come first and the 600 produced samples follow.
    std::vector<int16_t> expected(static_cast<size_t>(outFrames - count) * c.channels, 0);
    expected.insert(expected.end(), made.begin(), made.begin() + static_cast<std::ptrdiff_t>(count * c.channels));
    EXPECT_EQ(out, expected);
    if (chunk == 0) {
      EXPECT_LT(count, outFrames);
    } else if (chunk >= 2) {
      EXPECT_EQ(count, outFrames);
    }
    stream.insert(stream.end(), out.begin(), out.end());
    produced.insert(produced.end(), made.begin(), made.begin() + static_cast<std::ptrdiff_t>(count * c.channels));
  }
  // Leading silence, then exactly what speexdsp produced, in one piece.
  const size_t lead = stream.size() - produced.size();
  // The total shortfall must lie wholly before the first produced sample. A short chunk after
  // sound had begun would put its zeros in the middle of the stream, and one of these two
  // comparisons would fail.
  EXPECT_EQ(std::vector<int16_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(lead)),
            std::vector<int16_t>(lead, 0));
  EXPECT_EQ(std::vector<int16_t>(stream.begin() + static_cast<std::ptrdiff_t>(lead), stream.end()), produced);
  speex_resampler_destroy(reference);
  // Release takes a block rather than a context, so an empty block is wrapped around the one
  // created above.
  KelPCMFormat block{};
  block.scd = scd;
  EXPECT_EQ(KelPCMResamplerDestroy(&block), 0);
}

// Every pair of different rates a stream description may name, mono and
// stereo.
std::vector<RateCase> AcceptedRatePairs() {
  std::vector<RateCase> cases;
  for (uint32_t channels : {1u, 2u}) {
    for (uint32_t in : {8000u, 16000u, 24000u, 48000u}) {
      for (uint32_t out : {8000u, 16000u, 24000u, 48000u}) {
        // Four input rates with three differing output rates each, for two channel counts, give 24
        // cases.
        if (in != out) cases.push_back({channels, in, out});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Chunks, ResamplerRates, ::testing::ValuesIn(AcceptedRatePairs()),
                         [](const ::testing::TestParamInfo<RateCase> &info) {
                           // gtest needs a unique name of letters, digits and underscores for each
                           // case, such as 16000to48000x2.
                           return std::to_string(info.param.inRate) + "to" + std::to_string(info.param.outRate) +
                                  "x" + std::to_string(info.param.channels);
                         });

TEST(Resampler, CreationLogsItsSettings) {
  LogCapture log;
  KelPCMFormat block{};
  block.sampleRate = 16000;
  block.reSampleRate = 48000;
  // The two channel counts differ so that the logged line shows which one was used.
  block.channels = 2;
  block.reChannels = 1;
  ASSERT_EQ(KelPCMResamplerInit(&block), 0);
  EXPECT_NE(block.scd, nullptr);
  // The context takes the output side's channel count.
  EXPECT_TRUE(log.Contains("]channels 1, in_rate 16000, out_rate 48000, quality 9\n")) << log.Text();
  EXPECT_EQ(KelPCMResamplerDestroy(&block), 0);
  EXPECT_EQ(block.scd, nullptr);
  // Releasing a block whose scd is already null succeeds, so a second release does no harm.
  EXPECT_EQ(KelPCMResamplerDestroy(&block), 0);
}

TEST(Resampler, InitTwiceReplacesTheContext) {
  KelPCMFormat block{};
  block.sampleRate = 48000;
  block.reSampleRate = 16000;
  // The input channel count stays 0 here and creation still succeeds, because the context is sized
  // by reChannels.
  block.reChannels = 2;
  ASSERT_EQ(KelPCMResamplerInit(&block), 0);
  ASSERT_EQ(KelPCMResamplerInit(&block), 0);  // the leak checker sees the first one released
  EXPECT_NE(block.scd, nullptr);
  EXPECT_EQ(KelPCMResamplerDestroy(&block), 0);
}

TEST(Resampler, RefusedSettingsReturnNullAfterTwoMessages) {
  // speexdsp accepts qualities 0 to 10, so 11 and -1 lie just outside on either side. The second
  // number in the status is the error code, 3 for an invalid argument; without a place to store
  // the code it is logged as 0.
  struct Case {
    int quality;
    bool withLocation;
    std::string status;
  } cases[] = {{11, true, "(-1, 3)"}, {-1, true, "(-1, 3)"}, {11, false, "(-1, 0)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.quality);
    LogCapture log;
    int err = 0;
    EXPECT_EQ(KelPCMResamplerInitScd(2, 16000, 48000, c.quality, c.withLocation ? &err : nullptr), nullptr);
    if (c.withLocation) {
      EXPECT_EQ(err, RESAMPLER_ERR_INVALID_ARG);
    }
    const std::string text = log.Text();
    const size_t refused = text.find("]KelPCMResamplerInitScd speex_resampler_init  malloc failed" + c.status + ".\n");
    const size_t failed = text.find("]KelPCMResamplerInitScd failed.\n");
    EXPECT_NE(refused, std::string::npos) << text;
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_LT(refused, failed);
    // The settings line belongs to a successful creation and must not appear after a refusal.
    EXPECT_EQ(text.find("channels 2, in_rate"), std::string::npos);
  }
}

TEST(Resampler, BlockInitFailureLeavesScdEmpty) {
  // The last case has only positive values, so checking signs alone would not refuse it.
  struct Case {
    int reChannels;
    int sampleRate;
    int reSampleRate;
  } cases[] = {{0, 16000, 48000}, {-1, 16000, 48000}, {1, -16000, 48000}, {1, 16000, -1}, {1, 2000000000, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reChannels << " " << c.sampleRate << " " << c.reSampleRate);
    KelPCMFormat block{};
    block.reChannels = c.reChannels;
    block.sampleRate = c.sampleRate;
    block.reSampleRate = c.reSampleRate;
    LogCapture log;
    EXPECT_EQ(KelPCMResamplerInit(&block), -EINVAL);
    EXPECT_EQ(block.scd, nullptr);
    EXPECT_TRUE(log.Contains("]KelPCMResamplerInit Failed!!!\n")) << log.Text();
  }
}

TEST(Resampler, RefusedArguments) {
  int16_t in[4] = {1, 2, 3, 4};
  int16_t out[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
  {
    LogCapture log;
    // The second argument, 0, is refused before the context is looked at, so the null context
    // leaves nothing in the log.
    EXPECT_EQ(KelPCMResamplerProcess_F(nullptr, 0, 1, in, out, 4, 4), -EINVAL);
    EXPECT_EQ(log.Text(), "");
  }
  {
    LogCapture log;
    // With 2 as the second argument the null context is what gets refused, and this time it is
    // logged. The text (nil) is how glibc prints a null pointer.
    EXPECT_EQ(KelPCMResamplerProcess_F(nullptr, 2, 1, in, out, 4, 4), -EINVAL);
    EXPECT_TRUE(log.Contains("]scd (nil) scd->srs (nil) \n")) << log.Text();
  }
  KelResampler *scd = KelPCMResamplerInitScd(1, 16000, 48000, 9, nullptr);
  ASSERT_NE(scd, nullptr);
  EXPECT_EQ(KelPCMResamplerProcess_F(scd, 0, 1, in, out, 4, 4), -EINVAL);
  EXPECT_EQ(KelPCMResamplerProcess_F(scd, 2, 1, in, nullptr, 4, 4), -EINVAL);
  EXPECT_EQ(out[0], kUnwritten);
  KelPCMFormat block{};
  block.scd = scd;
  EXPECT_EQ(KelPCMResamplerDestroy(&block), 0);
  // A null block is an error, unlike a block that merely holds no context.
  EXPECT_EQ(KelPCMResamplerInit(nullptr), -EINVAL);
  EXPECT_EQ(KelPCMResamplerDestroy(nullptr), -EINVAL);
}

}  // namespace
