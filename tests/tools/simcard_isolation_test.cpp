// The simulated card's ALSA configuration is a whole configuration on its
// own: a process that reads it loads nothing of the user's or the system's
// (alsa.conf's hooks, alsa.conf.d, asound.conf, ~/.asoundrc), so third-party
// plugins there, or a broken file, cannot change what a test finds.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/simcard.h"
#include "tests/tools/sim_pcm_handle.h"

namespace {

using simcard::SimCard;

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

TEST(SimCardIsolation, TheUsersBrokenConfigurationIsNeverRead) {
  // Set before libasound first reads a configuration in this process.
  const std::string home = SimCard::Setup("isolation") + "/home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, mkdir((home + "/.config").c_str(), 0755));
  ASSERT_EQ(0, mkdir((home + "/.config/alsa").c_str(), 0755));
  // Files that fail every configuration that loads them.
  const std::string broken = "pcm.broken {\n";
  WriteText(home + "/.asoundrc", broken);
  WriteText(home + "/.config/alsa/asoundrc", broken);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);

  SimPcmHandle card;
  EXPECT_EQ(0, card.OpenConfigured("sim0", SND_PCM_STREAM_PLAYBACK, 2, 48000));
  SimPcmHandle null;
  EXPECT_EQ(0, null.Open("null", SND_PCM_STREAM_PLAYBACK)) << "the card's configuration defines null too";
}

}  // namespace
