// aplay and arecord, outside programs with their own use of libasound, play
// to and record from the card in real time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

class SimCardTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OSTREL_SIM_HOST_TOOLS) GTEST_SKIP() << "this build's module cannot load into the system's aplay";
    dir_ = SimCard::Setup("simcard-tools");
  }

  // Runs a shell command with a hard limit, so a hung tool fails the test.
  static int Run(const std::string &command) {
    const int status = system(("timeout 20 " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(SimCardTools, AplayPlaysTwoSecondsInTwoSeconds) {
  const std::vector<int16_t> input = simcard::PatternFrames(0, 96000, 2);
  const std::string input_path = dir_ + "/input.raw";
  SimCard::WriteFile(input_path, input);
  const double start = NowSeconds();
  ASSERT_EQ(0, Run("aplay -q -D sim0 -t raw -f S16_LE -c 2 -r 48000 --period-size=480 " + input_path));
  EXPECT_NEAR(2.0, NowSeconds() - start, 2.0 * TimingTolerance());

  // aplay pads its last period with silence; everything before is the input.
  const std::vector<int16_t> played = SimCard::ReadPlayedSamples("sim0");
  ASSERT_GE(played.size(), input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), played.begin()));
  EXPECT_LE(played.size() - input.size(), 480u * 2);
  EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(input.size()), played.end(),
                          [](int16_t s) { return s == 0; }));
}

TEST_F(SimCardTools, ArecordRecordsTheExactPattern) {
  for (unsigned channels : {1u, 2u}) {
    const std::string path = dir_ + "/rec" + std::to_string(channels) + ".raw";
    const std::string format = " -t raw -f S16_LE -r 48000 -d 1 -c " + std::to_string(channels) + " ";
    ASSERT_EQ(0, Run("arecord -q -D sim1" + format + path));
    const std::vector<uint8_t> bytes = SimCard::ReadFile(path);
    std::vector<int16_t> recorded(bytes.size() / 2);
    memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
    EXPECT_EQ(simcard::PatternFrames(0, 48000, channels), recorded) << channels << " ch";
  }
}

}  // namespace
