// The identity configuration demos on real files: "init.conf" in a scratch
// working directory, and the two absolute identity paths inside a chroot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "demo/kel_demo_identity.h"
#include "demo_support.h"
#include "kel_demo.h"
#include "support/log_capture.h"

namespace {

// Each test lets a demo merge its fixed key=value lines into a file, then compares the file's
// whole text and the "Updated" or "Not Updated" message in the log. The ConfigDemo2 tests call the
// demo in this process, with a ScratchDir as working directory because the file name is relative.
// The ConfigDemo3 tests go through RunDemo3InChroot, which forks a child, and build their expected
// text from KelDemoDefaultIdentity. Line order counts in every comparison, so 12 standing before
// 11 here is part of what is checked.
constexpr char kDemo2Lines[] = "8=8\n9=8888888888888888888\n10=8.8\n12=8.8\n11=8.8\n13=8.8\n";

TEST(ConfigDemo2, CreatesTheSixLinesInOrderThenLeavesTheFileAlone) {
  ScratchDir dir;
  {
    LogCapture log;
    EXPECT_EQ(KelConfigDemo2(), 0);
    EXPECT_EQ(log.Count("init.conf Updated carplay config file."), 1) << log.Text();
  }
  EXPECT_EQ(ReadFileText("init.conf"), kDemo2Lines);

  // Equal text alone would not show that the second run wrote nothing. Replacing the file by a
  // rename would change its inode, and rewriting it in place would change its modification time,
  // so both are recorded.
  struct stat before;
  ASSERT_EQ(stat("init.conf", &before), 0);
  {
    LogCapture log;
    EXPECT_EQ(KelConfigDemo2(), 0);
    EXPECT_EQ(log.Count("init.conf Not Updated carplay config file."), 1) << log.Text();
    // "init.conf Updated" is not a substring of "init.conf Not Updated", so the message expected
    // above cannot trip this check.
    EXPECT_FALSE(log.Contains("init.conf Updated")) << log.Text();
  }
  struct stat after;
  ASSERT_EQ(stat("init.conf", &after), 0);
  EXPECT_EQ(ReadFileText("init.conf"), kDemo2Lines);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(ConfigDemo2, ExistingFilesKeepTheirLinesAndPositions) {
  // A key already present gets its value where it stands, and missing keys are appended in the
  // demo's own order. In the first case 10 goes from 1.0 to 8.8 on the second line, then 8, 9, 12,
  // 11 and 13 follow the untouched b line.
  struct Case {
    const char *name;
    const char *before;
    const char *after;
    const char *message;
  } cases[] = {
      {"replaced value stays in place", "a=1\n10=1.0\nb=2 # keep\n",
       "a=1\n10=8.8\nb=2 # keep\n8=8\n9=8888888888888888888\n12=8.8\n11=8.8\n13=8.8\n", "Updated"},
      {"all keys present in another order",
       "13=8.8\n# comment\n11=8.8\n12=8.8\n10=8.8\n9=8888888888888888888\n8=8\n",
       "13=8.8\n# comment\n11=8.8\n12=8.8\n10=8.8\n9=8888888888888888888\n8=8\n", "Not Updated"},
      {"only the differing value changes", "x=y\n8=8\n9=9\n10=8.8\n12=8.8\n11=8.8\n13=8.8\n",
       "x=y\n8=8\n9=8888888888888888888\n10=8.8\n12=8.8\n11=8.8\n13=8.8\n", "Updated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFileText(dir / "init.conf", c.before);
    LogCapture log;
    EXPECT_EQ(KelConfigDemo2(), 0);
    EXPECT_EQ(ReadFileText("init.conf"), c.after);
    EXPECT_TRUE(log.Contains(std::string("init.conf ") + c.message + " carplay config file.")) << log.Text();
  }
}

TEST(ConfigDemo3, DefaultIdentityHasTheProductForms) {
  const KelDemoIdentity &id = KelDemoDefaultIdentity();
  const std::string firmware = id.firmwareVersion;
  // Both versions must share this four-character code: "AB12" would require "AB12.f.01" and
  // "AB12.h.01". A shorter firmware string fails the length check in AllOf.
  const std::string code = firmware.substr(0, 4);
  EXPECT_TRUE(AllOf(code, 4, [](int c) { return isupper(c) || isdigit(c); })) << firmware;
  EXPECT_EQ(firmware, code + ".f.01");
  EXPECT_EQ(std::string(id.hardwareVersion), code + ".h.01");
  const std::string model = id.model;
  EXPECT_TRUE(AllOf(model.substr(0, 3), 3, isupper)) << model;
  EXPECT_TRUE(AllOf(model.substr(3), 8, isdigit)) << model;
  EXPECT_STREQ(id.serialNumber, "1234567890");
}

// Runs KelConfigDemo3 in a child chrooted into `root`, so that its absolute
// paths land under the scratch directory.
int RunDemo3InChroot(const std::string &root) {
  // A chroot holds for the whole process and could not simply be undone, so it happens in a forked
  // child and the test keeps its own root.
  const ChildResult child = RunInChild(
      [&] {
        // chroot leaves the working directory outside the new root, hence the chdir. Without the
        // privilege to chroot, the child ends with 90, which callers see as a failed comparison
        // with 0.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
          perror("chroot");
          return 90;
        }
        return KelConfigDemo3();
      },
      std::chrono::seconds(20));
  // A child killed for lateness keeps status -1, so the caller's check fails too. ASSERT_FALSE
  // would not compile in a function that returns a value.
  EXPECT_FALSE(child.timed_out);
  return child.status;
}

TEST(ConfigDemo3, WritesBothIdentityFilesUnderTheRoot) {
  const KelDemoIdentity &id = KelDemoDefaultIdentity();
  const std::string fw = id.firmwareVersion;
  const std::string hw = id.hardwareVersion;
  const std::string system_fresh =
      "ZT_SERIAL_NUMBER=1234567890\nZT_FIRMWARE_VER=" + fw + "\nZT_HARDWARE_VER=" + hw + "\n";
  const std::string carplay_fresh =
      std::string("model=") + id.model + "\nfirmwareRevision=" + fw + "\nhardwareRevision=" + hw + "\n";
  struct Case {
    const char *name;
    bool system_dir;                 // /var/database exists
    std::string system_before;       // empty: no file
    std::string system_after;        // empty: must not exist
    std::string carplay_before;
    std::string carplay_after;
  } cases[] = {
      {"fresh files", true, "", system_fresh, "", carplay_fresh},
      {"a different serial is replaced in place", true, "OTHER=1\nZT_SERIAL_NUMBER=999\nLAST=2\n",
       "OTHER=1\nZT_SERIAL_NUMBER=1234567890\nLAST=2\nZT_FIRMWARE_VER=" + fw + "\nZT_HARDWARE_VER=" + hw + "\n",
       "hardwareRevision=old\nvendor=x\n",
       "hardwareRevision=" + hw + "\nvendor=x\nmodel=" + id.model + "\nfirmwareRevision=" + fw + "\n"},
      {"no /var/database: /etc/carplay.ini is still written", false, "", "", "", carplay_fresh},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    std::filesystem::create_directories(root / "etc");
    if (c.system_dir) std::filesystem::create_directories(root / "var/database");
    // WriteFileText creates parent directories, so a case with system_dir false must leave
    // system_before empty, or /var/database would exist after all.
    if (!c.system_before.empty()) WriteFileText(root / "var/database/zt_conf.ini", c.system_before);
    if (!c.carplay_before.empty()) WriteFileText(root / "etc/carplay.ini", c.carplay_before);

    // The capture must start before the fork, because the child's messages reach it through the
    // inherited standard output.
    LogCapture log;
    EXPECT_EQ(RunDemo3InChroot(root.path()), 0);
    if (c.system_after.empty()) {
      EXPECT_FALSE(FileExists(root / "var/database/zt_conf.ini"));
    } else {
      EXPECT_EQ(ReadFileText(root / "var/database/zt_conf.ini"), c.system_after);
      EXPECT_TRUE(log.Contains("/var/database/zt_conf.ini Updated carplay config file.")) << log.Text();
    }
    EXPECT_EQ(ReadFileText(root / "etc/carplay.ini"), c.carplay_after);
    EXPECT_TRUE(log.Contains("/etc/carplay.ini Updated carplay config file.")) << log.Text();
  }
}

TEST(ConfigDemo3, SecondRunChangesNothing) {
  ScratchDir root;
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "var/database");
  // This first run is left uncaptured, so the messages checked below can only come from the second
  // one.
  ASSERT_EQ(RunDemo3InChroot(root.path()), 0);
  const std::string system_text = ReadFileText(root / "var/database/zt_conf.ini");
  const std::string carplay_text = ReadFileText(root / "etc/carplay.ini");

  LogCapture log;
  ASSERT_EQ(RunDemo3InChroot(root.path()), 0);
  EXPECT_TRUE(log.Contains("/var/database/zt_conf.ini Not Updated carplay config file.")) << log.Text();
  EXPECT_TRUE(log.Contains("/etc/carplay.ini Not Updated carplay config file.")) << log.Text();
  EXPECT_EQ(ReadFileText(root / "var/database/zt_conf.ini"), system_text);
  EXPECT_EQ(ReadFileText(root / "etc/carplay.ini"), carplay_text);
}

}  // namespace
