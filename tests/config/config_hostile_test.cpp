// Configuration files under hostile and careless conditions: links planted
// or swapped in by another user, a full file system, files that are no
// regular files or are too large to read.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/config_files.h"
#include "include/kel_config.h"
#include "include/kel_config_close.h"
#include "support/log_capture.h"

namespace {

constexpr int kSkipped = 77;  // a child's status when its set-up was not possible

// Keeps fs.protected_symlinks at 0 while it lives, as on many embedded
// images, so that the kernel does not refuse the links in sticky
// directories itself; the value it found is put back.
class UnprotectedSymlinks {
 public:
  UnprotectedSymlinks() {
    before_ = Read();
    ok_ = before_ == "0" || Write("0");
  }
  ~UnprotectedSymlinks() {
    if (ok_ && before_ != "0") Write(before_);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char *kPath = "/proc/sys/fs/protected_symlinks";
  static std::string Read() {
    std::string value = ReadFile(kPath);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  static bool Write(const std::string &value) {
    const int fd = open(kPath, O_WRONLY);
    const bool written = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) close(fd);
    return written && Read() == value;
  }
  std::string before_;
  bool ok_ = false;
};

// What another user does to the shared directory, run as that user.
template <typename Body>
bool AsOtherUser(Body body) {
  return RunUnprivileged([&] { return body() ? 0 : 1; }) == 0;
}

// Replaces the entry at `path` by a symbolic link to `target`, as one
// rename, as an attacker racing a writer would.
bool SwapInLink(const std::string &path, const std::string &target) {
  const std::string staged = path + ".swap";
  return symlink(target.c_str(), staged.c_str()) == 0 && rename(staged.c_str(), path.c_str()) == 0;
}

bool IsLink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegular(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Another user plants a link at the name of a file that root rewrites, in a
// directory all may write to, before root loads it or between the load and
// the write back. Root's private file, the link's target, must never change
// and no file may appear at a name the link points to.
TEST(HostileLinks, ALinkAtTheNameNeverLetsTheWriterReachItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  UnprotectedSymlinks unprotected;
  if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set to 0 here";
  enum class When { kPlanted, kSwapped };
  const struct {
    const char *what;
    mode_t dirMode;
    When when;
    bool toMissing;   // the link points at a name where nothing is
    bool hardLinked;  // the file has a second name, so it is rewritten in place
    bool refused;     // closeCFG refuses the swapped-in link (rather than replacing it)
  } cases[] = {
      {"planted, 0777", 0777, When::kPlanted, false, false, false},
      {"planted at a missing target, 0777", 0777, When::kPlanted, true, false, false},
      {"planted, sticky", 01777, When::kPlanted, false, false, false},
      {"planted at a missing target, sticky", 01777, When::kPlanted, true, false, false},
      {"swapped before the write back, 0777", 0777, When::kSwapped, false, false, false},
      {"swapped before the write back, sticky", 01777, When::kSwapped, false, false, false},
      {"swapped before an in-place rewrite, 0777", 0777, When::kSwapped, false, true, true},
      {"swapped before an in-place rewrite, sticky", 01777, When::kSwapped, true, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir privateDir;
    ASSERT_EQ(chmod(privateDir.path().c_str(), 0700), 0);
    const std::string secret = privateDir.File("secret");
    WriteFile(secret, "root=secret\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string target = c.toMissing ? privateDir.File("created") : secret;

    ScratchDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), c.dirMode), 0);
    const std::string path = shared.File("audio.ini");
    LogCapture log;
    if (c.when == When::kPlanted) {
      ASSERT_TRUE(AsOtherUser([&] { return symlink(target.c_str(), path.c_str()) == 0; }));
      KelCFG *cfg = createCFG(path.c_str());
      EXPECT_EQ(cfg, nullptr);
      destroyCFG(&cfg);
      EXPECT_TRUE(IsLink(path));
    } else {
      // The other user's own file, which root loads and changes.
      ASSERT_TRUE(AsOtherUser([&] {
        WriteFile(path, "volume=1\n");
        // Two more names, so that one remains besides the file's after the swap.
        return !c.hardLinked || (link(path.c_str(), shared.File("audio.bak").c_str()) == 0 &&
                                 link(path.c_str(), shared.File("audio.old").c_str()) == 0);
      }));
      KelCFG *cfg = createCFG(path.c_str());
      ASSERT_NE(cfg, nullptr);
      ASSERT_EQ(writeCFG(cfg, "volume", "7"), 9);
      ASSERT_TRUE(AsOtherUser([&] { return SwapInLink(path, target); }));
      const int result = closeCFG(&cfg);
      if (!c.refused) {
        EXPECT_EQ(result, 0);
        // The link itself was replaced by the new file, which is the loaded one's.
        EXPECT_TRUE(IsRegular(path));
        EXPECT_EQ(ReadFile(path), "volume=7\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUnprivilegedId);
      } else {
        EXPECT_EQ(result, -ELOOP);
        EXPECT_TRUE(IsLink(path));
        EXPECT_EQ(log.Count(path + " is a symbolic link, not rewritten."), 1) << log.Text();
        EXPECT_EQ(ReadFile(shared.File("audio.bak")), "volume=1\n");
      }
    }
    EXPECT_EQ(ReadFile(secret), "root=secret\n");
    EXPECT_EQ(privateDir.Names(), std::vector<std::string>{"secret"});
  }
}

// The other user swaps a link and its own file back and forth at the name
// while root rewrites the file: whatever root's write back meets, the
// target stays as it was.
TEST(HostileLinks, ALinkSwappedInDuringTheWritesNeverReachesItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  UnprotectedSymlinks unprotected;
  if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set to 0 here";
  ScratchDir privateDir;
  ASSERT_EQ(chmod(privateDir.path().c_str(), 0700), 0);
  const std::string secret = privateDir.File("secret");
  WriteFile(secret, "root=secret\n");
  ScratchDir shared;
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  const std::string path = shared.File("audio.ini");
  ASSERT_TRUE(AsOtherUser([&] {
    WriteFile(path, "volume=1\n");
    return true;
  }));
  fflush(stdout);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const int code = RunUnprivileged([&] {
      const std::string file = path + ".file";
      for (int i = 0; i < 20000; ++i) {
        SwapInLink(path, secret);
        WriteFile(file, "volume=1\n");
        rename(file.c_str(), path.c_str());
      }
      return 0;
    });
    _exit(code);
  }
  {
    LogCapture quiet;
    for (int i = 0; i < 300; ++i) {
      KelCFG *cfg = createCFG(path.c_str());
      writeCFG(cfg, "volume", i % 2 ? "7" : "8");
      closeCFG(&cfg);
    }
  }
  EXPECT_EQ(Reap(swapper, std::chrono::milliseconds(60000)), 0);
  EXPECT_EQ(ReadFile(secret), "root=secret\n");
  EXPECT_EQ(privateDir.Names(), std::vector<std::string>{"secret"});
}

// 128 keys, each line about 20 bytes.
std::string ManyKeys() {
  std::string text;
  for (int i = 0; i < 128; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  return text;
}

// Runs `body` in a child on a tmpfs of 64 KiB of its own, mounted at `dir`
// in a mount namespace of its own; kSkipped when that cannot be set up.
template <typename Body>
int OnSmallTmpfs(const std::string &dir, Body body) {
  return RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return kSkipped;
    }
    return body();
  });
}

// Fills the file system holding `dir` up to its last byte.
void FillUp(const std::string &dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
}

// A rewrite that the full file system cannot take, through the temporary
// and in place (a file with a second name): the file keeps its old text,
// every line of it, the reason is logged, and closeCFG returns it.
TEST(FullDisk, ARewriteThatDoesNotFitLeavesTheOldFileWholeAndSaysSo) {
  const struct {
    const char *what;
    bool hardLinked;
  } cases[] = {{"replaced through a temporary", false}, {"rewritten in place", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.File("zt_conf.ini");
    LogCapture log;
    const int result = OnSmallTmpfs(dir.path(), [&] {
      WriteFile(path, ManyKeys());
      if (c.hardLinked && link(path.c_str(), dir.File("zt_conf.bak").c_str()) != 0) return 1;
      KelCFG *cfg = createCFG(path.c_str());
      if (cfg == nullptr) return 2;
      for (int i = 0; i < 128; i += 2) writeCFG(cfg, ("key" + std::to_string(i)).c_str(), std::string(200, 'v').c_str());
      FillUp(dir.path());
      if (closeCFG(&cfg) != -ENOSPC || cfg != nullptr) return 3;
      if (ReadFile(path) != ManyKeys()) return 4;
      unlink((dir.path() + "/filler").c_str());
      return 0;
    });
    if (result == kSkipped) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs a mount namespace of its own)";
    EXPECT_EQ(result, 0) << log.Text();
    EXPECT_EQ(log.Count(path + " write failed (errno 28)."), 1) << log.Text();
  }
}

TEST(CloseCFG, ReportsTheResultOfTheWriteBack) {
  ScratchDir dir;
  const std::string path = dir.File("carplay.ini");
  WriteFile(path, "a=1\n");
  LogCapture log;
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(closeCFG(&cfg), 0);  // nothing changed
  EXPECT_EQ(cfg, nullptr);
  cfg = createCFG(path.c_str());
  ASSERT_EQ(writeCFG(cfg, "a", "2"), 4);
  EXPECT_EQ(closeCFG(&cfg), 0);
  EXPECT_EQ(ReadFile(path), "a=2\n");
  EXPECT_EQ(log.Count(path + " Not Updated carplay config file."), 1);
  EXPECT_EQ(log.Count(path + " Updated carplay config file."), 1);
  EXPECT_EQ(closeCFG(&cfg), -EINVAL);
  EXPECT_EQ(closeCFG(nullptr), -EINVAL);
}

// readCFG and createCFG read only regular files of at most 1 MiB, and never
// wait for a writer; each runs in a child, so that a read that blocked
// would fail the test rather than hang it.
TEST(BoundedReads, OnlyRegularFilesOfAtMostOneMebibyteAreRead) {
  ScratchDir dir;
  const std::string exact = dir.File("exact.ini");
  WriteFile(exact, "cardname=x\n" + std::string(KEL_CFG_TEXT_SIZE - 12, '#') + "\n");
  const std::string over = dir.File("over.ini");
  WriteFile(over, "cardname=x\n" + std::string(KEL_CFG_TEXT_SIZE - 11, '#') + "\n");
  const std::string sparse = dir.File("sparse.ini");
  WriteFile(sparse, "cardname=x\n");
  ASSERT_EQ(truncate(sparse.c_str(), 2LL << 30), 0);
  const std::string fifo = dir.File("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.File("dir.ini");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const struct {
    std::string path;
    int result;
  } cases[] = {{exact, 2}, {over, -EINVAL}, {sparse, -EINVAL}, {fifo, -EINVAL}, {directory, -EINVAL},
               {"/dev/zero", -EINVAL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const int status = RunInChild([&] {
      char value[KEL_CFG_LINE_SIZE] = "untouched";
      if (readCFG(c.path.c_str(), "cardname", value) != c.result) return 1;
      if (strcmp(value, c.result > 0 ? "x" : "untouched") != 0) return 2;
      KelCFG *cfg = createCFG(c.path.c_str());
      const bool loaded = cfg != nullptr;
      free(cfg != nullptr ? cfg->text : nullptr);
      if (cfg != nullptr) fclose(cfg->file);
      free(cfg);
      return loaded == (c.result > 0) ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
  }
  rmdir(directory.c_str());
}

}  // namespace
