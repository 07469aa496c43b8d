// ALSA's own error messages through the library's log, once per distinct
// message in a series of open tries.
#include "alsa/kel_alsa_errors.h"

#include <cstdarg>
#include <cstdio>

#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

thread_local KelAlsaErrorSeries *current = nullptr;

}  // namespace

// alsa/error.h declares snd_lib_error_set_local outside its extern "C"
// block; this names the C symbol itself.
extern "C" snd_local_error_handler_t KelAlsaSetLocalErrorHandler(snd_local_error_handler_t handler) __asm__(
    "snd_lib_error_set_local");

namespace {

uint64_t TextHash(const char *text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (; *text != '\0'; ++text) hash = (hash ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
  return hash;
}

// Called by ALSA's default handler in place of its printing to standard error.
void LogAlsaError(const char *file, int line, const char *function, int err, const char *fmt, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), fmt, args);
  if (current == nullptr || !current->FirstTime(text)) return;
  if (err != 0) {
    LOG_ERR_AS(current->operation(), "ALSA lib %s:%d:(%s) %s: %s", file, line, function, text, snd_strerror(err));
  } else {
    LOG_ERR_AS(current->operation(), "ALSA lib %s:%d:(%s) %s", file, line, function, text);
  }
}

}  // namespace

KelAlsaErrorSeries::KelAlsaErrorSeries(const char *operation)
    : operation_(operation), previous_(KelAlsaSetLocalErrorHandler(LogAlsaError)), outer_(current) {
  current = this;
}

KelAlsaErrorSeries::~KelAlsaErrorSeries() {
  current = outer_;
  KelAlsaSetLocalErrorHandler(previous_);
}

bool KelAlsaErrorSeries::FirstTime(const char *text) {
  const uint64_t hash = TextHash(text);
  for (size_t i = 0; i < count_; ++i) {
    if (seen_[i] == hash) return false;
  }
  // Beyond what it remembers, a series logs every further message.
  if (count_ < kRemembered) seen_[count_++] = hash;
  return true;
}
