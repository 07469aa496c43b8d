// The command-line program, run as a subprocess: its help, its usage
// errors, the checks it makes before a demo starts, and demos run through it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo/kel_demo_identity.h"
#include "stream_support.h"
#include "support/sanitized.h"
#include "support/simcard.h"

namespace {

using std::chrono::seconds;

// OSTREL_BUILD_DIR must be set before the tests run, because a std::string cannot be built from
// the null that getenv returns for an unset variable.
std::string Ostrel() { return std::string(getenv("OSTREL_BUILD_DIR")) + "/tools/cli/ostrel"; }

// Puts the program's path in front of the arguments as argv[0]. The prepare hook is for settings
// that must hold for the child alone, such as the resource limit and the mounts used further down,
// and it returns false when they could not be made.
ProgramResult RunOstrel(const std::vector<std::string> &args, const std::string &cwd,
                        seconds limit = seconds(10),
                        const std::function<bool()> &prepare = [] { return true; }) {
  std::vector<std::string> argv = {Ostrel()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, cwd, limit, prepare);
}

TEST(Cli, HelpListsEveryCommand) {
  ScratchDir dir;
  for (const char *flag : {"--help", "-h"}) {
    const ProgramResult r = RunOstrel({flag}, dir.path());
    EXPECT_EQ(r.child.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *command : {"play [CARD]", "loop [CARD]", "send2-loop [CARD]", "send2-play [CARD]",
                                "multiple-play", "threads", "config-init", "config-identity"}) {
      // The spaces on both sides tie the match to a whole entry. Without the leading ones, play
      // [CARD] would also be found inside send2-play [CARD].
      EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command << "\n" << r.out;
    }
  }
}

TEST(Cli, UsageErrorsExitWithTwo) {
  struct Case {
    // An option is recognised after the command as well: play -C is reported as lacking its
    // directory and not taken as a card named -C.
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command bogus"},
      {{"--frobnicate", "play"}, "unknown option --frobnicate"},
      {{"play", "sim0", "sim1"}, "play takes at most one CARD"},
      {{"threads", "sim0"}, "threads takes no CARD"},
      {{"multiple-play", "sim0"}, "multiple-play takes no CARD"},
      {{"config-init", "x"}, "config-init takes no CARD"},
      {{"play", "-C"}, "-C needs a directory"},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    const ProgramResult r = RunOstrel(c.args, dir.path());
    SCOPED_TRACE(c.message);
    // Status 2 is kept for a wrong command line; a demo that lacks a file or a usable card exits
    // with 1.
    EXPECT_EQ(r.child.status, 2);
    EXPECT_NE(r.err.find(std::string("ostrel: ") + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: ostrel"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, WhatADemoNeedsIsCheckedBeforeItStarts) {
  struct Case {
    const char *name;
    bool audio_file;
    // The key must match exactly. Neither card=sim0 nor the commented line # cardname=sim0 names a
    // card.
    const char *audio_ini;  // null: no file
    // The name of 32 characters is one above the limit of 31, so it is the shortest length that is
    // refused.
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"no carplay.pcm for play", false, "cardname=sim0\n", {"play"}, "cannot open carplay.pcm: No such file"},
      {"no carplay.pcm for a loop", false, "cardname=sim0\n", {"loop", "sim0"}, "cannot open carplay.pcm"},
      {"no carplay.pcm for multiple-play", false, nullptr, {"multiple-play"}, "cannot open carplay.pcm"},
      {"no audio.ini and no card", true, nullptr, {"send2-play"}, "no card name"},
      {"audio.ini without the key", true, "card=sim0\n# cardname=sim0\n", {"play"}, "no card name"},
      {"a card name too long", true, nullptr, {"send2-loop", std::string(32, 'c')}, "longer than 31 characters"},
      {"a missing directory", true, nullptr, {"-C", "/nonexistent/dir", "play", "sim0"}, "cannot change to"},
      {"a command as the card name", true, "cardname=file:'|id >out.txt'\n", {"send2-play"},
       "the card name in audio.ini holds characters other than letters, digits and _-:,=. and is refused"},
      {"a configuration as the card name", true, "cardname={type hw card 0}\n", {"play"}, "is refused"},
      {"a file as the card name", true, "cardname=tee:sim0,'/tmp/x'\n", {"loop"}, "is refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.audio_file) WritePatternFile(dir / "carplay.pcm", 100 * kBytesPerChunk);
    if (c.audio_ini != nullptr) WriteFileText(dir / "audio.ini", c.audio_ini);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = RunOstrel(c.args, dir.path());
    // A refusal has to come quickly, so a check that ran only after a demo had been going for a
    // while would show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    EXPECT_EQ(r.child.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // the demo did not start: the library logged nothing
    // Handed to ALSA, the first of the refused names would start a shell command that creates this
    // file. Its absence shows that the name was turned down before any device was opened.
    EXPECT_FALSE(FileExists(dir / "out.txt"));
  }
}

// The demos map carplay.pcm whole; one that the address space cannot hold
// is refused before the demo starts.
TEST(Cli, AnAudioFileTooLargeToMapIsRefused) {
  if (kSanitizedBuild || getenv("OSTREL_SLOW_TARGET") != nullptr) {
    GTEST_SKIP() << "a sanitizer or an emulator reserves the address space for itself";
  }
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", kBytesPerChunk);
  // Growing the file with truncate gives it a length of 3 GiB, 3221225472 bytes, without writing
  // that much data.
  ASSERT_EQ(truncate((dir / "carplay.pcm").c_str(), 3LL << 30), 0);
  const ProgramResult r = RunOstrel({"send2-play", "sim0"}, dir.path(), seconds(10), [] {
    // The child may use 1 GiB of address space, so mapping the 3 GiB file fails with ENOMEM, which
    // is the error text expected below. The limit is set in the child so that the test process
    // keeps its own.
    const struct rlimit limit = {1L << 30, 1L << 30};
    return setrlimit(RLIMIT_AS, &limit) == 0;
  });
  EXPECT_EQ(r.child.status, 1) << r.err;
  EXPECT_NE(r.err.find("ostrel: carplay.pcm of 3221225472 bytes cannot be mapped: Cannot allocate memory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Cli, ConfigInitWritesInitConfInTheDirectory) {
  ScratchDir dir;
  ScratchDir elsewhere;
  // The working directory and the -C directory differ, so a file written relative to the wrong one
  // is caught by the last check.
  const ProgramResult r = RunOstrel({"-C", dir.path(), "config-init"}, elsewhere.path());
  EXPECT_EQ(r.child.status, 0) << r.err;
  // The whole text is compared, including the order of the lines, in which 12 comes before 11.
  EXPECT_EQ(ReadFileText(dir / "init.conf"), "8=8\n9=8888888888888888888\n10=8.8\n12=8.8\n11=8.8\n13=8.8\n");
  EXPECT_NE(r.out.find("init.conf Updated carplay config file."), std::string::npos) << r.out;
  EXPECT_FALSE(FileExists(elsewhere / "init.conf"));
}

// Gives the child its own mount namespace with the scratch directory's etc
// and var in place of the machine's, so nothing real is written.
bool PrivateIdentityDirs(const std::string &root) {
  // A new mount namespace needs privileges that many test environments lack; the false result then
  // leads to a skipped test.
  if (unshare(CLONE_NEWNS) != 0) return false;
  // The new namespace starts with the propagation settings of the old one. Unless the mounts are
  // made private first, the bind mounts below could spread back to the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Both source directories must exist already, which is why the test creates them before it
  // starts the program.
  return mount((root + "/etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 &&
         mount((root + "/var").c_str(), "/var", nullptr, MS_BIND, nullptr) == 0;
}

TEST(Cli, ConfigIdentityRefusesToStartWhenAFileCannotBeWritten) {
  const KelDemoIdentity &id = KelDemoDefaultIdentity();
  struct Case {
    const char *name;
    // Says whether var/database is created; without it the second of the two files has nowhere to
    // go.
    bool system_dir;
    int status;
    const char *message;
  } cases[] = {
      {"both directories", true, 0, ""},
      {"no /var/database", false, 1, "cannot write /var/database/zt_conf.ini: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "var");
    if (c.system_dir) std::filesystem::create_directories(root / "var/database");
    const std::string path = root.path();
    const ProgramResult r =
        RunOstrel({"config-identity"}, root.path(), seconds(10), [path] { return PrivateIdentityDirs(path); });
    // Status 90 stands for a failed prepare step, so it must stay apart from the statuses 0, 1 and
    // 2 that the program itself gives in these tests.
    if (r.child.status == 90) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.child.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadFileText(root / "etc/carplay.ini"), std::string("model=") + id.model + "\nfirmwareRevision=" +
                                                            id.firmwareVersion + "\nhardwareRevision=" +
                                                            id.hardwareVersion + "\n");
      EXPECT_NE(ReadFileText(root / "var/database/zt_conf.ini").find("ZT_SERIAL_NUMBER=1234567890\n"),
                std::string::npos);
    } else {
      // The directory etc was there and could be written, yet carplay.ini must be absent: both
      // files are checked before either is written, so a failure leaves no half-made identity.
      EXPECT_FALSE(FileExists(root / "etc/carplay.ini"));
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Cli, ThreadsWaitsForTheWorkersTeardownReport) {
  ScratchDir dir;
  const ProgramResult r = RunOstrel({"threads"}, dir.path(), seconds(20));
  EXPECT_EQ(r.child.status, 0) << r.err;
  // This line appears only if the program stays alive until the workers have wound down. Leaving
  // main early could still give status 0, but the report would be missing.
  EXPECT_NE(r.out.find("2 Routines can't call KelDeregisterStateCallBack"), std::string::npos) << r.out;
}

TEST(Cli, Send2PlayPlaysTheFileOnTheNamedCard) {
  simcard::SimCard::Setup("cli");
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", 1500 * kBytesPerChunk);
  // The file names another card than the command line does. Since not_this has played nothing at
  // the end, the argument is shown to win over audio.ini.
  WriteFileText(dir / "audio.ini", "cardname=sim:NAME=not_this\n");
  const ProgramResult r = RunOstrel({"send2-play", "sim:NAME=cli"}, dir.path(), seconds(30));
  EXPECT_EQ(r.child.status, 0) << r.err;
  EXPECT_NE(r.out.find("cardname sim:NAME=cli\n"), std::string::npos);
  const simcard::PatternReport played = PlayedPattern("cli");
  EXPECT_TRUE(PlayedInOrder(played));
  // The start must be exact, with no frame of the file lost, while the end is only bounded from
  // below.
  EXPECT_EQ(played.first_index, 0) << played.Describe();
  EXPECT_GT(played.last_index, 9 * kRate) << played.Describe();
  EXPECT_EQ(FileSize(simcard::SimCard::PlayedPath("not_this")), -1);
  // What became of the stream: paused and released by the demo.
  EXPECT_NE(r.out.find("status sim:NAME=cli: stream released, pause completed, worker sim:NAME=cli_ply; playback: "
                       "device closed, error 0, "),
            std::string::npos)
      << r.out;
  // A demo that only plays has no capture part in its status line.
  EXPECT_EQ(r.out.find("; capture:"), std::string::npos);
  // The inner search finds the status line, so a count of xruns logged earlier is not picked up.
  // If that line is missing, the outer search starts at npos and fails as well, which the next
  // check catches.
  const size_t frames = r.out.find(" xruns, ", r.out.find("status sim:NAME=cli: "));
  ASSERT_NE(frames, std::string::npos) << r.out;
  // The separator found above is 8 characters long, so the number starts 8 past it, and stoll
  // stops at the first character that is not a digit.
  EXPECT_GT(std::stoll(r.out.substr(frames + 8)), 9 * kRate) << "frames the card played";
}

// A card that refuses the stream's rate: the demo runs as before, its
// status line tells the failure, and the card having played nothing, the
// program exits with 1.
TEST(Cli, StatusLineTellsACardThatRefusedTheStream) {
  simcard::SimCard::Setup("cli");
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", 1500 * kBytesPerChunk);
  const ProgramResult r = RunOstrel({"send2-play", "sim:NAME=c,REFUSE_RATE=48000"}, dir.path(), seconds(30));
  EXPECT_EQ(r.child.status, 1) << r.err;
  EXPECT_NE(r.err.find("ostrel: the card sim:NAME=c,REFUSE_RATE=48000 played or recorded nothing"),
            std::string::npos)
      << r.err;
  // The worker is named after the card with _ply added, cut to 31 characters. This card name has
  // 28, which leaves room for _pl only. Error -22 is -EINVAL on Linux.
  EXPECT_NE(r.out.find("status sim:NAME=c,REFUSE_RATE=48000: stream released, pause completed, worker "
                       "sim:NAME=c,REFUSE_RATE=48000_pl; playback: device failed, error -22, 0 xruns, 0 card "
                       "frames"),
            std::string::npos)
      << r.out;
}

// A loop demo's status line tells both directions of its stream.
TEST(Cli, StatusLineOfALoopDemoTellsBothDirections) {
  simcard::SimCard::Setup("cli");
  ScratchDir dir;
  WritePatternFile(dir / "carplay.pcm", 1500 * kBytesPerChunk);
  const ProgramResult r = RunOstrel({"send2-loop", "sim:NAME=cli"}, dir.path(), seconds(30));
  EXPECT_EQ(r.child.status, 0) << r.err;
  const size_t at = r.out.find("status sim:NAME=cli: stream released, pause completed, worker ");
  // This must stop the test, because substr throws when its start is npos.
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cutting the line out makes the checks below apply to this one status line, so text elsewhere
  // in the log cannot satisfy them.
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find("; playback: device closed"), std::string::npos) << line;
  EXPECT_NE(line.find("; capture: device closed"), std::string::npos) << line;
  EXPECT_NE(line.find(", ring 0/20480, "), std::string::npos) << line;
}

// Every line of `text` that holds `needle`.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle) {
  std::vector<std::string> lines;
  // Each result starts at the needle, not at the start of its line, so whatever the log puts in
  // front is dropped and equal messages compare equal. A line that holds the needle twice gives
  // two results. A last line without a newline is taken up to the end of the text.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return lines;
}

// A card name that names no device: ALSA's own messages about it reach the
// log, each once for the whole series of open tries, and nothing reaches
// standard error.
TEST(Cli, AlsaErrorsOfACardThatNamesNoDeviceAreLoggedOncePerSeries) {
  simcard::SimCard::Setup("cli");
  // Names given on the command line reach ALSA even with braces or quotes in them, whereas
  // audio.ini may not hold such characters.
  const char *names[] = {"{sim0}", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "sim0'", "plug:"};
  // The directories are held through pointers and outlive the loop, because the programs still use
  // them while later ones are being added.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  // The vector has its full size before any thread starts, so each thread fills its own element
  // and none of them moves.
  std::vector<ProgramResult> results(std::size(names));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(names); ++i) {
    dirs.push_back(std::make_unique<ScratchDir>());
    WritePatternFile(*dirs.back() / "carplay.pcm", 100 * kBytesPerChunk);
    const std::string dir = dirs.back()->path();
    // The index and the directory are copied because they change or end with each turn of the
    // loop; results and names are shared and stay in place until the threads are joined. The four
    // runs go side by side so that their open tries do not add up.
    runs.emplace_back([&results, &names, i, dir] { results[i] = RunOstrel({"send2-play", names[i]}, dir, seconds(40)); });
  }
  for (std::thread &run : runs) run.join();
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const ProgramResult &r = results[i];
    EXPECT_EQ(r.child.status, 1) << r.err;  // the card played nothing
    EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r.err;
    // At least two failed tries are needed for the check below to mean anything, since a single
    // try could not repeat a message.
    EXPECT_GE(LinesWith(r.out, "Playback open error: ").size(), 2u) << r.out;
    const std::vector<std::string> alsa = LinesWith(r.out, "ALSA lib ");
    EXPECT_FALSE(alsa.empty()) << r.out;
    // The whole message is searched for again in the log and must be found just once, at its own
    // place; a repeat from a later try would give two.
    for (const std::string &line : alsa) EXPECT_EQ(LinesWith(r.out, line).size(), 1u) << line;
  }
}

}  // namespace
