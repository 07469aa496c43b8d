// The context's byte ring, driven from the test while the device thread keeps
// retrying a card that does not exist (so it never touches the ring).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "alsa_test_support.h"

using namespace alsa_test;

namespace {

constexpr int kChunk = 1920;  // 10 ms at 48000 Hz stereo
constexpr int kRing = 32 * kChunk;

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

TEST_F(RingTest, LockHeldByTheOtherSideCostsOneChunkWithoutWaiting) {
  PassCushion();
  const std::vector<uint8_t> held = Write(kChunk);
  const RingState before = Ring(handle());

  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    pthread_mutex_lock(&context_.ctx()->mutex);
    locked.set_value();
    release.get_future().wait();
    pthread_mutex_unlock(&context_.ctx()->mutex);
  });
  locked.get_future().wait();
  const std::vector<uint8_t> during = Read(kChunk);
  Write(kChunk);
  release.set_value();
  holder.join();

  EXPECT_TRUE(AllZero(during)) << "a contended read gives silence";
  EXPECT_EQ(Ring(handle()), before) << "a contended read consumes nothing and a contended write stores nothing";
  EXPECT_EQ(Read(kChunk), held);
  EXPECT_EQ(Ring(handle()).dataSize, 0);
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
