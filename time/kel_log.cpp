#include "time/kel_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr size_t kLogBufferSize = 4096;
constexpr size_t kLogTextLimit = 4095;
}  // namespace

int KelLogV(uint32_t level, const char *tag, const char *fmt, va_list args) {
  if (level <= kKelLogThreshold) {
    return 0;
  }
  char text[kLogBufferSize];
  memset(text, 0, sizeof(text));
  vsnprintf(text, kLogTextLimit, fmt, args);
  if (tag == nullptr) {
    return printf("%s", text);
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return printf("[%s][time:%lu:%05lu]%s", tag, static_cast<unsigned long>(now.tv_sec),
                static_cast<unsigned long>(now.tv_nsec / 1000000), text);
}
