/*
 * Checks the logging macros, the line handler and the level threshold from the caller's side. The
 * tests log a line while LogCapture holds standard output or a Collector is installed as handler,
 * then compare what arrived with exact expected text. Handler and level belong to the whole
 * process, so the plain Log tests rely on neither being set, and the LogHook fixture puts both
 * back after each of its tests. The last test swaps handlers under running threads and counts
 * lines to show that none is lost or doubled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/kel_log.h"
#include "support/log_capture.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

// "[Ostrel][time:<seconds>:<five-digit milliseconds>]" and what follows it.
bool SplitTimeStamp(const std::string &line, std::string *rest) {
  // For "[Ostrel][time:12:00345]abc" the rest is "abc". The seconds may have any number of digits
  // but at least one, while a sixth millisecond digit fails at the closing bracket.
  const std::string head = "[Ostrel][time:";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  const size_t seconds_start = at;
  while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
  if (at == seconds_start || at >= line.size() || line[at] != ':') return false;
  ++at;
  for (int digit = 0; digit < 5; ++digit, ++at) {
    if (at >= line.size() || !isdigit(static_cast<unsigned char>(line[at]))) return false;
  }
  if (at >= line.size() || line[at] != ']') return false;
  *rest = line.substr(at + 1);
  return true;
}

TEST(Log, PrintedLevelsCarryTagTimeFunctionLineAndColour) {
  LogCapture log;
  // The log call has to stay on the very next line, because the expected text is built from this
  // number; anything put between the two breaks the test.
  const int line = __LINE__ + 1;
  LOG_ERR("Queue size (%d) is full!", 1025);
  std::string rest;
  const std::string text = log.Text();
  ASSERT_TRUE(SplitTimeStamp(text, &rest)) << text;
  char expected[128];
  // The colour reset comes after the line feed, so it is the last thing in the captured text.
  snprintf(expected, sizeof(expected), "\033[0;31m[TestBody][%04d]Queue size (1025) is full!\n\033[0m", line);
  EXPECT_EQ(rest, expected);
}

TEST(Log, LevelsAndThreshold) {
  // 0x10000000 and 0x0FFFFFFF are neighbours on either side of the default threshold. 0xFFFFFFFF
  // would be negative as a signed number, so its being printed shows that levels compare as
  // unsigned.
  struct Case {
    uint32_t level;
    bool printed;
  } cases[] = {{KEL_LOG_ERROR, true}, {KEL_LOG_WARN, true},  {KEL_LOG_INFO, true},
               {0x10000000u, true},   {0x0FFFFFFFu, false}, {KEL_LOG_DEBUG, false},
               {KEL_LOG_TRACE, false}, {0xFFFFFFFFu, true}};
  for (const Case &c : cases) {
    LogCapture log;
    const int result = LOG(c.level, KEL_LOG_TAG, "[%s][%04d]x\n", "f", 1);
    const std::string text = log.Text();
    SCOPED_TRACE(c.level);
    if (c.printed) {
      EXPECT_GT(result, 0);
      // The return value counts every byte written, prefix included, and is 0 for a line that was
      // filtered out.
      EXPECT_EQ(static_cast<size_t>(result), text.size());
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(text, "");
    }
  }
}

TEST(Log, ColoursPerLevel) {
  LogCapture log;
  LOG_WARN("w");
  LOG_INFO("i");
  LOG_DEBUG("d");
  const std::string text = log.Text();
  EXPECT_NE(text.find("\033[1;33m[TestBody]"), std::string::npos);
  EXPECT_NE(text.find("w\n\033[0m"), std::string::npos);
  EXPECT_NE(text.find("\033[0;34m[TestBody]"), std::string::npos);
  // The text follows the bracket that closes the line number, so a debug line that got through
  // would show up as "]d".
  EXPECT_EQ(text.find("]d"), std::string::npos);
}

TEST(Log, NullTagPrintsTheTextAlone) {
  LogCapture log;
  // Without a tag there is no time stamp and no colour: 4 bytes of "[fn]", 6 of "[0007]", 5 of
  // "plain" and the line feed make 16.
  EXPECT_EQ(LOG(KEL_LOG_ERROR, nullptr, "[%s][%04d]plain\n", "fn", 7), 16);
  EXPECT_EQ(log.Text(), "[fn][0007]plain\n");
}

TEST(Log, LongMessagesStopAt4095Bytes) {
  LogCapture log;
  const std::string big(6000, 'x');
  LOG(KEL_LOG_ERROR, nullptr, "%s", big.c_str());
  // An overlong message is cut rather than dropped: of 6000 characters, 4094 come out.
  EXPECT_EQ(log.Text().size(), 4094u);
}

// What a handler received.
struct Received {
  uint32_t level;
  std::string operation;
  std::string text;
};

// A handler target that keeps what it is given. The mutex guards the lines, while the count is
// atomic so that a test can poll it without the lock while other threads are logging.
struct Collector {
  std::mutex mutex;
  std::vector<Received> lines;
  std::atomic<int> count{0};
  // Starts at a value that is neither success nor -EDEADLK, so a handler that never ran cannot
  // pass for one that was refused.
  int setResultInside = 1;

  // Static, so that it fits a plain function pointer; the object comes back through the user
  // pointer. Operation and text are copied into strings, which needs both to be non-null.
  static void Take(uint32_t level, const char *operation, const char *text, void *user) {
    Collector *self = static_cast<Collector *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back({level, operation, text});
    self->count++;
  }
  std::vector<Received> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

// Every test leaves the library as it found it: no handler, default level.
class LogHook : public ::testing::Test {
 protected:
  // Runs after the test body has returned and its local Collector is gone, so nothing may log
  // between the end of a body and this reset.
  void TearDown() override {
    EXPECT_EQ(0, KelSetLogHandler(nullptr, nullptr));
    KelSetLogLevel(KEL_LOG_DEFAULT_LEVEL);
  }
};

TEST_F(LogHook, HandlerGetsLevelOperationAndPlainTextAndStdoutNothing) {
  Collector got;
  LogCapture log;
  ASSERT_EQ(0, KelSetLogHandler(&Collector::Take, &got));
  LOG_ERR("Queue size (%d) is full!", 1025);
  LOG_WARN_AS("KelPCMSendMsg", "refused %s", "x");
  LOG_INFO("with \033[1;33minner\033[0m colour");
  LOG_ERR_NOLF("no line end");
  // A line without a tag reaches the handler with an empty operation, not a null one, and its
  // trailing line feed is removed like that of the other lines.
  LOG(KEL_LOG_ERROR, nullptr, "bare line\n");
  EXPECT_EQ("", log.Text());
  const std::vector<Received> lines = got.Lines();
  // Must stop the test on a mismatch, since the loop below indexes the expected array by the
  // number of received lines.
  ASSERT_EQ(5u, lines.size());
  const Received expected[] = {{KEL_LOG_ERROR, "TestBody", "Queue size (1025) is full!"},
                               {KEL_LOG_WARN, "KelPCMSendMsg", "refused x"},
                               {KEL_LOG_INFO, "TestBody", "with inner colour"},
                               {KEL_LOG_ERROR, "TestBody", "no line end"},
                               {KEL_LOG_ERROR, "", "bare line"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].level, lines[i].level);
    EXPECT_EQ(expected[i].operation, lines[i].operation);
    EXPECT_EQ(expected[i].text, lines[i].text);
  }
}

TEST_F(LogHook, ClearingTheHandlerRestoresStandardOutputByteForByte) {
  Collector got;
  ASSERT_EQ(0, KelSetLogHandler(&Collector::Take, &got));
  ASSERT_EQ(0, KelSetLogHandler(nullptr, nullptr));
  LogCapture log;
  LOG_ERR("back on stdout %d", 7);
  std::string rest;
  ASSERT_TRUE(SplitTimeStamp(log.Text(), &rest)) << log.Text();
  EXPECT_EQ(0u, got.Lines().size());
  // The first 18 and last 22 bytes are compared and the line number between them is left out, so
  // this test does not depend on where the call stands.
  EXPECT_EQ(rest.substr(0, 18), "\033[0;31m[TestBody][");
  EXPECT_EQ(rest.substr(rest.size() - 22), "]back on stdout 7\n\033[0m");
}

TEST_F(LogHook, LevelKeepsOnlyLinesAboveIt) {
  // A line at the threshold itself is dropped: with KEL_LOG_WARN only errors remain, and with
  // KEL_LOG_ERROR nothing does. Threshold 0 lets even trace lines through.
  struct Case {
    uint32_t threshold;
    std::vector<uint32_t> kept;
  } cases[] = {
      {KEL_LOG_DEFAULT_LEVEL, {KEL_LOG_ERROR, KEL_LOG_WARN, KEL_LOG_INFO}},
      {KEL_LOG_INFO, {KEL_LOG_ERROR, KEL_LOG_WARN}},
      {KEL_LOG_WARN, {KEL_LOG_ERROR}},
      {KEL_LOG_ERROR, {}},
      {0, {KEL_LOG_ERROR, KEL_LOG_WARN, KEL_LOG_INFO, KEL_LOG_DEBUG, KEL_LOG_TRACE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.threshold);
    // Until the set below, the handler still points at the previous round's Collector, so no line
    // may be logged before it.
    Collector got;
    ASSERT_EQ(0, KelSetLogHandler(&Collector::Take, &got));
    KelSetLogLevel(c.threshold);
    LOG_ERR("e");
    LOG_WARN("w");
    LOG_INFO("i");
    LOG_DEBUG("d");
    LOG_TRACE("t");
    std::vector<uint32_t> levels;
    for (const Received &line : got.Lines()) levels.push_back(line.level);
    EXPECT_EQ(c.kept, levels);
  }
}

TEST_F(LogHook, LevelAlsoFiltersStandardOutput) {
  LogCapture log;
  KelSetLogLevel(KEL_LOG_WARN);
  LOG_WARN("dropped");
  LOG_ERR("kept");
  EXPECT_FALSE(log.Contains("dropped"));
  EXPECT_TRUE(log.Contains("]kept\n"));
}

void SetFromInside(uint32_t, const char *, const char *, void *user) {
  static_cast<Collector *>(user)->setResultInside = KelSetLogHandler(nullptr, nullptr);
}

TEST_F(LogHook, SettingFromWithinTheHandlerIsRefused) {
  Collector got;
  ASSERT_EQ(0, KelSetLogHandler(&SetFromInside, &got));
  LOG_ERR("x");
  // The nested call returns an error instead of blocking on the handler call it is made from, and
  // the handler stays installed until TearDown clears it.
  EXPECT_EQ(-EDEADLK, got.setResultInside);
}

// Threads log while the handler changes under them: every line goes to
// exactly one place, none is lost, and once a set returns the old handler
// receives nothing more.
TEST_F(LogHook, HandlerChangesWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  // Both collectors outlive the logging threads, which are joined before the body ends.
  Collector first, second;
  LogCapture log;
  ASSERT_EQ(0, KelSetLogHandler(&Collector::Take, &first));
  std::atomic<int> started{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&] {
      started++;
      for (int i = 0; i < kLinesEach; ++i) LOG_ERR("line %d", i);
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  for (int swap = 0; swap < 50; ++swap) {
    // Even swaps install second and retire first, odd swaps the reverse. The retired count is read
    // only after the set has returned, so from then on it has to stand still.
    ASSERT_EQ(0, KelSetLogHandler(&Collector::Take, swap % 2 == 0 ? &second : &first));
    Collector &old = swap % 2 == 0 ? first : second;
    const int before = old.count.load();
    std::this_thread::yield();
    EXPECT_EQ(before, old.count.load());
  }
  for (std::thread &t : loggers) t.join();
  // Four threads with 2000 lines each make 8000, however the swaps divided them between the two
  // collectors.
  EXPECT_EQ(kThreads * kLinesEach, first.count.load() + second.count.load());
  EXPECT_EQ("", log.Text());
}

}  // namespace
