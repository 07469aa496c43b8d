// ALSA's own error messages, sent through the library's log instead of
// standard error. Not exported.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

// While one lives, ALSA's error messages on this thread (a device thread's
// series of open tries) go to the log as error lines under `operation`, each
// distinct message once: a card name that names no device costs one line per
// message, not one per try. An application's own handler
// (snd_lib_error_set_handler) still gets them.
class KelAlsaErrorSeries {
 public:
  explicit KelAlsaErrorSeries(const char *operation);
  ~KelAlsaErrorSeries();
  KelAlsaErrorSeries(const KelAlsaErrorSeries &) = delete;
  KelAlsaErrorSeries &operator=(const KelAlsaErrorSeries &) = delete;

  // Whether a message with this text is new to the series; remembers it.
  bool FirstTime(const char *text);
  const char *operation() const { return operation_; }

 private:
  static constexpr size_t kRemembered = 32;
  const char *operation_;
  snd_local_error_handler_t previous_;
  KelAlsaErrorSeries *outer_;
  uint64_t seen_[kRemembered];
  size_t count_ = 0;
};
