/*
 * Feeds small buffers through the volume, channel and format stages and compares the output byte
 * for byte or sample for sample. Output buffers are filled with a known value first, which tells a
 * stage that wrote from one that returned without writing, and spare elements past the end reveal
 * an overrun. One table of channel cases is run through three entry points wrapped to a common
 * signature, so the three must agree on results and on refusals.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "convert_test_util.h"

namespace {

constexpr uint8_t kUnwritten = 0xA5;

// Gives the bytes of one signed sample in the machine's own byte order. The width must be 1, 2 or
// 4, since anything but 1 and 2 takes the last branch, which copies four bytes.
std::vector<uint8_t> SampleBytes(int width, int64_t value) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width));
  if (width == 1) {
    const int8_t v = static_cast<int8_t>(value);
    memcpy(bytes.data(), &v, 1);
  } else if (width == 2) {
    const int16_t v = static_cast<int16_t>(value);
    memcpy(bytes.data(), &v, 2);
  } else {
    const int32_t v = static_cast<int32_t>(value);
    memcpy(bytes.data(), &v, 4);
  }
  return bytes;
}

TEST(VolumeStage, ScalesTruncatesAndClipsPerWidth) {
  struct Case {
    int width;
    // Only redb sets the gain, as 10^(redb / 20); db matters just for being equal to it or not.
    // Going from 6 to 0 therefore leaves 1234 at 1234 instead of lowering it by 6 dB.
    int db;
    int redb;
    int64_t sample;
    // Results are cut toward zero, then held to the sample range: -15 at -20 dB is -1.5 and
    // becomes -1, and 4000 at 20 dB is 40000 and becomes 32767. The 32-bit case -2147483647 at -20
    // dB needs more digits than single precision holds. A zero sample must stay zero however large
    // the gain.
    int64_t expected;
  } cases[] = {
      {2, 0, 20, 4000, 32767},         {2, 0, 20, -4000, -32768},
      {2, 0, 20, 1000, 10000},         {2, 0, -20, 5, 0},
      {2, 0, -20, -15, -1},            {2, 0, -6, 1000, 501},
      {2, 6, 0, 1234, 1234},           {2, 6, 0, -32768, -32768},
      {1, 0, 20, -20, -128},           {1, 0, 20, 20, 127},
      {1, 0, 20, -5, -50},             {4, 0, 20, INT32_MAX / 10 + 1, INT32_MAX},
      {4, 0, 20, INT32_MIN / 10 - 1, INT32_MIN}, {4, 0, 20, 1000, 10000},
      {4, 0, -20, -2147483647, -214748364},
      // Gains far beyond the range of the sample type, up to infinity.
      {2, 0, 400, 1, 32767},           {2, 0, 400, -1, -32768},
      {4, 0, 4000, 3, INT32_MAX},      {4, 0, 4000, -3, INT32_MIN},
      {4, 0, 4000, 0, 0},              {2, 0, -4000, -30000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " redb " << c.redb << " sample " << c.sample);
    const std::vector<uint8_t> in = SampleBytes(c.width, c.sample);
    // The extra byte past the sample must keep its fill value, which shows that the stage wrote
    // exactly one sample.
    std::vector<uint8_t> out(in.size() + 1, kUnwritten);
    EXPECT_EQ(KelPCMConverterVolumeProcess_F(c.width, 1, 1, in.data(), out.data(), c.db, c.redb), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), SampleBytes(c.width, c.expected));
    EXPECT_EQ(out.back(), kUnwritten);
  }
}

TEST(VolumeStage, CoversChannelsTimesFramesSamples) {
  const std::vector<int16_t> in = {100, -200, 300, -400, 500, -600};
  // Two channels of three frames make six samples, and the seventh element, 7, must survive.
  std::vector<int16_t> out(in.size() + 1, 7);
  EXPECT_EQ(KelPCMConverterVolumeProcess_F(2, 2, 3, in.data(), out.data(), 0, 20), 0);
  EXPECT_EQ(out, (std::vector<int16_t>{1000, -2000, 3000, -4000, 5000, -6000, 7}));
}

TEST(VolumeStage, WritesNothingWhenItHasNothingToDo) {
  // Nothing is written for equal levels, for widths other than 1, 2 and 4, or for a frame or
  // channel count that leaves no samples. The result is 0 in these cases too, so a caller cannot
  // tell from it whether the output was filled.
  struct Case {
    int width;
    int channels;
    int frames;
    int db;
    int redb;
  } cases[] = {{2, 1, 4, 0, 0}, {2, 1, 4, -3, -3}, {3, 1, 4, 0, 20}, {8, 1, 4, 0, 20}, {0, 1, 4, 0, 20},
               {2, 1, 0, 0, 20}, {2, 0, 4, 0, 20}, {2, 1, -1, 0, 20}};
  const std::vector<uint8_t> in(64, 0x11);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " frames " << c.frames);
    std::vector<uint8_t> out(64, kUnwritten);
    EXPECT_EQ(KelPCMConverterVolumeProcess_F(c.width, c.channels, c.frames, in.data(), out.data(), c.db, c.redb),
              0);
    EXPECT_EQ(out, std::vector<uint8_t>(64, kUnwritten));
  }
  // Missing buffers are an error once there are samples to scale.
  EXPECT_EQ(KelPCMConverterVolumeProcess_F(2, 1, 4, nullptr, nullptr, 0, 20), -EINVAL);
}

// The three channel entry points, called with equal input and output widths.
using ChannelEntry = std::function<int(const void *in, void *out, int frames, int width, int inCh, int outCh)>;

struct NamedEntry {
  const char *name;
  ChannelEntry call;
};

// Each lambda puts the shared arguments into the order its entry point expects, so a case failing
// under one name alone points to that entry point.
const NamedEntry kChannelEntries[] = {
    {"F3",
     [](const void *in, void *out, int frames, int width, int inCh, int outCh) {
       return KelPCMConverterChannelsProcess_F3(frames, width, in, out, inCh, outCh);
     }},
    {"F2",
     [](const void *in, void *out, int frames, int width, int inCh, int outCh) {
       return KelPCMConverterChannelsProcess_F2(in, frames, inCh, width, out, 0, outCh, width);
     }},
    {"F1",
     [](const void *in, void *out, int frames, int width, int inCh, int outCh) {
       KelPCMFormat block{};
       // The block's input pointer is not const, so the cast is needed to pass the read-only test
       // data.
       block.buffer = static_cast<uint8_t *>(const_cast<void *>(in));
       block.reBuffer = static_cast<uint8_t *>(out);
       block.frames = frames;
       block.channels = inCh;
       block.reChannels = outCh;
       block.bytesPerSample = width;
       block.reBytesPerSample = width;
       return KelPCMConverterChannelsProcess_F1(&block);
     }},
};

TEST(ChannelStage, MapsMonoAndStereoAndRefusesOtherPairs) {
  // Stereo becomes mono by keeping the left sample, not by mixing the two. Equal channel counts
  // return 0 without copying anything, and so do frame counts of zero or less; a pair with a count
  // other than 1 or 2 is refused.
  struct Case {
    int width;
    int frames;
    int inCh;
    int outCh;
    std::vector<uint8_t> in;
    int result;
    std::vector<uint8_t> expected;  // empty: nothing written
  } cases[] = {
      // 16-bit mono [a, b] -> [a, a, b, b]
      {2, 2, 1, 2, {1, 2, 3, 4}, 0, {1, 2, 1, 2, 3, 4, 3, 4}},
      // 16-bit [L0, R0, L1, R1] -> [L0, L1]
      {2, 2, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {1, 2, 5, 6}},
      // 32-bit samples are copied whole into both halves of the frame
      {4, 1, 1, 2, {1, 2, 3, 4}, 0, {1, 2, 3, 4, 1, 2, 3, 4}},
      {3, 2, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, {1, 2, 3, 7, 8, 9}},
      {2, 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {}},
      {2, 0, 1, 2, {1, 2}, 0, {}},
      {2, -3, 2, 1, {1, 2}, 0, {}},
      {2, 2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}, -EINVAL, {}},
      {2, 2, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, -EINVAL, {}},
      {2, 2, 0, 1, {1, 2, 3, 4}, -EINVAL, {}},
  };
  for (const NamedEntry &entry : kChannelEntries) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << entry.name << " width " << c.width << " frames " << c.frames << " "
                                        << c.inCh << "->" << c.outCh);
      std::vector<uint8_t> out(32, kUnwritten);
      EXPECT_EQ(entry.call(c.in.data(), out.data(), c.frames, c.width, c.inCh, c.outCh), c.result);
      std::vector<uint8_t> expected = c.expected;
      // Filling up to 32 bytes covers both kinds of case: an empty expectation turns into a wholly
      // untouched buffer, and a filled one also checks the bytes behind the last sample.
      expected.resize(32, kUnwritten);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(ChannelStage, RefusesUnequalWidthsAndMissingBuffers) {
  const std::vector<uint8_t> in = {1, 2, 3, 4};
  std::vector<uint8_t> out(16, kUnwritten);
  EXPECT_EQ(KelPCMConverterChannelsProcess_F2(in.data(), 2, 1, 2, out.data(), 2, 2, 4), -EINVAL);
  // Two channels in and out would otherwise be a successful call with nothing to do, so this shows
  // that unequal widths are refused even then.
  EXPECT_EQ(KelPCMConverterChannelsProcess_F2(in.data(), 2, 2, 2, out.data(), 2, 2, 4), -EINVAL);
  KelPCMFormat block{};
  block.buffer = const_cast<uint8_t *>(in.data());
  block.reBuffer = out.data();
  block.frames = 2;
  block.channels = 1;
  block.reChannels = 2;
  block.bytesPerSample = 2;
  // Here the output is the narrower side, the reverse of the two calls above.
  block.reBytesPerSample = 1;
  EXPECT_EQ(KelPCMConverterChannelsProcess_F1(&block), -EINVAL);
  EXPECT_EQ(out, std::vector<uint8_t>(16, kUnwritten));
  EXPECT_EQ(KelPCMConverterChannelsProcess_F1(nullptr), -EINVAL);
  EXPECT_EQ(KelPCMConverterChannelsProcess_F3(2, 2, nullptr, out.data(), 1, 2), -EINVAL);
  EXPECT_EQ(KelPCMConverterChannelsProcess_F3(2, 2, in.data(), nullptr, 1, 2), -EINVAL);
}

TEST(FormatStage, AdmitsOnlyEqualCodesAndNeverTouchesSamples) {
  const std::vector<uint8_t> in(8, 0x11);
  std::vector<uint8_t> out(8, kUnwritten);
  // Success means that no conversion is needed, not that the samples were copied; the output still
  // holds its fill value at the end.
  EXPECT_EQ(KelPCMConverterFormatProcess_F(2, 2, in.data(), out.data(), kS16, kS16), 0);
  EXPECT_EQ(KelPCMConverterFormatProcess_F(2, 2, in.data(), out.data(), kS16, kS32), -EINVAL);
  EXPECT_EQ(out, std::vector<uint8_t>(8, kUnwritten));
}

}  // namespace
