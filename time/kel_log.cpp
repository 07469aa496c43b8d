#include "time/kel_log.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<uint32_t> kelLogThreshold{KEL_LOG_DEFAULT_LEVEL};

namespace {
constexpr size_t kLogBufferSize = 4096;
constexpr size_t kLogTextLimit = 4095;

// The application's handler. Two slots, so that a new handler is written
// where no logging thread reads; loggers never wait: they count themselves
// in, and only KelSetLogHandler waits for them to leave.
struct HandlerSlot {
  std::atomic<KelLogHandler> handler{nullptr};
  std::atomic<void *> user{nullptr};
};
HandlerSlot handlerSlots[2];
std::atomic<HandlerSlot *> currentSlot{&handlerSlots[0]};
std::atomic<int> loggersInHandler{0};
pthread_mutex_t handlerSetterLock = PTHREAD_MUTEX_INITIALIZER;
thread_local bool runningHandler = false;

bool IsColourStart(const char *at) { return at[0] == '\033' && at[1] == '['; }

// Copies `line` without its colour codes (ESC '[' ... final letter) and
// without its trailing line ends.
void StripColoursAndLineEnd(const char *line, char *out) {
  size_t length = 0;
  for (const char *at = line; *at != '\0';) {
    if (IsColourStart(at)) {
      at += 2;
      while (*at != '\0' && !(*at >= '@' && *at <= '~')) ++at;
      if (*at != '\0') ++at;
      continue;
    }
    out[length++] = *at++;
  }
  while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r')) --length;
  out[length] = '\0';
}

// Splits "[operation][line]text" in place: returns the text and points
// `operation` at the name, or leaves the line whole with "" as operation.
char *SplitOperation(char *line, const char **operation) {
  *operation = "";
  if (line[0] != '[') return line;
  char *name_end = strchr(line + 1, ']');
  if (name_end == nullptr || name_end[1] != '[') return line;
  char *number_end = strchr(name_end + 2, ']');
  if (number_end == nullptr) return line;
  *name_end = '\0';
  *operation = line + 1;
  return number_end + 1;
}

void DeliverToHandler(KelLogHandler handler, void *user, uint32_t level, const char *text) {
  char plain[kLogBufferSize];
  StripColoursAndLineEnd(text, plain);
  const char *operation = nullptr;
  const char *message = SplitOperation(plain, &operation);
  runningHandler = true;
  handler(level, operation, message, user);
  runningHandler = false;
}

// Hands the line to the application's handler if one is set; false when
// none is and the line goes to standard output.
bool HandOver(uint32_t level, const char *text) {
  // Sequentially consistent, with the setter's swap and wait: either the
  // setter sees this logger counted, or this logger sees the new slot.
  loggersInHandler.fetch_add(1);
  HandlerSlot *slot = currentSlot.load();
  KelLogHandler handler = slot->handler.load(std::memory_order_acquire);
  void *user = slot->user.load(std::memory_order_acquire);
  if (handler != nullptr) DeliverToHandler(handler, user, level, text);
  loggersInHandler.fetch_sub(1);
  return handler != nullptr;
}

void WaitForLoggersToLeave() {
  while (loggersInHandler.load() != 0) sched_yield();
}
}  // namespace

int KelLogV(uint32_t level, const char *tag, const char *fmt, va_list args) {
  if (!KelLogLevelPrinted(level)) {
    return 0;
  }
  char text[kLogBufferSize];
  memset(text, 0, sizeof(text));
  vsnprintf(text, kLogTextLimit, fmt, args);
  if (HandOver(level, text)) {
    return static_cast<int>(strlen(text));
  }
  if (tag == nullptr) {
    return printf("%s", text);
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return printf("[%s][time:%lu:%05lu]%s", tag, static_cast<unsigned long>(now.tv_sec),
                static_cast<unsigned long>(now.tv_nsec / 1000000), text);
}

extern "C" KEL_API int KelSetLogHandler(KelLogHandler handler, void *user) {
  if (runningHandler) return -EDEADLK;
  pthread_mutex_lock(&handlerSetterLock);
  HandlerSlot *spare = currentSlot.load() == &handlerSlots[0] ? &handlerSlots[1] : &handlerSlots[0];
  spare->user.store(user, std::memory_order_release);
  spare->handler.store(handler, std::memory_order_release);
  // A read-modify-write, as the logger's count is: where a load may pass an
  // earlier store (as under an emulator it may), the wait could otherwise
  // read the count before the swap, and an old handler take a line after
  // its replacement returned.
  currentSlot.exchange(spare);
  // Loggers still in the old slot finish before it may be written again.
  WaitForLoggersToLeave();
  pthread_mutex_unlock(&handlerSetterLock);
  return 0;
}

extern "C" KEL_API void KelSetLogLevel(uint32_t level) { kelLogThreshold.store(level, std::memory_order_relaxed); }
