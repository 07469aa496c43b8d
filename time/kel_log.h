// Log line formatting shared by every unit. Each unit defines its own static
// LOG with KEL_DEFINE_LOG() and logs through the LOG_* macros, which add the
// "[function][line]" prefix, the level's colour and the line end.
#pragma once

#include <kel_log.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#define KEL_LOG_TAG "Ostrel"

#define KEL_COLOR_ERROR "\033[0;31m"
#define KEL_COLOR_WARN "\033[1;33m"
#define KEL_COLOR_INFO "\033[0;34m"
#define KEL_COLOR_END "\033[0m"

// Formats one message and prints it with its monotonic time stamp (or hands
// it to the application's handler), or does nothing and returns 0 when the
// level is not printed.
int KelLogV(uint32_t level, const char *tag, const char *fmt, va_list args);

// Only levels above this one are printed (KelSetLogLevel).
extern std::atomic<uint32_t> kelLogThreshold;

inline bool KelLogLevelPrinted(uint32_t level) {
  return level > kelLogThreshold.load(std::memory_order_relaxed);
}

#define KEL_DEFINE_LOG()                                                    \
  __attribute__((format(printf, 3, 4))) static int LOG(                     \
      uint32_t level, const char *tag, const char *fmt, ...) {              \
    va_list args;                                                           \
    va_start(args, fmt);                                                    \
    int printed = KelLogV(level, tag, fmt, args);                           \
    va_end(args);                                                           \
    return printed;                                                         \
  }

// A level that is not printed costs one relaxed load: its arguments (a
// clock read in the pump's trace, for one) are not evaluated.
#define KEL_LOG_IN(func, level, colour, end, fmt, ...)                         \
  (KelLogLevelPrinted(level)                                                  \
       ? LOG(level, KEL_LOG_TAG, colour "[%s][%04d]" fmt end, func, __LINE__, \
             ##__VA_ARGS__)                                                   \
       : 0)
#define KEL_LOG_AT(level, colour, end, fmt, ...) KEL_LOG_IN(__func__, level, colour, end, fmt, ##__VA_ARGS__)

#define LOG_ERR(fmt, ...) \
  KEL_LOG_AT(KEL_LOG_ERROR, KEL_COLOR_ERROR, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) \
  KEL_LOG_AT(KEL_LOG_WARN, KEL_COLOR_WARN, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) \
  KEL_LOG_AT(KEL_LOG_INFO, KEL_COLOR_INFO, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) KEL_LOG_AT(KEL_LOG_DEBUG, "", "\n", fmt, ##__VA_ARGS__)
#define LOG_TRACE(fmt, ...) KEL_LOG_AT(KEL_LOG_TRACE, "", "\n", fmt, ##__VA_ARGS__)

// For lines that a helper logs on behalf of an operation: `func` names the
// operation in the "[function]" field instead of the helper.
#define LOG_ERR_AS(func, fmt, ...) \
  KEL_LOG_IN(func, KEL_LOG_ERROR, KEL_COLOR_ERROR, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_WARN_AS(func, fmt, ...) \
  KEL_LOG_IN(func, KEL_LOG_WARN, KEL_COLOR_WARN, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_INFO_AS(func, fmt, ...) \
  KEL_LOG_IN(func, KEL_LOG_INFO, KEL_COLOR_INFO, "\n" KEL_COLOR_END, fmt, ##__VA_ARGS__)
#define LOG_TRACE_AS(func, fmt, ...) KEL_LOG_IN(func, KEL_LOG_TRACE, "", "\n", fmt, ##__VA_ARGS__)

// For the few messages that carry no line end of their own.
#define LOG_ERR_NOLF(fmt, ...) \
  KEL_LOG_AT(KEL_LOG_ERROR, KEL_COLOR_ERROR, KEL_COLOR_END, fmt, ##__VA_ARGS__)
