// Blocking writes and reads and the drain, end to end on the simulated
// card: every frame handed over is played once and in order, the tail
// included; a read starts with the card's first frame; ring-fed streams
// that keep only a few chunks queued play from their first frame.
#include "include/kel_pcm_io.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class BlockingIo : public SimTest {};

KelPCM *PlayRing(const char *card, int rate, int channels, KelPCMConfig *cfg, KelPCMFormat *block) {
  *block = Block(card, rate, channels);
  *cfg = Config(KELPCM_PLAYBACK, block, nullptr);
  return KelPCMSendMsg(cfg, KEL_THREAD_PLAY);
}

// A 3.0049 s sound written in uneven pieces with no pacing but the blocking
// write: drained, every frame reached the card once and in order, to its
// last partial chunk, before the drain returned.
TEST_F(BlockingIo, AWrittenSoundIsPlayedWholeAndTheDrainReturnsAfterItsLastFrame) {
  constexpr size_t kFrames = 144235;  // 3.0049 s at 48 kHz
  KelPCMConfig cfg;
  KelPCMFormat block;
  KelPCM *pcm = PlayRing("sim0", 48000, 2, &cfg, &block);
  ASSERT_NE(nullptr, pcm);
  const std::vector<int16_t> sound = simcard::PatternFrames(0, kFrames, 2);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(sound.data());
  const int total = static_cast<int>(sound.size() * sizeof(int16_t));
  for (int at = 0, piece = 0; at < total; ++piece) {
    const int want = std::min(total - at, 1000 + 3917 * (piece % 5));  // not whole chunks, nor whole frames
    const int took = KelPCMWrite(pcm, bytes + at, want, 2000);
    ASSERT_GT(took, 0) << at;
    at += took;
  }
  ASSERT_EQ(0, KelPCMDrain(pcm, static_cast<int>(Limit(3000).count())));
  EXPECT_EQ(KELPCM_STREAM_RELEASED, StatusOf(pcm).state);
  const simcard::PatternReport r = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  ExpectPattern(r, static_cast<int64_t>(kFrames) - (Relaxed() ? static_cast<int64_t>(kFrames) / 20 : 0));
  EXPECT_LE(r.first_index, Relaxed() ? static_cast<int64_t>(kFrames) / 20 : 0) << r.Describe();
  EXPECT_EQ(static_cast<int64_t>(kFrames) - 1, r.last_index) << r.Describe();
  // The released handle's figures are the card's after the close played out.
  EXPECT_EQ(r.frames, StatusOf(pcm).playback.cardFrames);
}

// The first frame a read returns is the card's first captured frame: no
// silence stands in for what the card had not recorded yet.
TEST_F(BlockingIo, AReadStartsWithTheCardsFirstFrame) {
  KelPCMFormat cap = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_CAPTURE, nullptr, &cap);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  std::vector<int16_t> got(48000 * 2);  // 1 s
  uint8_t *dst = reinterpret_cast<uint8_t *>(got.data());
  const int total = static_cast<int>(got.size() * sizeof(int16_t));
  for (int at = 0; at < total;) {
    const int took = KelPCMRead(pcm, dst + at, std::min(total - at, 7000), 2000);
    ASSERT_GT(took, 0) << at;
    ASSERT_EQ(0, took % 4) << "whole frames";
    at += took;
  }
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAc_sim0"}));
  const simcard::PatternReport r = simcard::CheckPattern(got, 2, false);
  EXPECT_EQ(0u, r.leading_silence) << r.Describe();
  EXPECT_EQ(0, r.first_index) << r.Describe();
  ExpectPattern(r, Relaxed() ? 48000 - 2400 : 48000);
}

class KeptQueued : public SimTest, public ::testing::WithParamInterface<int> {};

// An application that keeps only a few chunks queued (it puts a chunk
// whenever the ring holds fewer) is heard from its first frame on.
TEST_P(KeptQueued, ARingFedStreamPlaysFromItsFirstFrame) {
  const int queued = GetParam();
  KelPCMConfig cfg;
  KelPCMFormat block;
  KelPCM *pcm = PlayRing("sim0", 16000, 1, &cfg, &block);
  ASSERT_NE(nullptr, pcm);
  constexpr int kChunkFrames = 160;
  constexpr int kChunks = 100;
  for (int chunk = 0; chunk < kChunks;) {
    if (StatusOf(pcm).playback.ringBytes < queued * kChunkFrames * 2) {
      const std::vector<int16_t> frames = simcard::PatternFrames(chunk * kChunkFrames, kChunkFrames, 1);
      ASSERT_EQ(kChunkFrames * 2, KelPCMPutData(pcm, KELPCM_PLAYBACK, frames.data(), kChunkFrames * 2));
      ++chunk;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ASSERT_EQ(0, KelPCMDrain(pcm, static_cast<int>(Limit(3000).count())));
  // An application this close to the pump may leave it a chunk short now
  // and then (silence), but nothing is lost, repeated or reordered; under a
  // sanitizer or emulation the card's own threads may lose a little.
  const simcard::PatternReport r = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 1);
  const int64_t span = kChunks * kChunkFrames;
  const int64_t allowed = Relaxed() ? span / 20 : 0;
  EXPECT_LE(r.first_index, allowed) << r.Describe();
  EXPECT_EQ(span - 1, r.last_index) << r.Describe();
  EXPECT_LE(static_cast<int64_t>(r.lost), allowed) << r.Describe();
  EXPECT_EQ(0u, r.repeated) << r.Describe();
  EXPECT_EQ(0u, r.reordered) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Chunks, KeptQueued, ::testing::Values(1, 2, 4, 5));

}  // namespace
