// Several cards open at once, each direction from its own thread as the
// device backend runs them, and several processes each with its own
// scratch directory.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

constexpr unsigned kRate = 48000;
// 10 ms of audio, 480 frames.
constexpr snd_pcm_uframes_t kChunk = kRate / 100;

// Plays `chunks` 10 ms chunks of the pattern, backend style; "" or what went wrong.
std::string PlayChunks(const std::string &card, size_t chunks) {
  // The handle closes the card on each return below, the error paths included.
  SimPcmHandle pcm;
  if (pcm.OpenConfigured(card, SND_PCM_STREAM_PLAYBACK, 2, kRate) < 0) return card + ": playback open";
  const std::vector<int16_t> audio = simcard::PatternFrames(0, chunks * kChunk, 2);
  for (size_t i = 0; i < chunks; ++i) {
    // Waits only when less than a whole chunk is free. A timeout returns 0 and is no error here,
    // because the blocking write that follows waits for the remaining room itself.
    if (snd_pcm_avail_update(pcm.get()) < static_cast<snd_pcm_sframes_t>(kChunk) && snd_pcm_wait(pcm.get(), 200) < 0) {
      return card + ": playback wait";
    }
    // The samples are interleaved stereo, so chunk i starts at i * 480 * 2. A short write counts
    // as a failure.
    if (snd_pcm_writei(pcm.get(), &audio[i * kChunk * 2], kChunk) != static_cast<snd_pcm_sframes_t>(kChunk)) {
      return card + ": playback write";
    }
  }
  // Draining blocks until the card has played everything, so callers may compare the played
  // samples as soon as this returns.
  return snd_pcm_drain(pcm.get()) == 0 ? "" : card + ": drain";
}

// Records the given number of chunks and checks them against the pattern. The first index has to
// be 0, so a recording that is intact but lacks its beginning fails too.
std::string CaptureChunks(const std::string &card, size_t chunks) {
  SimPcmHandle pcm;
  if (pcm.OpenConfigured(card, SND_PCM_STREAM_CAPTURE, 2, kRate) < 0) return card + ": capture open";
  std::vector<int16_t> captured;
  if (pcm.ReadFrames(chunks * kChunk, kChunk, &captured) < 0) return card + ": capture read";
  const simcard::PatternReport report = simcard::CheckPattern(captured, 2, false);
  if (!report.Clean() || report.first_index != 0) return card + ": " + report.Describe();
  return "";
}

class SimConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("simcard-concurrency"); }
};

TEST_F(SimConcurrencyTest, FourFullDuplexCardsRunAtOnce) {
  constexpr size_t kChunks = 50;
  const std::vector<std::string> cards = {"sim0", "sim1", "sim2", "sim3"};
  // Sized before the threads start and never resized, with one slot for each thread: card i plays
  // into 2i and captures into 2i + 1. That is why no lock is needed, and the slots are read only
  // after the joins.
  std::vector<std::string> errors(cards.size() * 2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cards.size(); ++i) {
    threads.emplace_back([&, i] { errors[2 * i] = PlayChunks(cards[i], kChunks); });
    threads.emplace_back([&, i] { errors[2 * i + 1] = CaptureChunks(cards[i], kChunks); });
  }
  for (std::thread &t : threads) t.join();
  for (const std::string &error : errors) EXPECT_EQ("", error);
  for (const std::string &card : cards) {
    EXPECT_EQ(simcard::PatternFrames(0, kChunks * kChunk, 2), SimCard::ReadPlayedSamples(card)) << card;
  }
}

TEST_F(SimConcurrencyTest, CardsOpenAndCloseRepeatedlyFromManyThreads) {
  constexpr int kRounds = 10;
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      const std::string card = "sim:NAME=churn" + std::to_string(i);
      for (int round = 0; round < kRounds && errors[i].empty(); ++round) {
        // Even threads play and odd ones capture, each on a card name of its own; a thread stops
        // at its first error so that the message is kept.
        errors[i] = i % 2 ? CaptureChunks(card, 2) : PlayChunks(card, 2);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (const std::string &error : errors) EXPECT_EQ("", error);
  // Playback adds up across reopening: 10 rounds of 2 chunks, 480 frames and 2 channels make 19200
  // samples.
  EXPECT_EQ(kRounds * 2 * kChunk * 2, SimCard::ReadPlayedSamples("churn0").size());
}

// Children fork before any thread exists here; each makes its own scratch
// directory and plays to the same card name.
TEST_F(SimConcurrencyTest, ProcessesWithTheirOwnDirectoriesDoNotMix) {
  constexpr int kChildren = 3;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SimCard::Setup("simcard-child");
      // The children play 20, 25 and 30 chunks, so output that ended up in another child's
      // directory would differ in length.
      const size_t chunks = 20 + 5 * static_cast<size_t>(i);
      const bool ok = PlayChunks("sim0", chunks).empty() &&
                      SimCard::ReadPlayedSamples("sim0") == simcard::PatternFrames(0, chunks * kChunk, 2);
      std::error_code ignored;
      std::filesystem::remove_all(SimCard::Dir(), ignored);  // _exit skips the removal at exit
      // A child has to end here; returning would let it carry on with the parent's test run.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  const double start = NowSeconds();
  for (pid_t pid : children) {
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      // The 20 s limit is shared by all children, counted from one start time. A child past it is
      // killed and then reaped with a blocking wait, and its status no longer counts as a normal
      // exit, so the check below fails.
      if (NowSeconds() - start > 20) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
}

}  // namespace
