#include "include/kel_config.h"
#include "include/kel_config_close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/kel_config_replace.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

// One line split at its first "=": the key before it, and the raw value
// after it up to the first "#" or the line's end, line end included.
struct SplitLine {
  const char *key;
  size_t keyLength;
  const char *raw;
  size_t rawLength;
};

}  // namespace

// Splits the first `length` bytes of `line` (fewer when a NUL comes first,
// as for a C string). False for a line without "=" and for a comment line.
static bool splitLine(const char *line, size_t length, SplitLine *out) {
  length = strnlen(line, length);
  const char *equals = static_cast<const char *>(memchr(line, '=', length));
  if (equals == nullptr) return false;
  const char *hash = static_cast<const char *>(memchr(line, '#', length));
  if (hash != nullptr && hash < equals) return false;
  const char *end = hash != nullptr ? hash : line + length;
  out->key = line;
  out->keyLength = static_cast<size_t>(equals - line);
  out->raw = equals + 1;
  out->rawLength = static_cast<size_t>(end - out->raw);
  return true;
}

static bool keyMatches(const SplitLine &line, const char *key, size_t keyLength) {
  return line.keyLength == keyLength && memcmp(line.key, key, keyLength) == 0;
}

static bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Copies up to `length` bytes of src into dst, stopping at a NUL or "#" and
// dropping line end characters, and keeping at most `keep` characters;
// terminates dst.
static void trimInto(const char *src, size_t length, char *dst, size_t keep = SIZE_MAX) {
  for (size_t i = 0; i < length && src[i] != '\0' && src[i] != '#' && keep > 0; ++i) {
    if (!isLineEnd(src[i])) {
      *dst++ = src[i];
      --keep;
    }
  }
  *dst = '\0';
}

// Whether the raw value, trimmed, is exactly `value`.
static bool trimmedEquals(const SplitLine &line, const char *value, size_t valueLength) {
  size_t matched = 0;
  for (size_t i = 0; i < line.rawLength; ++i) {
    if (isLineEnd(line.raw[i])) continue;
    if (matched == valueLength || line.raw[i] != value[matched]) return false;
    ++matched;
  }
  return matched == valueLength;
}

// Length of the line starting at `line`, its "\n" included, within `left`
// bytes of text.
static size_t lineLength(const char *line, size_t left) {
  const char *newline = static_cast<const char *>(memchr(line, '\n', left));
  return newline != nullptr ? static_cast<size_t>(newline - line) + 1 : left;
}

void trim(const char *src, char *dst) {
  if (dst == nullptr) return;
  if (src == nullptr) {
    *dst = '\0';
    return;
  }
  trimInto(src, strlen(src), dst);
}

int getValue(const char *line, const char *key, char *value) {
  if (line == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  SplitLine split;
  if (!splitLine(line, strlen(line), &split)) return -EINVAL;
  if (!keyMatches(split, key, strlen(key))) return 0;
  trimInto(split.raw, split.rawLength, value);
  return static_cast<int>(split.rawLength);
}

// Opens a file to read without blocking, and only when it is a regular file
// of at most KEL_CFG_TEXT_SIZE bytes (not a FIFO, a device or a huge file);
// -1 otherwise.
static int openBoundedFile(const char *path, int flags) {
  const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > KEL_CFG_TEXT_SIZE) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the whole file, at most KEL_CFG_TEXT_SIZE bytes, into a new
// NUL-terminated text; null when it holds more (it grew) or cannot be read.
static char *readBoundedText(int fd, size_t *length) {
  // One byte beyond the largest file, so that a file of exactly
  // KEL_CFG_TEXT_SIZE bytes loads with its terminator.
  char *text = static_cast<char *>(malloc(KEL_CFG_TEXT_SIZE + 1));
  if (text == nullptr) return nullptr;
  size_t got = 0;
  for (ssize_t n = 1; n != 0;) {
    n = pread(fd, text + got, KEL_CFG_TEXT_SIZE + 1 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (got += static_cast<size_t>(n)) > KEL_CFG_TEXT_SIZE) {
      free(text);
      return nullptr;
    }
  }
  text[got] = '\0';
  *length = got;
  return text;
}

// Reads whole lines, however long, as writeCFG scans them: a key is only ever
// found at a line's start, and a value of up to KEL_CFG_LINE_SIZE - 1
// characters comes back whole (a longer one, which writeCFG never writes,
// is cut there).
int readCFG(const char *path, const char *key, char *value) {
  if (path == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  const int fd = openBoundedFile(path, O_RDONLY);
  if (fd < 0) return -EINVAL;
  size_t length = 0;
  char *text = readBoundedText(fd, &length);
  close(fd);
  if (text == nullptr) return -EINVAL;
  const size_t keyLength = strlen(key);
  int result = -EINVAL;
  for (size_t at = 0, line; at < length; at += line) {
    line = lineLength(text + at, length - at);
    SplitLine split;
    if (!splitLine(text + at, line, &split)) {
      result = -EINVAL;
    } else if (!keyMatches(split, key, keyLength)) {
      result = 0;
    } else if ((result = static_cast<int>(split.rawLength)) > 0) {
      trimInto(split.raw, split.rawLength, value, KEL_CFG_LINE_SIZE - 1);
      break;
    }
  }
  free(text);
  return result;
}

int readCFGInt(const char *path, const char *key, int *out) {
  if (out == nullptr) return -EINVAL;
  char buffer[KEL_CFG_LINE_SIZE] = {0};
  const int result = readCFG(path, key, buffer);
  if (result < 0) return result;
  // Like atoi, but a number out of range saturates instead of being undefined.
  const long number = strtol(buffer, nullptr, 10);
  *out = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int>(number);
  return result;
}

long getFileSize(const char *path) {
  if (path == nullptr) return -EINVAL;
  // Not blocking on a FIFO without a writer; one cannot be sized anyway.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -EINVAL;
  const off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return size < 0 || size > LONG_MAX ? -EINVAL : static_cast<long>(size);
}

int readlinestr(const char *src, char *dst, const char **next) {
  if (src == nullptr || dst == nullptr || *src == '\0') return 0;
  const char *newline = strchr(src, '\n');
  const size_t length = newline != nullptr ? static_cast<size_t>(newline - src) + 1 : strlen(src);
  memcpy(dst, src, length);
  dst[length] = '\0';
  if (newline != nullptr && next != nullptr) *next = newline;
  return static_cast<int>(length);
}

// Opens the file for reading and writing, creating it when missing but never
// truncating one that exists, nor following a link at its name.
static FILE *openForUpdate(const char *path) {
  const int fd = openBoundedFile(path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "r+");
  if (file == nullptr) close(fd);
  return file;
}

KelCFG *createCFG(const char *path) {
  if (path == nullptr) return nullptr;
  FILE *file = openForUpdate(path);
  if (file == nullptr) return nullptr;
  size_t length = 0;
  char *text = readBoundedText(fileno(file), &length);
  KelCFG *cfg = text != nullptr ? static_cast<KelCFG *>(malloc(sizeof(KelCFG))) : nullptr;
  if (cfg == nullptr) {
    free(text);
    fclose(file);
    return nullptr;
  }
  cfg->file = file;
  cfg->path = path;
  cfg->text = text;
  cfg->length = static_cast<int>(length);
  cfg->changed = 0;
  return cfg;
}

// Keys holding these would not read back as written.
static bool representable(const char *key, const char *value) {
  return strpbrk(key, "=#\r\n") == nullptr && strpbrk(value, "#\r\n") == nullptr;
}

int writeCFG(KelCFG *cfg, const char *key, const char *value) {
  if (cfg == nullptr) return 0;
  if (key == nullptr || value == nullptr || cfg->text == nullptr || cfg->length < 0 ||
      cfg->length > KEL_CFG_TEXT_SIZE || !representable(key, value)) {
    return -EINVAL;
  }
  const size_t keyLength = strlen(key);
  const size_t valueLength = strlen(value);
  // readCFG gives back at most this many characters of a value.
  if (keyLength > KEL_CFG_TEXT_SIZE || valueLength > KEL_CFG_LINE_SIZE - 1) return -EINVAL;
  char *text = cfg->text;
  const size_t length = static_cast<size_t>(cfg->length);

  // Whole lines, however long, so that a key is only ever found at a line's
  // start. The first line that holds the key with a value is the one readers
  // see, so it is the one replaced.
  size_t at = 0;
  size_t replaced = 0;
  while (at < length) {
    const size_t line = lineLength(text + at, length - at);
    SplitLine split;
    if (splitLine(text + at, line, &split) && keyMatches(split, key, keyLength)) {
      if (split.rawLength > 0) {
        if (trimmedEquals(split, value, valueLength)) return 0;
        replaced = line;
        break;
      }
      // "key=" ending the text is not found by readers, but would be once an
      // append gave it a line end, so it is the line to replace.
      if (split.raw == text + length) {
        replaced = line;
        break;
      }
    }
    at += line;
  }

  // Appending after a last line without "\n" ends that line first, so the
  // two lines do not run together.
  const size_t separator = at == length && length > 0 && text[length - 1] != '\n' ? 1 : 0;
  const size_t newLine = keyLength + valueLength + 2;
  const size_t newLength = length - replaced + separator + newLine;
  if (newLength + 1 > KEL_CFG_TEXT_SIZE) return -EINVAL;

  memmove(text + at + separator + newLine, text + at + replaced, length - at - replaced);
  char *out = text + at;
  if (separator != 0) *out++ = '\n';
  memcpy(out, key, keyLength);
  out[keyLength] = '=';
  memcpy(out + keyLength + 1, value, valueLength);
  out[newLine - 1] = '\n';
  text[newLength] = '\0';
  cfg->length = static_cast<int>(newLength);
  cfg->changed = 1;
  return static_cast<int>(newLine);
}

int closeCFG(KelCFG **pcfg) {
  if (pcfg == nullptr || *pcfg == nullptr) return -EINVAL;
  KelCFG *cfg = *pcfg;
  int result = 0;
  if (cfg->file != nullptr) {
    if (!cfg->changed) {
      LOG_ERR_AS("destroyCFG", "%s Not Updated carplay config file.", cfg->path);
    } else if (cfg->text != nullptr) {
      result = KelCfgReplaceFile(cfg->path, fileno(cfg->file), cfg->text, static_cast<size_t>(cfg->length));
    }
    fclose(cfg->file);
    cfg->file = nullptr;
  }
  free(cfg->text);
  free(cfg);
  *pcfg = nullptr;
  return result;
}

void destroyCFG(KelCFG **pcfg) { closeCFG(pcfg); }
