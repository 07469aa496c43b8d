// Every frame the application hands over reaches the card once and in
// order: a short last chunk, bytes put before the stream is running, and
// the first chunks of converted streams.
#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class Delivery : public SimTest {};

// A file whose last read comes back short: `fullChunks` whole chunks of the
// pattern, then `lastBytes` bytes of it, then the end of the data.
struct ShortFile {
  int fullChunks = 0;
  int lastBytes = 0;
  std::atomic<int> calls{0};
  uint64_t nextFrame = 0;
};

int32_t ReadShortFile(KelPCM *pcm, void *buffer, int32_t len) {
  ShortFile *f = static_cast<ShortFile *>(KelPCMGetPrivateData(pcm));
  if (f == nullptr) return 0;
  const int call = f->calls.fetch_add(1);
  const int32_t bytes = call < f->fullChunks ? len : call == f->fullChunks ? f->lastBytes : 0;
  const size_t frames = static_cast<size_t>(bytes) / 4;
  if (frames == 0) return bytes;
  const std::vector<int16_t> chunk = simcard::PatternFrames(f->nextFrame, frames, 2);
  memcpy(buffer, chunk.data(), frames * 4);  // the rest of the buffer is left as it was
  f->nextFrame += frames;
  return bytes;
}

const KelPCMOps kShortFileOps = {ReadShortFile, nullptr};

// The rest of a short chunk is silence: the card plays the file's frames
// once each and then nothing, never the rest of the chunk before.
TEST_F(Delivery, AShortLastChunkIsFollowedBySilence) {
  ShortFile file;
  file.fullChunks = 40;
  file.lastBytes = 1000;  // 250 frames of the 480 asked for
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kShortFileOps, &file);
  LogCapture log;
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("failed: No data available"); }, Limit(3000)));
  std::this_thread::sleep_for(Limit(400));  // the card plays what its ring holds
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"}));

  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  EXPECT_EQ(0u, played.repeated) << played.Describe();
  EXPECT_EQ(0u, played.reordered) << played.Describe();
  EXPECT_EQ(0u, played.invalid) << played.Describe();
  EXPECT_EQ(0, played.first_index) << played.Describe();
  EXPECT_EQ(40 * 480 + 250 - 1, played.last_index) << played.Describe();
  if (!Relaxed()) {
    EXPECT_EQ(0u, played.lost) << played.Describe();
    EXPECT_EQ(0u, played.silent) << played.Describe();
  }
}

// Bytes put the moment the play request returns, before the worker has
// opened the stream, are kept and played from the first byte on.
TEST_F(Delivery, PutsRightAfterThePlayRequestArePlayedFromTheirFirstByte) {
  KelPCMFormat ply = Block("sim0", 48000, 2);
  int opened = 0;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, nullptr, &opened);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  const uint64_t chunkFrames = 480;
  uint64_t sent = 0;
  for (; sent < 9 * chunkFrames; sent += chunkFrames) {
    const std::vector<int16_t> chunk = simcard::PatternFrames(sent, chunkFrames, 2);
    ASSERT_EQ(1920, KelPCMPutData(pcm, KELPCM_PLAYBACK, chunk.data(), 1920));
  }
  // Then 90 ms ahead of the clock, as an application streaming a file would.
  const auto start = std::chrono::steady_clock::now();
  while (sent < 120 * chunkFrames) {
    const auto due = 9 + (std::chrono::steady_clock::now() - start) / milliseconds(10);
    while (sent < static_cast<uint64_t>(due) * chunkFrames && sent < 120 * chunkFrames) {
      const std::vector<int16_t> chunk = simcard::PatternFrames(sent, chunkFrames, 2);
      ASSERT_EQ(1920, KelPCMPutData(pcm, KELPCM_PLAYBACK, chunk.data(), 1920));
      sent += chunkFrames;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(WaitFrames(pcm, KELPCM_PLAYBACK, 120 * 480));
  std::this_thread::sleep_for(Limit(400));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"}));

  const simcard::PatternReport played = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(played, 100 * 480);
  EXPECT_EQ(0, played.first_index) << played.Describe();
}

// The longest run of all-zero frames within the first `frames` frames of
// the sound, which starts at the first sample above 2000 (a resampler's
// faint ringing before a tone's onset is no sound yet).
size_t LongestHoleAfterStart(const std::vector<int16_t> &samples, unsigned channels, size_t frames) {
  const size_t total = samples.size() / channels;
  auto silent = [&](size_t f) {
    for (unsigned c = 0; c < channels; ++c) {
      if (samples[f * channels + c] != 0) return false;
    }
    return true;
  };
  size_t start = 0;
  while (start < total && std::abs(samples[start * channels]) <= 2000) ++start;
  size_t longest = 0;
  size_t run = 0;
  for (size_t f = start; f < std::min(total, start + frames); ++f) {
    run = silent(f) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

struct StartCase {
  const char *card;
  int appRate;
  unsigned appChannels;
  unsigned cardChannels;
};

const StartCase kStartCases[] = {{"sim1", 8000, 1, 1}, {"sim2", 16000, 2, 2}, {"sim3", 24000, 1, 2}};

// A tone converted to or from the 48 kHz card has no silent hole after it
// starts: whatever silence the resampler's start-up costs comes before it.
TEST_F(Delivery, ConvertedPlaybackIsContinuousFromItsFirstSample) {
  for (const StartCase &c : kStartCases) {
    SCOPED_TRACE(c.appRate);
    const std::string card = c.card;
    Endpoint source;
    source.channels = c.appChannels;
    source.tone = Tone(c.appRate, c.appChannels, 440, 8000, static_cast<size_t>(c.appRate));
    KelPCMFormat ply = Converted(Block(card.c_str(), c.appRate, static_cast<int>(c.appChannels)), 48000,
                                 static_cast<int>(c.cardChannels));
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(source, 40));
    ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_" + card}));

    const std::vector<int16_t> played = SimCard::ReadPlayedSamples(card);
    ASSERT_GT(played.size(), 4800u * c.cardChannels);
    EXPECT_LE(LongestHoleAfterStart(played, c.cardChannels, 4800), 2u);
  }
}

TEST_F(Delivery, ConvertedCaptureIsContinuousFromItsFirstSample) {
  for (const StartCase &c : kStartCases) {
    SCOPED_TRACE(c.appRate);
    const std::string card = c.card;
    SimCard::WriteCaptureSource(card, Tone(48000, c.cardChannels, 440, 8000, 48000));
    Endpoint sink;
    sink.channels = c.appChannels;
    KelPCMFormat cap = Converted(Block(card.c_str(), 48000, static_cast<int>(c.cardChannels)), c.appRate,
                                 static_cast<int>(c.appChannels));
    KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap, &kEndpointOps, &sink);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitCalls(sink, 40));
    ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAc_" + card}));

    const std::vector<int16_t> received = sink.Samples();
    ASSERT_GT(received.size(), static_cast<size_t>(c.appRate / 10) * c.appChannels);
    EXPECT_LE(LongestHoleAfterStart(received, c.appChannels, static_cast<size_t>(c.appRate / 10)), 2u);
  }
}

}  // namespace

namespace {

// Frames between the first and the last sample above 2000 on channel 0.
size_t SoundLength(const std::vector<int16_t> &samples, unsigned channels) {
  const size_t total = samples.size() / channels;
  size_t first = 0;
  while (first < total && std::abs(samples[first * channels]) <= 2000) ++first;
  size_t last = total;
  while (last > first && std::abs(samples[(last - 1) * channels]) <= 2000) --last;
  return last - first;
}

// The resampler's filter holds the last milliseconds of a converted sound
// (16 ms at 8 kHz); when the data ends they still reach the card.
TEST_F(Delivery, ConvertedSoundsReachTheCardToTheirLastFrame) {
  for (const StartCase &c : kStartCases) {
    SCOPED_TRACE(c.appRate);
    const std::string card = c.card;
    Endpoint source;
    source.channels = c.appChannels;
    source.endAfter = 30;
    source.tone = Tone(c.appRate, c.appChannels, 1000, 8000, static_cast<size_t>(c.appRate));
    KelPCMFormat ply = Converted(Block(card.c_str(), c.appRate, static_cast<int>(c.appChannels)), 48000,
                                 static_cast<int>(c.cardChannels));
    KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
    LogCapture log;
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("failed: No data available"); }, Limit(3000)));
    std::this_thread::sleep_for(Limit(400));  // the card plays what its ring holds
    ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_" + card}));

    const size_t length = SoundLength(SimCard::ReadPlayedSamples(card), c.cardChannels);
    EXPECT_NEAR(30.0 * 480, static_cast<double>(length), 48.0);  // within 1 ms, one period of the tone
  }
}

}  // namespace
