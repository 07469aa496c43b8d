// The two Thread3 demos, whose long sleeps are part of their behaviour, run
// once each, whole, on the simulated card.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "kel_demo.h"
#include "stream_support.h"
#include "support/simcard.h"

namespace {

using std::chrono::seconds;
using simcard::SimCard;

class StreamDemoSlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SimCard::Setup("demo-slow"); }
};

size_t Find(const std::string &text, const std::string &needle) { return text.find(needle); }

TEST_F(StreamDemoSlowTest, MultipleThreadPlaysOnDefaultAndMutesAfterTwoSecondsWhileTheFileAdvances) {
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", 1000 * kBytesPerChunk);  // 10 s
  // "default" is the card whatever audio.ini says; here it is a simulated one.
  WriteFileText(dir / "audio.ini", "cardname=sim:NAME=from_ini\n");
  WriteFileText(dir / "default.conf", "pcm.!default \"sim:NAME=dflt\"\n");
  const std::string config = SimCard::ConfigPath() + ":" + (dir / "default.conf");

  const ChildResult child = WaitChild(StartChild(
                                          [&] {
                                            setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
                                            return testKelPCMMMultipleThread();
                                          },
                                          dir / "log"),
                                      seconds(90));
  const std::string log = ReadFileText(dir / "log");
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 0) << log;
  EXPECT_EQ(FileSize(SimCard::PlayedPath("from_ini")), -1);

  // Audio for about 2 s, then the mute: only silence reaches the card.
  size_t trailing_silence = 0;
  const simcard::PatternReport played = PlayedPattern("dflt", &trailing_silence);
  EXPECT_TRUE(PlayedInOrder(played));
  EXPECT_EQ(played.first_index, 0) << played.Describe();
  EXPECT_GT(played.last_index, 17 * kRate / 10) << played.Describe();
  EXPECT_LT(played.last_index, 21 * kRate / 10) << played.Describe();
  // The file went on while muted: the card played about its 10 s, and the
  // stream paused itself at the end of the file, long before the demo's own
  // pause request at 32 s.
  const size_t after_start = played.frames - played.leading_silence + trailing_silence;
  EXPECT_GT(after_start, static_cast<size_t>(9 * kRate));
  EXPECT_LT(after_start, static_cast<size_t>(11 * kRate));
  const size_t mute = Find(log, "\n\n\nstatus mute\n\n\n");
  const size_t file_end = Find(log, "pcm->outputData Full");
  const size_t pause_request = Find(log, "KelPCMSendMsg PAUSE  ");
  ASSERT_NE(mute, std::string::npos) << log;
  ASSERT_NE(file_end, std::string::npos) << log;
  ASSERT_NE(pause_request, std::string::npos) << log;
  EXPECT_LT(mute, file_end);
  EXPECT_LT(file_end, pause_request);
  EXPECT_NE(Find(log, "cardname default\n"), std::string::npos) << log;
}

TEST_F(StreamDemoSlowTest, Thread3LoopConvertsBothDirectionsAndDumpsThem) {
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", kBytesPerChunk);
  const ChildResult child = WaitChild(StartChild(
                                          [] {
                                            umask(022);
                                            return testKelPCMThread3_loop("sim:NAME=loop3");
                                          },
                                          dir / "log"),
                                      seconds(90));
  const std::string log = ReadFileText(dir / "log");
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 0) << log;
  EXPECT_NE(Find(log, "cardname sim:NAME=loop3\n"), std::string::npos) << log;

  // About 35 s from the play request to the pause request: 16000 Hz stereo
  // chunks (640 bytes) captured, 48000 Hz mono chunks (960 bytes) played.
  EXPECT_TRUE(DumpOfChunks(dir / "cap.pcm", 640, 3400, 3600));
  EXPECT_TRUE(DumpOfChunks(dir / "play.pcm", 960, 3400, 3600));
  // The mute at 5 s leaves a stream without callbacks alone: the capture
  // dump still carries the card's capture at its end.
  const std::string captured = ReadFileText(dir / "cap.pcm");
  ASSERT_GT(captured.size(), 64000u);
  EXPECT_NE(captured.find_first_not_of('\0', captured.size() - 64000), std::string::npos);
  const long played = FileSize(SimCard::PlayedPath("loop3"));
  EXPECT_GT(played, 34L * 48000 * 2);
  EXPECT_LT(played, 37L * 48000 * 2);
}

}  // namespace
