#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "support/log_capture.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

// "[Ostrel][time:<seconds>:<five-digit milliseconds>]" and what follows it.
bool SplitTimeStamp(const std::string &line, std::string *rest) {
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
  const int line = __LINE__ + 1;
  LOG_ERR("Queue size (%d) is full!", 1025);
  std::string rest;
  const std::string text = log.Text();
  ASSERT_TRUE(SplitTimeStamp(text, &rest)) << text;
  char expected[128];
  snprintf(expected, sizeof(expected), "\033[0;31m[TestBody][%04d]Queue size (1025) is full!\n\033[0m", line);
  EXPECT_EQ(rest, expected);
}

TEST(Log, LevelsAndThreshold) {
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
  EXPECT_EQ(text.find("]d"), std::string::npos);
}

TEST(Log, NullTagPrintsTheTextAlone) {
  LogCapture log;
  EXPECT_EQ(LOG(KEL_LOG_ERROR, nullptr, "[%s][%04d]plain\n", "fn", 7), 16);
  EXPECT_EQ(log.Text(), "[fn][0007]plain\n");
}

TEST(Log, LongMessagesStopAt4095Bytes) {
  LogCapture log;
  const std::string big(6000, 'x');
  LOG(KEL_LOG_ERROR, nullptr, "%s", big.c_str());
  EXPECT_EQ(log.Text().size(), 4094u);
}

}  // namespace
