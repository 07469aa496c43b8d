/* Ostrel log hook and level: where the library's log lines go, and which. */
#ifndef OSTREL_KEL_LOG_H
#define OSTREL_KEL_LOG_H

#include <stdint.h>

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

/* Line levels, and values for KelSetLogLevel. */
#define KEL_LOG_ERROR 0x80000000u
#define KEL_LOG_WARN 0x40000000u
#define KEL_LOG_INFO 0x10000000u
#define KEL_LOG_DEBUG 0x80u
#define KEL_LOG_TRACE 0x10u

/* The level printed by default: every line above it, that is error, warning
 * and information lines, none of debug or trace. */
#define KEL_LOG_DEFAULT_LEVEL 0x0FFFFFFFu

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one log line: its level, the operation that logged it (the
 * function name the line's "[name][line]" prefix carries, "" where it has
 * none) and the text after that prefix, without colour codes and without
 * the line end. Both strings live only for the call. It runs on the thread
 * that logged, often a stream's worker at real-time priority: it must
 * return quickly and must not call KelSetLogHandler. */
typedef void (*KelLogHandler)(uint32_t level, const char *operation, const char *text, void *user);

/* Sends every line that passes the level to `handler` (with `user`)
 * instead of standard output; NULL restores standard output. Once it
 * returns, the previous handler is no longer running nor called. Any
 * thread, except from within a handler, which gives -EDEADLK; 0 otherwise. */
KEL_API int KelSetLogHandler(KelLogHandler handler, void *user);

/* Keeps only the lines whose level is above `level` (KEL_LOG_DEFAULT_LEVEL
 * at start; KEL_LOG_WARN keeps only errors, 0 every line, debug and trace
 * included). Any thread. */
KEL_API void KelSetLogLevel(uint32_t level);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_LOG_H */
