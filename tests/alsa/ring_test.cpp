// The context's byte ring, driven from the test while the device thread keeps
// retrying a card that does not exist (so it never touches the ring).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "alsa_test_support.h"
#include "support/sanitized.h"

using namespace alsa_test;

namespace {

constexpr int kChunk = 1920;  // 10 ms at 48000 Hz stereo
constexpr int kRing = 32 * kChunk;
// The races show in fewer rounds; a sanitizer makes each round far slower.
constexpr uint32_t kStressScale = kSanitizedBuild ? 10 : 1;

class RingTest : public ::testing::Test {
 protected:
  RingTest() : context_(kAbsentCard, 2, kPlaybackMode, 48000) {}

  void SetUp() override {
    ASSERT_EQ(context_.result(), 0);
    ASSERT_EQ(Ring(handle()).startThreshold, kRing / 3);
  }

  void *handle() const { return context_.handle(); }

  std::vector<uint8_t> Write(int bytes) {
    std::vector<uint8_t> data = writer_.Next(bytes);
    EXPECT_EQ(KelPCMALSAWrite(handle(), data.data(), bytes, 4), 0);
    return data;
  }

  // Starts from a buffer of 0xAA bytes, so that "filled with silence" shows.
  std::vector<uint8_t> Read(int bytes) {
    std::vector<uint8_t> data(static_cast<size_t>(bytes), 0xAA);
    EXPECT_EQ(KelPCMALSARead(handle(), data.data(), bytes, 4), 0);
    return data;
  }

  // Passes the start-up cushion and empties the ring again.
  void PassCushion() {
    for (int i = 0; i < 11; ++i) Write(kChunk);
    for (int i = 0; i < 11; ++i) ASSERT_FALSE(AllZero(Read(kChunk)));
    ASSERT_EQ(Ring(handle()), (RingState{0, 11 * kChunk, 0}));
  }

  OpenContext context_;
  CountingBytes writer_;
};

TEST_F(RingTest, FirstReadWaitsForMoreThanAThirdOfTheRingThenNeverAgain) {
  std::vector<std::vector<uint8_t>> written;
  for (int i = 0; i < 10; ++i) written.push_back(Write(kChunk));
  EXPECT_TRUE(AllZero(Read(kChunk)));
  EXPECT_EQ(Ring(handle()), (RingState{10 * kChunk, 0, kRing / 3}));

  written.push_back(Write(kChunk));
  for (const auto &chunk : written) EXPECT_EQ(Read(kChunk), chunk);
  EXPECT_EQ(Ring(handle()), (RingState{0, 11 * kChunk, 0}));

  EXPECT_TRUE(AllZero(Read(kChunk))) << "an empty ring gives silence";
  const std::vector<uint8_t> single = Write(kChunk);
  EXPECT_EQ(Read(kChunk), single) << "the cushion is not rebuilt after the ring ran empty";
}

TEST_F(RingTest, ReadOfMoreThanHeldGivesSilenceAndConsumesNothing) {
  PassCushion();
  const std::vector<uint8_t> held = Write(2000);
  const RingState before = Ring(handle());
  EXPECT_TRUE(AllZero(Read(3000)));
  EXPECT_EQ(Ring(handle()), before);
  EXPECT_EQ(Read(2000), held);
}

TEST_F(RingTest, FullRingKeepsTheNewestChunks) {
  std::vector<std::vector<uint8_t>> written;
  for (int i = 0; i < 33; ++i) written.push_back(Write(kChunk));
  EXPECT_EQ(Ring(handle()), (RingState{kRing, kChunk, kRing / 3}));
  for (int i = 1; i < 33; ++i) ASSERT_EQ(Read(kChunk), written[static_cast<size_t>(i)]) << "chunk " << i;
  EXPECT_EQ(Ring(handle()).dataSize, 0);
}

TEST_F(RingTest, RequestsWrapAroundTheEndOfTheRing) {
  PassCushion();
  // Move the read position to 1000 bytes before the end.
  const int step = (kRing - 1000 - 11 * kChunk) / 2;
  for (int i = 0; i < 2; ++i) {
    Write(step);
    Read(step);
  }
  ASSERT_EQ(Ring(handle()), (RingState{0, kRing - 1000, 0}));

  const std::vector<uint8_t> chunk = Write(kChunk);
  const uint8_t *ring = context_.ctx()->ringBuffer;
  EXPECT_EQ(memcmp(ring + kRing - 1000, chunk.data(), 1000), 0) << "the first 1000 bytes go to the end";
  EXPECT_EQ(memcmp(ring, chunk.data() + 1000, 920), 0) << "the rest goes to the start";
  EXPECT_EQ(Read(kChunk), chunk);
  EXPECT_EQ(Ring(handle()), (RingState{0, 920, 0}));
}

TEST_F(RingTest, RequestsLongerThanHalfTheRingMoveNothing) {
  PassCushion();
  const RingState empty = Ring(handle());
  Write(kRing / 2 + 2);
  EXPECT_EQ(Ring(handle()), empty) << "an oversized write is discarded";

  const std::vector<uint8_t> first = Write(kRing / 2);
  const std::vector<uint8_t> second = Write(kRing / 2);
  const RingState full = Ring(handle());
  ASSERT_EQ(full.dataSize, kRing);
  EXPECT_TRUE(AllZero(Read(kRing / 2 + 2))) << "an oversized read gives silence";
  EXPECT_EQ(Ring(handle()), full);
  EXPECT_EQ(Read(kRing / 2), first);
  EXPECT_EQ(Read(kRing / 2), second);
}

// Chunks stamped with their sequence number in every 32-bit word: a chunk
// read back names the one chunk it was, and shows when it is torn.
std::vector<uint8_t> StampedChunk(uint32_t number) {
  std::vector<uint8_t> chunk(kChunk);
  for (int at = 0; at < kChunk; at += 4) memcpy(&chunk[static_cast<size_t>(at)], &number, 4);
  return chunk;
}

// 0 for silence, the stamp of a whole chunk, or -1 for a torn one.
int64_t StampOf(const std::vector<uint8_t> &chunk) {
  uint32_t first = 0;
  memcpy(&first, chunk.data(), 4);
  for (int at = 4; at < kChunk; at += 4) {
    if (memcmp(&chunk[static_cast<size_t>(at)], &first, 4) != 0) return -1;
  }
  return first;
}

// Both sides at full speed on two threads, the writer only when there is
// room and the reader only when a chunk is held: every chunk must come out
// once, whole and in order, however often the two meet inside the ring.
TEST_F(RingTest, ReaderAndWriterAtFullSpeedLoseNothing) {
  PassCushion();
  constexpr uint32_t kChunks = 200000 / kStressScale;
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (uint32_t n = 1; n <= kChunks && !failed;) {
      if (KelALSARingHeld(context_.ctx()) > kRing - kChunk) {
        std::this_thread::yield();
        continue;
      }
      const std::vector<uint8_t> chunk = StampedChunk(n++);
      KelPCMALSAWrite(handle(), chunk.data(), kChunk, 4);
    }
  });
  uint32_t expected = 1;
  int64_t wrong = 0;
  while (expected <= kChunks && !failed) {
    if (KelALSARingHeld(context_.ctx()) < kChunk) {
      std::this_thread::yield();
      continue;
    }
    std::vector<uint8_t> chunk(kChunk, 0xAA);
    KelPCMALSARead(handle(), chunk.data(), kChunk, 4);
    wrong = StampOf(chunk);
    if (wrong != expected) failed = true;
    ++expected;
  }
  writer.join();
  EXPECT_FALSE(failed) << "chunk " << expected - 1 << " came out as " << wrong;
  EXPECT_EQ(Ring(handle()).dataSize, 0);
}

// The writer far ahead of the reader, so that nearly every write drops the
// oldest chunk while the reader copies chunks out: what the reader gets are
// whole chunks, each newer than the last, and the newest one stored is kept.
// (A write that finds the reader copying out the very chunk it would drop
// leaves it to the reader and is itself the one lost; a reader preempted in
// its copy can cost many writes that way.)
TEST_F(RingTest, OverflowWhileTheReaderCopiesKeepsWholeChunksInOrder) {
  PassCushion();
  constexpr uint32_t kChunks = 300000 / kStressScale;
  std::atomic<bool> done{false};
  uint32_t lastStored = 0;
  std::thread writer([&] {
    for (uint32_t n = 1; n <= kChunks; ++n) {
      const std::vector<uint8_t> chunk = StampedChunk(n);
      if (KelALSARingPut(context_.ctx(), chunk.data(), kChunk)) lastStored = n;
    }
    done = true;
  });
  int64_t last = 0;
  int64_t reads = 0;
  int64_t bad = 0;
  while (!done || Ring(handle()).dataSize > 0) {
    std::vector<uint8_t> chunk(kChunk, 0xAA);
    KelPCMALSARead(handle(), chunk.data(), kChunk, 4);
    const int64_t stamp = StampOf(chunk);
    if (stamp == 0) continue;
    ++reads;
    if (stamp <= last) ++bad;
    last = std::max(last, stamp);
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "torn, repeated or reordered chunks among " << reads;
  EXPECT_EQ(last, lastStored) << "the newest chunk stored is kept";
  EXPECT_GT(reads, 32);
}

TEST_F(RingTest, BadArgumentsTouchNothing) {
  PassCushion();
  Write(kChunk);
  const RingState before = Ring(handle());
  struct Case {
    const char *what;
    bool null_context;
    bool null_buffer;
    int bytes;
  };
  const Case cases[] = {
      {"null context", true, false, kChunk},
      {"null buffer", false, true, kChunk},
      {"zero length", false, false, 0},
      {"negative length", false, false, -kChunk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *ctx = c.null_context ? nullptr : handle();
    std::vector<uint8_t> buffer(kChunk, 0xAA);
    void *data = c.null_buffer ? nullptr : buffer.data();
    EXPECT_EQ(KelPCMALSARead(ctx, data, c.bytes, 4), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kChunk, 0xAA)) << "the caller's buffer is untouched";
    EXPECT_EQ(KelPCMALSAWrite(ctx, data, c.bytes, 4), 0);
    EXPECT_EQ(Ring(handle()), before);
  }
}

TEST_F(RingTest, ConnectedAndFlushChangeNothing) {
  Write(kChunk);
  const RingState before = Ring(handle());
  for (void *ctx : {static_cast<void *>(nullptr), handle()}) {
    EXPECT_EQ(KelPCMALSAConnected(ctx, 7), 0);
    EXPECT_EQ(KelPCMALSAFlush(ctx), 0);
  }
  EXPECT_EQ(Ring(handle()), before);
}

}  // namespace
