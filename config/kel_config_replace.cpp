// Writing a configuration text back over its file: through an unnamed
// temporary file renamed over it, or in place where that cannot keep what
// the file is.
#include "config/kel_config_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

// The operation whose lines these are.
constexpr const char *kOp = "destroyCFG";

// Temporary names are ".<file name>.XXXXXX", XXXXXX from this set.
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 32;

enum class Replace { kDone, kFailed, kInPlace };

struct WriteBack {
  const char *path;  // for the messages: the caller's path
  const char *text;
  size_t length;
  bool announced;
};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes it now, for the caller to see the result.
  int Close() {
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A heap block freed when it goes out of scope. (No standard containers
// here: their instances would be exported from the library.)
class Block {
 public:
  Block() = default;
  ~Block() { free(data_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  bool Resize(size_t size) {
    void *grown = realloc(data_, size > 0 ? size : 1);
    if (grown == nullptr) return false;
    data_ = static_cast<char *>(grown);
    size_ = size;
    return true;
  }
  char *data() const { return data_; }
  size_t size() const { return size_; }
  bool Equals(const Block &other) const {
    return size_ == other.size_ && (size_ == 0 || memcmp(data_, other.data_, size_) == 0);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
};

// Names: a temporary's is ".<file name>.XXXXXX".
using Name = char[NAME_MAX + 1];

// The temporary file of one rewrite, locked while it exists so that other
// rewrites can tell it from one a killed writer left behind. `name` stays
// empty while the file is unnamed.
struct Temporary {
  Fd fd;
  Name name = "";
};

}  // namespace

static void announceUpdate(WriteBack *wb) {
  if (wb->announced) return;
  LOG_ERR_AS(kOp, "%s Updated carplay config file.", wb->path);
  wb->announced = true;
}

static void reportWriteFailure(const WriteBack &wb, int err) {
  LOG_ERR_AS(kOp, "%s write failed (errno %d).", wb.path, err);
}

// Writes `length` bytes of `text` at `offset`; 0 or an errno value.
static int writeAt(int fd, const char *text, size_t length, off_t offset) {
  for (size_t done = 0; done < length;) {
    const ssize_t n = pwrite(fd, text + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes the whole text and waits until it is on the storage; 0 or an errno value.
static int writeAndSync(int fd, const WriteBack &wb) {
  const int err = writeAt(fd, wb.text, wb.length, 0);
  if (err != 0) return err;
  return fsync(fd) == 0 ? 0 : errno;
}

// A fresh temporary name for `base`; false when it would be too long.
static bool temporaryName(const char *base, Name name) {
  unsigned char random[kSuffixLength];
  if (getrandom(random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid()) << 16;
    for (size_t i = 0; i < sizeof(random); ++i) random[i] = static_cast<unsigned char>(seed >> (5 * i));
  }
  char suffix[kSuffixLength + 1];
  for (size_t i = 0; i < kSuffixLength; ++i) suffix[i] = kNameChars[random[i] % (sizeof(kNameChars) - 1)];
  suffix[kSuffixLength] = '\0';
  const int length = snprintf(name, sizeof(Name), ".%s.%s", base, suffix);
  return length > 0 && static_cast<size_t>(length) < sizeof(Name);
}

static bool isTemporaryOf(const char *entry, const char *base) {
  const size_t baseLength = strlen(base);
  if (strlen(entry) != baseLength + 2 + kSuffixLength || entry[0] != '.') return false;
  if (strncmp(entry + 1, base, baseLength) != 0 || entry[baseLength + 1] != '.') return false;
  return strspn(entry + baseLength + 2, kNameChars) == kSuffixLength;
}

// Removes the temporaries of this file whose writers are gone: their lock is
// free. One being written is locked and stays.
static void clearStaleTemporaries(int dirfd, const char *base) {
  const int listed = dup(dirfd);
  DIR *dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  while (const dirent *entry = readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, base)) continue;
    Fd fd(openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat locked, named;
    // Still the file that was locked, not one renamed into its place since.
    if (fstat(fd.get(), &locked) == 0 && fstatat(dirfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      unlinkat(dirfd, entry->d_name, 0);
    }
  }
  closedir(dir);
}

// An unnamed file where the file system has them; otherwise a named one,
// locked before any other rewrite could take it for stale.
static bool createTemporary(int dirfd, const char *base, Temporary *tmp) {
  tmp->fd.Reset(openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (tmp->fd.ok()) return flock(tmp->fd.get(), LOCK_EX) == 0;
  Name name;
  for (int attempt = 0; attempt < kNameAttempts && temporaryName(base, name); ++attempt) {
    tmp->fd.Reset(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp->fd.ok()) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat st;
    if (flock(tmp->fd.get(), LOCK_EX) == 0 && fstat(tmp->fd.get(), &st) == 0 && st.st_nlink > 0) {
      memcpy(tmp->name, name, sizeof(Name));
      return true;
    }
    unlinkat(dirfd, name, 0);  // removed as stale before it was locked, or unusable
  }
  return false;
}

// Links an unnamed temporary into the directory under a temporary name.
static bool nameTemporary(int dirfd, const char *base, Temporary *tmp) {
  if (tmp->name[0] != '\0') return true;
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", tmp->fd.get());
  Name name;
  for (int attempt = 0; attempt < kNameAttempts && temporaryName(base, name); ++attempt) {
    if (linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0 ||
        (errno != EEXIST && linkat(tmp->fd.get(), "", dirfd, name, AT_EMPTY_PATH) == 0)) {
      memcpy(tmp->name, name, sizeof(Name));
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

static void discardTemporary(int dirfd, const Temporary &tmp) {
  if (tmp.name[0] != '\0') unlinkat(dirfd, tmp.name, 0);
}

// The names of a file's extended attributes, each NUL-terminated, one after
// the other; false when they cannot be read.
static bool attributeNames(int fd, Block *names) {
  const ssize_t size = flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP && names->Resize(0);
  if (!names->Resize(static_cast<size_t>(size))) return false;
  const ssize_t got = flistxattr(fd, names->data(), names->size());
  if (got < 0) return false;  // changed meanwhile
  return names->Resize(static_cast<size_t>(got));
}

static bool listHolds(const Block &names, const char *name) {
  for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
    if (strcmp(names.data() + at, name) == 0) return true;
  }
  return false;
}

// The value of one attribute; false when it is missing or cannot be read.
static bool attributeValue(int fd, const char *name, Block *value) {
  const ssize_t size = fgetxattr(fd, name, nullptr, 0);
  if (size < 0 || !value->Resize(static_cast<size_t>(size))) return false;
  const ssize_t got = fgetxattr(fd, name, value->data(), value->size());
  return got >= 0 && value->Resize(static_cast<size_t>(got));
}

// Makes the temporary's extended attributes (ACLs, security labels, user
// attributes) those of the original: sets what differs, removes what the
// original lacks. False where one cannot be set or removed.
static bool copyAttributes(int original, int tmp) {
  Block wanted;
  Block present;
  if (!attributeNames(original, &wanted) || !attributeNames(tmp, &present)) return false;
  Block value;
  Block current;
  for (size_t at = 0; at < wanted.size(); at += strlen(wanted.data() + at) + 1) {
    const char *name = wanted.data() + at;
    if (!attributeValue(original, name, &value)) return false;
    if (attributeValue(tmp, name, &current) && current.Equals(value)) continue;
    if (fsetxattr(tmp, name, value.data(), value.size(), 0) != 0) return false;
  }
  for (size_t at = 0; at < present.size(); at += strlen(present.data() + at) + 1) {
    const char *name = present.data() + at;
    if (!listHolds(wanted, name) && fremovexattr(tmp, name) != 0 && errno != ENODATA) return false;
  }
  return true;
}

// Gives the temporary the original's owner, group, attributes and
// permission bits; false when the process may not give it all of them.
static bool carryIdentity(int original, const struct stat &st, int tmp) {
  struct stat now;
  if (fchown(tmp, st.st_uid, st.st_gid) != 0 && (fstat(tmp, &now) != 0 || now.st_uid != st.st_uid ||
                                                  now.st_gid != st.st_gid)) {
    return false;  // not the owner, or not in the file's group, and not privileged
  }
  // The permission bits last: changing the owner clears set-id bits, and
  // an access ACL's mask follows the group bits.
  if (!copyAttributes(original, tmp) || fchmod(tmp, st.st_mode & 07777) != 0) return false;
  return fstat(tmp, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
         (now.st_mode & 07777) == (st.st_mode & 07777);
}

// The new text goes to a temporary beside the file first, which shows that
// the file system takes it whole before a byte of the file changes. Where
// no temporary can be made there, the copy alone has to do.
static int stageText(int dirfd, const char *base, const WriteBack &wb) {
  Temporary tmp;
  if (!createTemporary(dirfd, base, &tmp)) return 0;
  const int err = writeAndSync(tmp.fd.get(), wb);
  discardTemporary(dirfd, tmp);
  return err;
}

// Copies the text over the file's `old` bytes so that a failure leaves them
// whole: the part beyond them first (cut off again when it does not fit),
// then, over blocks the file already holds, the rest.
static int copyGrowingFirst(int fd, size_t old, const WriteBack &wb) {
  if (wb.length > old) {
    int err = writeAt(fd, wb.text + old, wb.length - old, static_cast<off_t>(old));
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (err != 0) {
      if (ftruncate(fd, static_cast<off_t>(old)) == 0) fsync(fd);
      return err;
    }
  }
  int err = writeAt(fd, wb.text, wb.length < old ? wb.length : old, 0);
  if (err == 0 && wb.length < old && ftruncate(fd, static_cast<off_t>(wb.length)) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  return err;
}

// Keeps the file's inode, and so everything it carries. A link at the
// file's name is refused: its target is not this file's to write. A file
// gone from its name is not made again here (the rename does that).
static int rewriteInPlace(WriteBack *wb, int dirfd, const char *base) {
  Fd fd(openat(dirfd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    if (err == ELOOP) LOG_ERR_AS(kOp, "%s is a symbolic link, not rewritten.", wb->path);
    return -err;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_ERR_AS(kOp, "%s is not a regular file, not rewritten.", wb->path);
    return -EINVAL;
  }
  announceUpdate(wb);
  int err = stageText(dirfd, base, *wb);
  if (err == 0) err = copyGrowingFirst(fd.get(), static_cast<size_t>(st.st_size), *wb);
  if (fd.Close() != 0 && err == 0) err = errno;
  if (err != 0) reportWriteFailure(*wb, err);
  return -err;
}

// The file at the name is opened to read its identity in one go; a link
// count of 0 means another writer renamed its text over it since, and the
// identity it copied is this one. Where the name holds a link, or nothing,
// the identity is that of the file that was loaded (`loaded`), and the new
// file takes the name: a link there is replaced, never followed.
static Replace replaceByRename(WriteBack *wb, int dirfd, const char *base, int loaded, int *result) {
  Fd original(openat(dirfd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!original.ok() && errno != ELOOP && errno != ENOENT) return Replace::kInPlace;
  const int identity = original.ok() ? original.get() : loaded;
  struct stat st;
  if (fstat(identity, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return Replace::kInPlace;
  clearStaleTemporaries(dirfd, base);
  Temporary tmp;
  if (!createTemporary(dirfd, base, &tmp) || !carryIdentity(identity, st, tmp.fd.get())) {
    discardTemporary(dirfd, tmp);
    return Replace::kInPlace;
  }
  announceUpdate(wb);
  const int err = writeAndSync(tmp.fd.get(), *wb);
  if (err != 0) {
    reportWriteFailure(*wb, err);
    discardTemporary(dirfd, tmp);
    *result = -err;
    return Replace::kFailed;
  }
  if (!nameTemporary(dirfd, base, &tmp)) return Replace::kInPlace;
  if (renameat(dirfd, tmp.name, dirfd, base) != 0) {
    discardTemporary(dirfd, tmp);
    return Replace::kInPlace;  // for example a bind-mounted file
  }
  fsync(dirfd);
  *result = 0;
  return Replace::kDone;
}

// The directory of `path` (links followed: only the last name is the
// file's own) and the file's name in it. A directory that may be searched
// but not listed is held as a path only.
static int openParent(const char *path, Fd *dir, const char **base) {
  const char *slash = strrchr(path, '/');
  *base = slash != nullptr ? slash + 1 : path;
  if (**base == '\0') return -EISDIR;
  char *dirName = slash == nullptr ? strdup(".") : slash == path ? strdup("/")
                                                                 : strndup(path, static_cast<size_t>(slash - path));
  if (dirName == nullptr) return -ENOMEM;
  dir->Reset(open(dirName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir->ok()) dir->Reset(open(dirName, O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int err = dir->ok() ? 0 : -errno;
  free(dirName);
  return err;
}

int KelCfgReplaceFile(const char *path, int loaded, const char *text, size_t length) {
  WriteBack wb = {path, text, length, false};
  Fd dir;
  const char *base = nullptr;
  int result = openParent(path, &dir, &base);
  if (result != 0) return result;
  if (replaceByRename(&wb, dir.get(), base, loaded, &result) == Replace::kInPlace) {
    result = rewriteInPlace(&wb, dir.get(), base);
  }
  return result;
}
