// The configuration files among hostile and careless file-system states: a
// link planted at the file's name or swapped in before the write back, a
// second hard link, a FIFO, a file beyond 1 MiB, a file system with little
// or no room left. Input: [case][room][key length][key][value length]
// [value], then the file's content.
//
// What must hold: a link's target never changes and no file appears
// through a link; readCFG and createCFG never block and refuse what is not
// a regular file of at most 1 MiB; closeCFG returning 0 means the file holds
// the new text, a negative result that it holds the old text, whole.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "include/kel_config.h"
#include "include/kel_config_close.h"

namespace {

enum Case { kRegular, kPlantedLink, kSwappedLink, kFifo, kLarge, kHardLinked, kHardLinkedSwapped, kCases };

const char kSecret[] = "root=secret\n";

struct Layout {
  std::string shared;  // where the file lives; a small tmpfs of its own where one can be mounted
  std::string path;
  std::string second;  // a second name of the file
  std::string secret;  // a link's target that must never change
  std::string missing; // a link's target where nothing may appear
  bool smallFileSystem = false;
};

const Layout &Files() {
  static const Layout *layout = [] {
    Layout *l = new Layout;
    const std::string root = FuzzScratchDir();
    l->shared = root + "/shared";
    FuzzCheck(mkdir(l->shared.c_str(), 0777) == 0 && mkdir((root + "/private").c_str(), 0700) == 0);
    l->smallFileSystem = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", l->shared.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
    l->path = l->shared + "/audio.ini";
    l->second = l->shared + "/audio.bak";
    l->secret = root + "/private/secret";
    l->missing = root + "/private/created";
    FuzzWriteFile(l->secret, kSecret);
    return l;
  }();
  return *layout;
}

void RemoveEntries() {
  const Layout &l = Files();
  for (const std::string &name : {l.path, l.second, l.shared + "/filler", l.missing}) unlink(name.c_str());
}

// Leaves `room` bytes free on the small file system (none to speak of
// beyond what is asked).
void LeaveRoom(size_t room) {
  const Layout &l = Files();
  if (!l.smallFileSystem) return;
  struct statvfs fs;
  FuzzCheck(statvfs(l.shared.c_str(), &fs) == 0);
  const size_t free = static_cast<size_t>(fs.f_bavail) * fs.f_frsize;
  if (free <= room) return;
  const int fd = open((l.shared + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FuzzCheck(fd >= 0);
  const std::string block(4096, 'f');
  for (size_t left = free - room; left > 0;) {
    const ssize_t n = write(fd, block.data(), left < block.size() ? left : block.size());
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

bool IsLink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What every case leaves alone.
void CheckTargetsUntouched() {
  const Layout &l = Files();
  FuzzCheck(FuzzReadFile(l.secret) == kSecret);
  struct stat st;
  FuzzCheck(lstat(l.missing.c_str(), &st) != 0);
}

void SwapInLink(const std::string &target) {
  const std::string staged = Files().path + ".swap";
  FuzzCheck(symlink(target.c_str(), staged.c_str()) == 0 && rename(staged.c_str(), Files().path.c_str()) == 0);
}

// Loads the file, sets the key and writes it back, with the file system
// left with `room` bytes and, for a swap, a link put at the name first.
void RewriteAndCheck(const std::string &content, const std::string &key, const std::string &value, size_t room,
                     bool swap, const std::string &linkTarget) {
  const Layout &l = Files();
  KelCFG *cfg = createCFG(l.path.c_str());
  FuzzCheck(cfg != nullptr && std::string(cfg->text, static_cast<size_t>(cfg->length)) == content);
  const int written = writeCFG(cfg, key.c_str(), value.c_str());
  const std::string text(cfg->text, static_cast<size_t>(cfg->length));
  LeaveRoom(room);
  if (swap) SwapInLink(linkTarget);
  const int result = closeCFG(&cfg);
  FuzzCheck(cfg == nullptr && result <= 0);
  if (result == 0 && written > 0) {
    FuzzCheck(!IsLink(l.path) && FuzzReadFile(l.path) == text);
  } else if (swap) {
    FuzzCheck(IsLink(l.path));  // refused, failed or nothing to write: the link stays
  } else {
    FuzzCheck(FuzzReadFile(l.path) == content);
  }
  // A second name keeps the old text unless the file was rewritten in place.
  struct stat st;
  if (lstat(l.second.c_str(), &st) == 0 && (result != 0 || written <= 0 || swap)) {
    FuzzCheck(FuzzReadFile(l.second) == content);
  }
}

// A file larger than createCFG loads, sparse, its size taken from the input.
void CheckLarge(const std::string &content, size_t extra) {
  const Layout &l = Files();
  FuzzWriteFile(l.path, content);
  const off_t size = static_cast<off_t>(KEL_CFG_TEXT_SIZE - 128 + extra);
  FuzzCheck(truncate(l.path.c_str(), size) == 0);
  const bool fits = size <= KEL_CFG_TEXT_SIZE;
  char value[KEL_CFG_LINE_SIZE] = "";
  if (!fits) FuzzCheck(readCFG(l.path.c_str(), "cardname", value) == -EINVAL);
  KelCFG *cfg = createCFG(l.path.c_str());
  FuzzCheck((cfg != nullptr) == fits);
  destroyCFG(&cfg);
}

void RunCase(Case c, const std::string &content, const std::string &key, const std::string &value, size_t room,
             bool toMissing) {
  const Layout &l = Files();
  const std::string &target = toMissing ? l.missing : l.secret;
  char found[KEL_CFG_LINE_SIZE] = "";
  switch (c) {
    case kRegular:
    case kSwappedLink:
      FuzzWriteFile(l.path, content);
      RewriteAndCheck(content, key, value, room, c == kSwappedLink, target);
      break;
    case kHardLinked:
    case kHardLinkedSwapped:
      FuzzWriteFile(l.path, content);
      FuzzCheck(link(l.path.c_str(), l.second.c_str()) == 0);
      RewriteAndCheck(content, key, value, room, c == kHardLinkedSwapped, target);
      break;
    case kPlantedLink: {
      FuzzCheck(symlink(target.c_str(), l.path.c_str()) == 0);
      KelCFG *cfg = createCFG(l.path.c_str());
      FuzzCheck(cfg == nullptr);
      break;
    }
    case kFifo: {
      FuzzCheck(mkfifo(l.path.c_str(), 0600) == 0);
      FuzzCheck(readCFG(l.path.c_str(), key.c_str(), found) == -EINVAL && getFileSize(l.path.c_str()) == -EINVAL);
      KelCFG *cfg = createCFG(l.path.c_str());
      FuzzCheck(cfg == nullptr);
      break;
    }
    case kLarge:
      CheckLarge(content, room);
      break;
    case kCases:
      break;
  }
  CheckTargetsUntouched();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetUp();
  Files();
  // Before FuzzSetUp's own handler: the directory must be empty for it.
  atexit([] {
    RemoveEntries();
    const Layout &l = Files();
    unlink(l.secret.c_str());
    rmdir((FuzzScratchDir() + "/private").c_str());
    umount2(l.shared.c_str(), MNT_DETACH);
    rmdir(l.shared.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const Case c = static_cast<Case>(data[0] % kCases);
  const bool toMissing = data[0] & 0x80;
  const size_t room = static_cast<size_t>(data[1]) * 512;
  size_t at = 2;
  const size_t keyLength = data[at++] % 16;
  const std::string key = std::string(reinterpret_cast<const char *>(data + at), std::min(keyLength, size - at)).c_str();
  at += std::min(keyLength, size - at);
  const size_t valueLength = at < size ? data[at++] % 64 : 0;
  const std::string value =
      std::string(reinterpret_cast<const char *>(data + at), std::min(valueLength, size - at)).c_str();
  at += std::min(valueLength, size - at);
  const std::string content(reinterpret_cast<const char *>(data + at), size - at);
  RunCase(c, content, key, value, room, toMissing);
  RemoveEntries();
  return 0;
}
