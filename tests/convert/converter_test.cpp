/*
 * Runs 10 ms chunks through KelPCMConverterProcess_F and compares what lands in reBuffer with
 * results worked out apart from the converter: a second speexdsp path, small per-case functions,
 * or the frequency and level of a tone. A block goes through KelPCMConverterInit, which sets up
 * the resampler in scd, then one process call per chunk, then KelPCMConverterDestroy. The
 * resampler remembers earlier chunks, so a reference must get the same chunks in the same order.
 * The failure tests spoil one field of a good block and check the result, the log and that no
 * output byte changed.
 */
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "convert_test_util.h"
#include "support/log_capture.h"

namespace {

// Fills the output before a run. It is not zero, so bytes the converter never wrote can be told
// from bytes it wrote as silence.
constexpr uint8_t kUnwritten = 0xA5;

// An independent path through speexdsp for one chunk: resample (with what
// the resampler does not produce left silent), then scale by `gain` with
// truncation and clipping.
class ReferencePath {
 public:
  // The rates and the quality of 9 have to match the converter's own resampler, or the samples
  // would not come out identical.
  ReferencePath(int channels, int inRate, int outRate)
      : channels_(channels), state_(speex_resampler_init(channels, inRate, outRate, 9, nullptr)) {
    // Drops the silence the filter delay would put at the start. The price is a first chunk with
    // fewer frames than the rates suggest.
    speex_resampler_skip_zeros(state_);
  }
  ~ReferencePath() { speex_resampler_destroy(state_); }
  ReferencePath(const ReferencePath &) = delete;
  ReferencePath &operator=(const ReferencePath &) = delete;

  // Calls must follow the order of the chunks, because state_ carries the filter history from one
  // to the next. The result always has outFrames frames, even if fewer were produced.
  std::vector<int16_t> Run(const std::vector<int16_t> &in, int outFrames, double gain) {
    std::vector<int16_t> out(static_cast<size_t>(outFrames * channels_), 0);
    spx_uint32_t inCount = static_cast<spx_uint32_t>(in.size() / channels_);
    spx_uint32_t outCount = static_cast<spx_uint32_t>(outFrames);
    // Both counts are frames per channel and go in and out: the room offered before the call, the
    // frames used and produced after it.
    speex_resampler_process_interleaved_int(state_, in.data(), &inCount, out.data(), &outCount);
    last_produced_ = static_cast<int>(outCount);
    for (int16_t &s : out) {
      // Works in double so that a large product is clipped instead of wrapping: 5000 * 10 = 50000
      // becomes 32767. Truncation goes toward zero, so -7.9 becomes -7.
      const double scaled = std::trunc(s * gain);
      s = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, scaled)));
    }
    return out;
  }
  int last_produced() const { return last_produced_; }

 private:
  int channels_;
  SpeexResamplerState *state_;
  int last_produced_ = 0;
};

// The second half of the output buffer, which is twice the chunk size. A correct run leaves it
// filled with kUnwritten; anything else is a write past the chunk.
std::vector<uint8_t> Tail(const ChunkBlock &b) {
  return std::vector<uint8_t>(b.output.begin() + b.block.reBufferSize, b.output.end());
}

// Application at 16 kHz stereo, card at 48 kHz mono, +20 dB on the way.
TEST(Converter, PlaybackStereo16kToMono48kWithGain) {
  ChunkBlock b({16000, 2, kS16, 0}, {48000, 1, kS16, 20});
  ASSERT_EQ(b.block.bufferSize, 640);
  ASSERT_EQ(b.block.reBufferSize, 960);
  ASSERT_EQ(KelPCMConverterInit(&b.block), 0);
  ASSERT_NE(b.block.scd, nullptr);
  std::fill(b.output.begin(), b.output.end(), kUnwritten);
  // One channel, because stereo to mono keeps the left samples and drops the right ones. The right
  // tone has another frequency, so mixing it in would break the comparison.
  ReferencePath reference(1, 16000, 48000);
  Tone left(1000.0, 16000, 5000.0);  // x10 goes past full scale: clips
  Tone right(3000.0, 16000, 300.0);
  bool clippedHigh = false;
  bool clippedLow = false;
  for (int chunk = 0; chunk < 4; ++chunk) {
    SCOPED_TRACE(chunk);
    const std::vector<int16_t> l = left.Next(160, 1);
    const std::vector<int16_t> r = right.Next(160, 1);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < l.size(); ++i) stereo.insert(stereo.end(), {l[i], r[i]});
    b.SetInput16(stereo);
    ASSERT_EQ(KelPCMConverterProcess_F(&b.block), 0);
    const std::vector<int16_t> out = b.Output16();
    // +20 dB is a factor of 10^(20/20) = 10. Gain comes after resampling; the other way round,
    // clipped samples would go through the filter and give different values.
    EXPECT_EQ(out, reference.Run(l, 480, 10.0));
    EXPECT_EQ(Tail(b), std::vector<uint8_t>(960, kUnwritten));
    for (int16_t s : out) {
      clippedHigh |= s == 32767;
      clippedLow |= s == -32768;
    }
    if (chunk == 0) {
      // What the resampler did not produce in its first chunk is silence.
      ASSERT_LT(reference.last_produced(), 480);
      EXPECT_EQ(std::vector<int16_t>(out.begin() + reference.last_produced(), out.end()),
                std::vector<int16_t>(480 - reference.last_produced(), 0));
    }
  }
  EXPECT_TRUE(clippedHigh);
  EXPECT_TRUE(clippedLow);
  EXPECT_EQ(KelPCMConverterDestroy(&b.block), 0);
  EXPECT_EQ(b.block.scd, nullptr);
  // Destroying again with scd already null is allowed and also gives 0.
  EXPECT_EQ(KelPCMConverterDestroy(&b.block), 0);
}

// Card at 48 kHz mono, application at 16 kHz stereo: both channels carry
// the resampled mono signal.
TEST(Converter, CaptureMono48kToStereo16k) {
  ChunkBlock b({48000, 1, kS16, 0}, {16000, 2, kS16, 0});
  ASSERT_EQ(b.block.bufferSize, 960);
  ASSERT_EQ(b.block.reBufferSize, 640);
  ASSERT_EQ(KelPCMConverterInit(&b.block), 0);
  std::fill(b.output.begin(), b.output.end(), kUnwritten);
  // Two channels here: the reference gets each mono sample twice and resamples the pair.
  ReferencePath reference(2, 48000, 16000);
  Tone tone(1000.0, 48000, 8000.0);
  for (int chunk = 0; chunk < 3; ++chunk) {
    SCOPED_TRACE(chunk);
    const std::vector<int16_t> mono = tone.Next(480, 1);
    b.SetInput16(mono);
    ASSERT_EQ(KelPCMConverterProcess_F(&b.block), 0);
    const std::vector<int16_t> out = b.Output16();
    std::vector<int16_t> doubled;
    for (int16_t s : mono) doubled.insert(doubled.end(), {s, s});
    EXPECT_EQ(out, reference.Run(doubled, 160, 1.0));
    EXPECT_EQ(Channel(out, 2, 0), Channel(out, 2, 1));
    EXPECT_EQ(Tail(b), std::vector<uint8_t>(640, kUnwritten));
  }
  EXPECT_EQ(KelPCMConverterDestroy(&b.block), 0);
}

// Directions without a rate change: only the stages whose fields differ run.
TEST(Converter, EqualRatesRunOnlyTheNeededStages) {
  struct Case {
    const char *name;
    Side in;
    Side out;
    // Makes the expected output chunk from the input chunk. In the copy case both volumes are 3 dB
    // and the samples stay as they are, so only a difference between the two sides calls for
    // scaling.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> expected;
  } cases[] = {
      {"copy", {16000, 2, kS16, 3}, {16000, 2, kS16, 3}, [](const std::vector<uint8_t> &in) { return in; }},
      {"volume only",
       {16000, 1, kS16, 0},
       {16000, 1, kS16, -6},
       [](const std::vector<uint8_t> &in) {
         std::vector<uint8_t> out = in;
         for (size_t i = 0; i < in.size(); i += 2) {
           int16_t s;
           memcpy(&s, &in[i], 2);
           // -6 dB is a factor of about 0.501: 1000 becomes 501 and -1000 becomes -501, since
           // truncation goes toward zero.
           s = static_cast<int16_t>(std::trunc(s * std::pow(10.0, -6.0 / 20.0)));
           memcpy(&out[i], &s, 2);
         }
         return out;
       }},
      {"stereo to mono",
       {8000, 2, kS16, 0},
       {8000, 1, kS16, 0},
       [](const std::vector<uint8_t> &in) {
         std::vector<uint8_t> out;
         // A stereo frame has 4 bytes, and the first 2 are the left sample, the one that is kept.
         for (size_t i = 0; i < in.size(); i += 4) out.insert(out.end(), {in[i], in[i + 1]});
         return out;
       }},
      // A width the volume stage does not scale passes through unchanged.
      {"packed 24-bit volume", {16000, 1, kS24Packed, 0}, {16000, 1, kS24Packed, 10},
       [](const std::vector<uint8_t> &in) { return in; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBlock b(c.in, c.out);
    ASSERT_EQ(KelPCMConverterInit(&b.block), 0);
    // Neighbouring bytes differ (5, 42, 79, ...), so a sample taken from the wrong place or with
    // its bytes swapped does not go unnoticed.
    for (int i = 0; i < b.block.bufferSize; ++i) b.input[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 5);
    std::fill(b.output.begin(), b.output.end(), kUnwritten);
    ASSERT_EQ(KelPCMConverterProcess_F(&b.block), 0);
    // The vectors are twice the chunk size; only the first half holds the chunk.
    const std::vector<uint8_t> in(b.input.begin(), b.input.begin() + b.block.bufferSize);
    const std::vector<uint8_t> out(b.output.begin(), b.output.begin() + b.block.reBufferSize);
    EXPECT_EQ(out, c.expected(in));
    EXPECT_EQ(Tail(b), std::vector<uint8_t>(static_cast<size_t>(b.block.reBufferSize), kUnwritten));
    EXPECT_EQ(KelPCMConverterDestroy(&b.block), 0);
  }
}

struct ToneCase {
  Side in;
  Side out;
};

class ConverterTone : public ::testing::TestWithParam<ToneCase> {};

// A 1 kHz tone through consecutive chunks keeps its frequency and level, and
// the chunks join without seams once the first one is past.
TEST_P(ConverterTone, KeepsFrequencyAndLevel) {
  const ToneCase c = GetParam();
  ChunkBlock b(c.in, c.out);
  ASSERT_EQ(KelPCMConverterInit(&b.block), 0);
  constexpr double kAmplitude = 10000.0;
  Tone tone(1000.0, c.in.rate, kAmplitude);
  std::vector<int16_t> input;
  std::vector<std::vector<int16_t>> outputChannels(static_cast<size_t>(c.out.channels));
  for (int chunk = 0; chunk < 60; ++chunk) {
    const std::vector<int16_t> samples = tone.Next(b.block.frames, c.in.channels);
    b.SetInput16(samples);
    ASSERT_EQ(KelPCMConverterProcess_F(&b.block), 0);
    // Skipped only after processing, so the tone and the resampler move on and the kept chunks
    // join without a gap. The 58 chunks left make 580 ms.
    if (chunk < 2) continue;
    const std::vector<int16_t> out = b.Output16();
    // Channel 0 is enough for the input, because Tone gives every channel the same sample.
    const std::vector<int16_t> in0 = Channel(samples, c.in.channels, 0);
    input.insert(input.end(), in0.begin(), in0.end());
    for (int ch = 0; ch < c.out.channels; ++ch) {
      const std::vector<int16_t> one = Channel(out, c.out.channels, ch);
      outputChannels[static_cast<size_t>(ch)].insert(outputChannels[static_cast<size_t>(ch)].end(), one.begin(),
                                                     one.end());
    }
  }
  // A sine of amplitude A moves by at most about A * 2 * pi * f / rate per sample: roughly 1309 at
  // 48000 Hz and 3927 at 16000 Hz. Half as much again leaves room for the filter, while a break
  // between chunks would usually jump further.
  const double seamLimit = 1.5 * kAmplitude * 2.0 * M_PI * 1000.0 / c.out.rate;
  for (const std::vector<int16_t> &out : outputChannels) {
    EXPECT_NEAR(ZeroCrossingHz(out, c.out.rate), 1000.0, 5.0);
    // RmsDb averages over the samples, so input and output can be compared although their rates
    // give them different lengths.
    EXPECT_NEAR(RmsDb(out), RmsDb(input), 0.5);
    EXPECT_LT(LargestStep(out), seamLimit);
  }
  EXPECT_EQ(KelPCMConverterDestroy(&b.block), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConverterTone,
                         ::testing::Values(ToneCase{{16000, 2, kS16, 0}, {48000, 1, kS16, 0}},
                                           ToneCase{{48000, 1, kS16, 0}, {16000, 2, kS16, 0}},
                                           ToneCase{{16000, 1, kS16, 0}, {48000, 1, kS16, 0}},
                                           ToneCase{{48000, 2, kS16, 0}, {16000, 2, kS16, 0}}),
                         [](const ::testing::TestParamInfo<ToneCase> &info) {
                           // Gives names such as 16000x2to48000x1. GoogleTest wants them unique
                           // and made of letters, digits and underscores.
                           const ToneCase &c = info.param;
                           return std::to_string(c.in.rate) + "x" + std::to_string(c.in.channels) + "to" +
                                  std::to_string(c.out.rate) + "x" + std::to_string(c.out.channels);
                         });

// Every failure leaves reBuffer and the block as they were.
TEST(Converter, FailuresLeaveReBufferUntouched) {
  const std::string kCheck = "]KelCheckKelConverterFormat format error.\n";
  // Only the start of the message; the values logged after it are not compared.
  const std::string kFit = "]chunk does not fit:";
  struct Case {
    const char *name;
    // Breaks the block after init, so the resampler was still built from good fields.
    std::function<void(KelPCMFormat *)> spoil;
    bool withResampler;
    int result;
    std::string message;  // empty: nothing logged
  } cases[] = {
      {"format change", [](KelPCMFormat *f) { f->reFormat = kS32; }, true, -EINVAL, ""},
      {"two to three channels",
       [](KelPCMFormat *f) {
         f->reChannels = 3;
         // The size follows the channel count, 3 * 480 * 2 = 2880 bytes, so that the refusal is
         // about the channels and not about a size that does not fit.
         f->reBufferSize = 3 * 480 * 2;
       },
       true, -EINVAL, ""},
      {"rates differ without resampler", [](KelPCMFormat *) {}, false, -EINVAL, "]scd (nil) scd->srs (nil) \n"},
      {"null buffer", [](KelPCMFormat *f) { f->buffer = nullptr; }, true, -EINVAL, kCheck},
      {"zero sampleRate", [](KelPCMFormat *f) { f->sampleRate = 0; }, true, -EINVAL, kCheck},
      {"zero bufferSize", [](KelPCMFormat *f) { f->bufferSize = 0; }, true, -EINVAL, kCheck},
      {"zero channels", [](KelPCMFormat *f) { f->channels = 0; }, true, -EINVAL, kCheck},
      {"zero format", [](KelPCMFormat *f) { f->format = 0; }, true, -EINVAL, kCheck},
      {"zero reSampleRate", [](KelPCMFormat *f) { f->reSampleRate = 0; }, true, -EINVAL, kCheck},
      {"zero reBufferSize", [](KelPCMFormat *f) { f->reBufferSize = 0; }, true, -EINVAL, kCheck},
      {"zero reChannels", [](KelPCMFormat *f) { f->reChannels = 0; }, true, -EINVAL, kCheck},
      {"zero reFormat", [](KelPCMFormat *f) { f->reFormat = 0; }, true, -EINVAL, kCheck},
      {"input larger than the working buffers", [](KelPCMFormat *f) { f->bufferSize = 4000; }, true, -EINVAL, kFit},
      {"output larger than reBuffer", [](KelPCMFormat *f) { f->reBufferSize = 959; }, true, -EINVAL, kFit},
      {"input shorter than its frames and channels", [](KelPCMFormat *f) { f->bufferSize = 639; }, true, -EINVAL,
       kFit},
      {"input of one channel for two", [](KelPCMFormat *f) { f->bufferSize = 320; }, true, -EINVAL, kFit},
      {"frames beyond the input", [](KelPCMFormat *f) { f->frames = 161; }, true, -EINVAL, kFit},
      {"zero frames with a rate change", [](KelPCMFormat *f) { f->frames = 0; }, true, -EINVAL, kFit},
      {"negative channels", [](KelPCMFormat *f) { f->channels = -2; }, true, -EINVAL, kFit},
      {"zero sample width", [](KelPCMFormat *f) { f->bytesPerSample = 0; }, true, -EINVAL, kFit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The good block has 160 input frames of 4 bytes, 640 in all, and 480 output frames of 2
    // bytes, 960 in all. That is why 639 input bytes, 959 output bytes or 161 frames are each just
    // over the edge.
    ChunkBlock b({16000, 2, kS16, 0}, {48000, 1, kS16, 20});
    // Without init scd stays null, which glibc prints as the "(nil)" expected in the log.
    if (c.withResampler) {
      ASSERT_EQ(KelPCMConverterInit(&b.block), 0);
    }
    std::fill(b.input.begin(), b.input.end(), 0x33);
    std::fill(b.output.begin(), b.output.end(), kUnwritten);
    c.spoil(&b.block);
    // Taken after the field is spoiled, so the comparison at the end shows only what the process
    // call itself changed, pointers included.
    const KelPCMFormat before = b.block;
    LogCapture log;
    EXPECT_EQ(KelPCMConverterProcess_F(&b.block), c.result);
    const std::string text = log.Text();
    if (c.message.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Covers both halves of the buffer: a failing call may not even write part of a chunk.
    EXPECT_EQ(b.output, std::vector<uint8_t>(b.output.size(), kUnwritten));
    EXPECT_EQ(memcmp(&before, &b.block, sizeof(before)), 0);
  }
}

TEST(Converter, NullReBufferIsRefusedWithTheCheckMessage) {
  ChunkBlock b({16000, 2, kS16, 0}, {48000, 1, kS16, 0});
  b.block.reBuffer = nullptr;
  LogCapture log;
  // No init was done, yet the check message appears and not the one about scd, so the fields are
  // checked before the resampler is looked at.
  EXPECT_EQ(KelPCMConverterProcess_F(&b.block), -EINVAL);
  EXPECT_EQ(KelPCMConverterProcess_F(nullptr), -EINVAL);
  EXPECT_EQ(log.Count("]KelCheckKelConverterFormat format error.\n"), 2);
}

TEST(Converter, InitAndDestroyRefuseAnIncompleteBlockSilently) {
  ChunkBlock b({16000, 2, kS16, 0}, {48000, 1, kS16, 0});
  b.block.reSampleRate = 0;
  LogCapture log;
  EXPECT_EQ(KelPCMConverterInit(&b.block), -EINVAL);
  EXPECT_EQ(b.block.scd, nullptr);
  // Destroy checks the block too and answers -EINVAL, unlike a complete block without a resampler,
  // which gives 0. Unlike the process call, neither function logs the refusal.
  EXPECT_EQ(KelPCMConverterDestroy(&b.block), -EINVAL);
  EXPECT_EQ(KelPCMConverterInit(nullptr), -EINVAL);
  EXPECT_EQ(KelPCMConverterDestroy(nullptr), -EINVAL);
  EXPECT_EQ(log.Text(), "");
}

TEST(Converter, InitBuildsAResamplerEvenForEqualRates) {
  ChunkBlock b({48000, 2, kS16, 0}, {48000, 2, kS16, 6});
  LogCapture log;
  EXPECT_EQ(KelPCMConverterInit(&b.block), 0);
  // Processing would not need a resampler here, but init does not look at that, so a block with
  // equal rates has one to destroy as well.
  EXPECT_NE(b.block.scd, nullptr);
  EXPECT_TRUE(log.Contains("]channels 2, in_rate 48000, out_rate 48000, quality 9\n")) << log.Text();
}

// A refused resampler still gives 0 from init; the block's scd stays empty
// and chunks that need resampling fail.
TEST(Converter, InitReportsSuccessWhenTheResamplerIsRefused) {
  ChunkBlock b({16000, 1, kS16, 0}, {48000, 1, kS16, 0});
  // Set after construction on purpose: ChunkBlock would compute 2000000000 * 10 in int, which
  // overflows. The buffers keep the sizes of the ordinary rates.
  b.block.sampleRate = 2000000000;  // a ratio speexdsp cannot build a filter for
  b.block.reSampleRate = 1;
  LogCapture log;
  EXPECT_EQ(KelPCMConverterInit(&b.block), 0);
  EXPECT_EQ(b.block.scd, nullptr);
  const std::string text = log.Text();
  EXPECT_NE(text.find("]KelPCMResamplerInitScd failed.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]KelPCMResamplerInit Failed!!!\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]KelPCMResamplerInit failed\n"), std::string::npos) << text;
  std::fill(b.output.begin(), b.output.end(), kUnwritten);
  // The first place where a caller sees the failure as a result. A return of 0 from init is no
  // proof that scd is set.
  EXPECT_EQ(KelPCMConverterProcess_F(&b.block), -EINVAL);
  EXPECT_EQ(b.output, std::vector<uint8_t>(b.output.size(), kUnwritten));
}

}  // namespace
