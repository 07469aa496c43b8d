// destroyCFG replaces a changed file as a whole: through a temporary file
// renamed over it, or in place where that cannot be done.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/xattr.h>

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
  // The change stays in memory until destroyCFG writes it back, and the result comes from writeCFG
  // before that. A failed write back therefore does not show here: FailedWriteKeepsTheOldFile gets
  // a positive result and looks at the file instead.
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
    // The result is the length of the new line: "model=XYZ12345678" has 17 characters, and the
    // line feed makes 18.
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

// A hard link is rewritten in place and stays linked; a symbolic link at the
// name is not followed: the file is not loaded and its target stays as it was.
TEST(Replace, HardLinksStayLinkedAndSymbolicLinksAreNotFollowed) {
  ScratchDir dir;
  const std::string real = dir.File("real.ini");
  const struct {
    const char *what;
    std::string name;
    int (*link)(const char *, const char *);
    int result;
    const char *realAfter;
  } cases[] = {{"symbolic link", dir.File("symbolic.ini"), symlink, -1, "a=1\nb=2\n"},
               {"hard link", dir.File("hard.ini"), link, 4, "a=1\nb=3\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(real, "a=1\nb=2\n");
    ASSERT_EQ(c.link(real.c_str(), c.name.c_str()), 0);
    struct stat before;
    ASSERT_EQ(lstat(c.name.c_str(), &before), 0);
    LogCapture quiet;
    ASSERT_EQ(Rewrite(c.name, "b", "3"), c.result);
    struct stat after;
    ASSERT_EQ(lstat(c.name.c_str(), &after), 0);
    EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode));
    // For the hard link, replacing the file by a rename would give the name a new inode with one
    // link; 2 before and after shows that the shared one was written.
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(ReadFile(real), c.realAfter);
    EXPECT_EQ(ReadFile(c.name), c.realAfter);
    unlink(c.name.c_str());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"real.ini"});
  }
}

// The directory refuses new names to the child while the file itself stays writable to all, so
// writing in place is the one way left. Root would ignore the directory's mode, hence the
// unprivileged child.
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
    // The child must own the file, since its chmod below is refused to others than the owner and
    // root.
    ASSERT_EQ(chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  chmod(dir.path().c_str(), 0555);
  LogCapture log;
  const int result = RunUnprivileged([&] {
    KelCFG *cfg = createCFG(path.c_str());
    if (cfg == nullptr || writeCFG(cfg, "ZT_SERIAL_NUMBER", "2") != 19) return 1;
    // The file was writable when it was loaded; its mode changes between writeCFG and the write
    // back, so it is destroyCFG that meets an unwritable file.
    if (chmod(path.c_str(), 0444) != 0) return 2;
    destroyCFG(&cfg);
    return cfg == nullptr ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
  // This part is common to the Updated and the Not Updated message, so neither may appear.
  EXPECT_EQ(log.Count("carplay config file"), 0);
  EXPECT_EQ(ReadFile(path), "ZT_SERIAL_NUMBER=1\n");
}

TEST(Replace, FailedWriteKeepsTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.File("carplay.ini");
  const std::string oldText = IdentityText("ABC00000000", 16384);
  WriteFile(path, oldText);
  LogCapture log;
  // The lowered limit stays with the child; in the test process it would hit later tests too.
  const int result = RunInChild([&] {
    // Files may not grow beyond 4 KiB: the new text does not fit.
    signal(SIGXFSZ, SIG_IGN);
    // A write past the limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored the write fails with EFBIG instead, 27 on Linux, the number in the expected message.
    const struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    return Rewrite(path, "model", "XYZ") > 0 ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.Count(path + " write failed (errno 27)."), 1) << log.Text();
  EXPECT_EQ(ReadFile(path), oldText);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"carplay.ini"});
}

// The key read is on the last line, behind 64 KiB of text, so a reader that met a cut-off file
// would miss it. A good read gives 2, one letter and its line feed.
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
      // Even rounds write B and odd ones A, starting from a file with A, so each round is a real
      // change.
      writeCFG(cfg, "last", i % 2 ? "A" : "B");
      destroyCFG(&cfg);
    }
  }
  // The rewrites may be over before the reader thread has run at all; zero bad reads would then
  // prove nothing.
  EXPECT_TRUE(WaitUntil([&] { return reads > 0; }));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// The parts of an IdentityText-like file that several writers share: fixed
// lines nobody rewrites, and one line per writer.
std::string SharedText(int writers) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "fixed" + std::to_string(i) + "=" + std::string(30, 'f') + "\n";
  for (int w = 0; w < writers; ++w) text += "writer" + std::to_string(w) + "=0\n";
  return text + "last=end\n";
}

// Whether a text holds every fixed line, every writer's key once, and ends whole.
bool WholeSharedText(const std::string &text, int writers) {
  for (int i = 0; i < 40; ++i) {
    if (text.find("fixed" + std::to_string(i) + "=" + std::string(30, 'f') + "\n") == std::string::npos) return false;
  }
  for (int w = 0; w < writers; ++w) {
    // The leading line feed ties the match to a line start and the equals sign ends the number, so
    // writer1 does not match writer10. It can be required because the fixed lines come before the
    // writers' lines.
    const std::string key = "\nwriter" + std::to_string(w) + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos || text.find(key, at + 1) != std::string::npos) return false;
  }
  // The length is checked first, since a shorter text would make the unsigned subtraction wrap
  // around.
  return text.size() >= 9 && text.compare(text.size() - 9, 9, "last=end\n") == 0;
}

TEST(Replace, WritersOfDifferentKeysAtOnceLoseNoLine) {
  constexpr int kWriters = 3;
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  WriteFile(path, SharedText(kWriters));
  fflush(stdout);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      const std::string key = "writer" + std::to_string(w);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
        // _exit runs no destructors; leaving through the test body would remove the scratch
        // directory under the other writers.
        if (Rewrite(path, key.c_str(), std::to_string(i).c_str()) < 0) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  int reads = 0;
  int bad = 0;
  std::string firstBad;
  // Runs 200 ms longer than the writers' 3 s, to cover their last rewrites.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(path);
    char value[KEL_CFG_LINE_SIZE] = "";
    // Both a plain read and readCFG must see a whole file; the value of "fixed39" has 30
    // characters and a line feed, hence 31.
    if (!WholeSharedText(text, kWriters) || readCFG(path.c_str(), "fixed39", value) != 31) {
      if (bad++ == 0) firstBad = text;
    }
    ++reads;
  }
  for (pid_t pid : writers) EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; first: " << firstBad.size() << " bytes";
  EXPECT_TRUE(WholeSharedText(ReadFile(path), kWriters)) << ReadFile(path);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"zt_conf.ini"});
}

// A POSIX access ACL in its extended attribute form: the owner, one more
// user and the group may read and write, others read.
std::string AccessAcl(uint32_t user) {
  // Appended byte for byte, so the struct must match the attribute's layout: 2 + 2 + 4 bytes
  // without padding. With the 4 byte version the five entries make 44 bytes.
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t none = 0xFFFFFFFFu;
  const Entry entries[] = {{0x01, 6, none}, {0x02, 6, user}, {0x04, 6, none}, {0x10, 6, none}, {0x20, 4, none}};
  std::string acl(4, '\0');
  const uint32_t version = 2;
  memcpy(&acl[0], &version, 4);
  for (const Entry &e : entries) acl.append(reinterpret_cast<const char *>(&e), sizeof(e));
  return acl;
}

std::string Attribute(const std::string &path, const char *name) {
  char value[256];
  // The length comes from the call because the value may hold zero bytes. A missing attribute, or
  // one over 256 bytes, gives "(none)".
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof(value));
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// Rewrites by members of the file's group who do not own it, in children
// running under their own user ids.
TEST(Replace, GroupMembersWhoDoNotOwnTheFileKeepItsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "setting up another owner needs root";
  constexpr uid_t kOwner = 1234;
  constexpr gid_t kGroup = 5678;
  ScratchDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0775), 0);  // the group may make files here
  const std::string path = dir.File("carplay.ini");
  WriteFile(path, "a=1\nb=2\n");
  ASSERT_EQ(chown(path.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  ASSERT_EQ(setxattr(path.c_str(), "user.ostrel.origin", "factory", 7, 0), 0) << strerror(errno);
  const std::string acl = AccessAcl(4321);
  // Not every file system takes ACLs, so the ACL checks further down depend on this. The entries
  // agree with mode 0664, so the mode check holds either way.
  const bool withAcl = setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const std::string aclBefore = Attribute(path, "system.posix_acl_access");

  int round = 0;
  for (uid_t member : {kUnprivilegedId, kUnprivilegedId - 1}) {
    SCOPED_TRACE(member);
    const std::string value = std::to_string(++round + 2);
    LogCapture quiet;
    const int result = RunInChild([&] {
      const gid_t groups[] = {kGroup};
      // The user id goes last, as without root the group calls would be refused.
      if (setgroups(1, groups) != 0 || setgid(kGroup) != 0 || setuid(member) != 0) return 125;
      return Rewrite(path, "b", value.c_str()) == 4 ? 0 : 1;
    });
    quiet.Stop();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadFile(path), "a=1\nb=" + value + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A file made by the member would belong to the member, who has no right to give it away, so
    // the owner is kept only by writing the existing file.
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(Attribute(path, "user.ostrel.origin"), "factory");
    if (withAcl) {
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), aclBefore);
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"carplay.ini"});
  }
}

TEST(Replace, RenameKeepsTheExtendedAttributes) {
  ScratchDir dir;
  const std::string path = dir.File("carplay.ini");
  WriteFile(path, "a=1\n");
  ASSERT_EQ(setxattr(path.c_str(), "user.ostrel.origin", "factory", 7, 0), 0) << strerror(errno);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  LogCapture quiet;
  ASSERT_EQ(Rewrite(path, "a", "2"), 4);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is made, so the two cannot share an inode
  // number. Attributes belong to the inode, so the one checked next was carried over to the new
  // file.
  EXPECT_NE(after.st_ino, before.st_ino) << "expected a replaced file";
  EXPECT_EQ(Attribute(path, "user.ostrel.origin"), "factory");
  EXPECT_EQ(ReadFile(path), "a=2\n");
}

// Temporaries of the file whose writers are gone are removed by the next
// rewrite; one a live writer holds locked, and other files, stay.
TEST(Replace, NextRewriteClearsTemporariesLeftByKilledWriters) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  WriteFile(path, "a=1\n");
  // The first two names fit the pattern, a dot, the file name and six characters, with nobody
  // holding them, and must go. The third fits but is locked below; the others belong to another
  // file, end in eight characters, or lack the leading dot.
  for (const char *name : {".zt_conf.ini.Ab3dE9", ".zt_conf.ini.ZZZZZZ", ".zt_conf.ini.live01", ".other.ini.Ab3dE9",
                           ".zt_conf.ini.toolong7", "zt_conf.ini.Ab3dE9"}) {
    WriteFile(dir.File(name), "half a text");
  }
  const int live = open(dir.File(".zt_conf.ini.live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // flock locks belong to the open file, not the process, so this one also holds against
  // descriptors that the rewrite in the same process opens.
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  LogCapture quiet;
  ASSERT_EQ(Rewrite(path, "a", "2"), 4);
  close(live);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{".other.ini.Ab3dE9", ".zt_conf.ini.live01",
                                                   ".zt_conf.ini.toolong7", "zt_conf.ini", "zt_conf.ini.Ab3dE9"}));
  EXPECT_EQ(ReadFile(path), "a=2\n");
}

// Kills a process that rewrites the file over and over, at random points,
// and checks the file after each kill.
TEST(Replace, KilledWriterLeavesTheOldOrTheNewText) {
  ScratchDir dir;
  const std::string path = dir.File("zt_conf.ini");
  // Ten-character serials keep both texts the same length, and 256 KiB gives a kill time to land
  // within a write.
  const std::string oldText = IdentityText("AAAAAAAAAA", 256 * 1024);
  const std::string newText = IdentityText("BBBBBBBBBB", 256 * 1024);
  std::mt19937 random(12345);
  int linkedAtKill = 0;
  int oldSeen = 0;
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
        // Both keys change before the one write back, so the file goes from one complete text to
        // the other without a mixed state.
        writeCFG(cfg, "last", serial);
        destroyCFG(&cfg);
        if (i == 0 && write(ready[1], "r", 1) != 1) _exit(1);
      }
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child dies
    // early instead of blocking.
    close(ready[1]);
    char byte;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // The first rewrite took about this long; kill within the next two.
    const auto cycle = std::chrono::steady_clock::now() - forked;
    std::uniform_int_distribution<long> delay(0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(cycle).count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    // Waits until the process is gone, so that nothing writes while the file is read. The result
    // is -1 after a kill and is not checked.
    Reap(pid);
    ASSERT_TRUE(started);

    const std::string text = ReadFile(path);
    const bool whole = text == oldText || text == newText;
    ASSERT_TRUE(whole) << "after kill " << kills << ": " << text.size() << " bytes, begins "
                       << text.substr(0, 40);
    // The ready byte comes after the first rewrite, which put the new text in place, so old text
    // here means that a second one was completed as well.
    if (text == oldText) ++oldSeen;
    // Only a kill between linking the finished text in and renaming it can
    // leave a name behind, and the next rewrite removes it.
    if (dir.Names().size() > 1) ++linkedAtKill;
    {
      LogCapture quiet;
      // Neither text has this value, so a rewrite takes place in each round and clears what the
      // kill left.
      ASSERT_EQ(Rewrite(path, "last", "CCCCCCCCCC"), 16);
    }
    ASSERT_EQ(dir.Names(), std::vector<std::string>{"zt_conf.ini"}) << "after kill " << kills;
  }
  RecordProperty("kills", kills);
  RecordProperty("old_text_seen", oldSeen);
  RecordProperty("linked_at_kill", linkedAtKill);
  EXPECT_GT(oldSeen, 0);
  EXPECT_LT(oldSeen, kills) << "no kill came after a rewrite";
}

}  // namespace
