// destroyCFG replaces a changed file as a whole: through a temporary file
// renamed over it, or in place where that cannot be done.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "config/config_files.h"
#include "include/kel_config.h"
#include "support/log_capture.h"

namespace {

// Sets one key in the file with one record; the result of writeCFG, or -1.
int Rewrite(const std::string &path, const char *key, const char *value) {
  KelCFG *cfg = createCFG(path.c_str());
  if (cfg == nullptr) return -1;
  const int result = writeCFG(cfg, key, value);
  destroyCFG(&cfg);
  return result;
}

// An identity file of about `bytes` bytes whose first and last keys carry
// `serial`, so that a cut-off or mixed file shows.
std::string IdentityText(const std::string &serial, size_t bytes) {
  std::string text = "ZT_SERIAL_NUMBER=" + serial + "\n";
  for (int i = 0; text.size() < bytes; ++i) text += "key" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
  return text + "last=" + serial + "\n";
}

TEST(Replace, KeepsPermissionBitsAndOwner) {
  const bool root = geteuid() == 0;
  ScratchDir dir;
  const std::string path = dir.File("carplay.ini");
  for (mode_t mode : {0600, 0640, 0604, 0444, 0755}) {
    SCOPED_TRACE(mode);
    WriteFile(path, "model=ABC00000000\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(Rewrite(path, "model", "XYZ12345678"), 18);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(ReadFile(path), "model=XYZ12345678\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"carplay.ini"});
  }
}

TEST(Replace, LinkedFilesStayLinked) {
  ScratchDir dir;
  const std::string real = dir.File("real.ini");
  const struct {
    const char *what;
    std::string name;
    int (*link)(const char *, const char *);
  } cases[] = {{"symbolic link", dir.File("symbolic.ini"), symlink}, {"hard link", dir.File("hard.ini"), link}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(real, "a=1\nb=2\n");
    ASSERT_EQ(c.link(real.c_str(), c.name.c_str()), 0);
    struct stat before;
    ASSERT_EQ(lstat(c.name.c_str(), &before), 0);
    ASSERT_EQ(Rewrite(c.name, "b", "3"), 4);
    struct stat after;
    ASSERT_EQ(lstat(c.name.c_str(), &after), 0);
    EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode));
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(ReadFile(real), "a=1\nb=3\n");
    EXPECT_EQ(ReadFile(c.name), "a=1\nb=3\n");
    unlink(c.name.c_str());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"real.ini"});
  }
}

TEST(Replace, RewritesInPlaceWhereNoTemporaryFileCanBeMade) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  WriteFile(path, "ZT_SERIAL_NUMBER=1\nZT_HARDWARE_VER=x\n");
  chmod(path.c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  LogCapture log;
  EXPECT_EQ(RunUnprivileged([&] { return Rewrite(path, "ZT_SERIAL_NUMBER", "1234567890") == 28 ? 0 : 1; }), 0);
  EXPECT_EQ(log.Count(path + " Updated carplay config file."), 1);
  EXPECT_EQ(ReadFile(path), "ZT_SERIAL_NUMBER=1234567890\nZT_HARDWARE_VER=x\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(Replace, UnwritableFileIsLeftAloneWithoutMessage) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  WriteFile(path, "ZT_SERIAL_NUMBER=1\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  chmod(dir.path().c_str(), 0555);
  LogCapture log;
  const int result = RunUnprivileged([&] {
    KelCFG *cfg = createCFG(path.c_str());
    if (cfg == nullptr || writeCFG(cfg, "ZT_SERIAL_NUMBER", "2") != 19) return 1;
    if (chmod(path.c_str(), 0444) != 0) return 2;
    destroyCFG(&cfg);
    return cfg == nullptr ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.Count("carplay config file"), 0);
  EXPECT_EQ(ReadFile(path), "ZT_SERIAL_NUMBER=1\n");
}

TEST(Replace, FailedWriteKeepsTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.File("carplay.ini");
  WriteFile(path, "model=ABC00000000\n");
  const std::string longValue(16384, 'm');
  LogCapture log;
  const int result = RunInChild([&] {
    // Files may not grow beyond 4 KiB: the new text does not fit.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    return Rewrite(path, "model", longValue.c_str()) > 0 ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.Count(path + " write failed (errno 27)."), 1) << log.Text();
  EXPECT_EQ(ReadFile(path), "model=ABC00000000\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"carplay.ini"});
}

TEST(Replace, ReadersAlwaysSeeACompleteFile) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  WriteFile(path, IdentityText("A", 64 * 1024));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      char value[KEL_CFG_LINE_SIZE] = "";
      const int result = readCFG(path.c_str(), "last", value);
      if (result != 2 || (strcmp(value, "A") != 0 && strcmp(value, "B") != 0)) ++bad;
      ++reads;
    }
  });
  {
    LogCapture quiet;
    for (int i = 0; i < 200; ++i) {
      KelCFG *cfg = createCFG(path.c_str());
      ASSERT_NE(cfg, nullptr);
      writeCFG(cfg, "last", i % 2 ? "A" : "B");
      destroyCFG(&cfg);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return reads > 0; }));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// Kills a process that rewrites the file over and over, at random points,
// and checks the file after each kill.
TEST(Replace, KilledWriterLeavesTheOldOrTheNewText) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  const std::string oldText = IdentityText("AAAAAAAAAA", 256 * 1024);
  const std::string newText = IdentityText("BBBBBBBBBB", 256 * 1024);
  std::mt19937 random(12345);
  int cutMidWrite = 0;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (; kills < 100 && std::chrono::steady_clock::now() < deadline; ++kills) {
    WriteFile(path, oldText);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      for (int i = 0;; ++i) {
        const char *serial = i % 2 ? "AAAAAAAAAA" : "BBBBBBBBBB";
        KelCFG *cfg = createCFG(path.c_str());
        writeCFG(cfg, "ZT_SERIAL_NUMBER", serial);
        writeCFG(cfg, "last", serial);
        destroyCFG(&cfg);
        if (i == 0 && write(ready[1], "r", 1) != 1) _exit(1);
      }
    }
    close(ready[1]);
    char byte;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // The first rewrite took about this long; kill within the next two.
    const auto cycle = std::chrono::steady_clock::now() - forked;
    std::uniform_int_distribution<long> delay(0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(cycle).count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    Reap(pid);
    ASSERT_TRUE(started);

    const std::string text = ReadFile(path);
    const bool whole = text == oldText || text == newText;
    ASSERT_TRUE(whole) << "after kill " << kills << ": " << text.size() << " bytes, begins "
                       << text.substr(0, 40);
    for (const std::string &name : dir.Names()) {
      if (name == "zt_conf.ini") continue;
      ++cutMidWrite;
      unlink(dir.File(name).c_str());
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("cut_mid_write", cutMidWrite);
  EXPECT_GT(cutMidWrite, 0) << "no kill came during a rewrite";
}

}  // namespace
