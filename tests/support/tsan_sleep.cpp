// Built into every test program of a ThreadSanitizer build. gcc's TSan
// runtime follows each usleep, sleep and nanosleep with a walk over every
// thread of the process under one global lock, only to word a later report
// "as if synchronized via sleep". A full pool of 128 workers, each sleeping
// once a millisecond, saturates that lock: launches and teardowns wait
// minutes for it and its spinning starves the tests beside them. These
// definitions take the sleeps of the program's own code, the library's
// included, straight to clock_nanosleep, which the runtime leaves alone;
// the walk finds and hides no race, so what TSan detects is unchanged.
#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace {

// Sleeps `length` on the monotonic clock; the unslept rest goes to `rest`.
int SleepFor(const timespec *length, timespec *rest) {
  const int err = clock_nanosleep(CLOCK_MONOTONIC, 0, length, rest);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace

extern "C" int nanosleep(const timespec *length, timespec *rest) { return SleepFor(length, rest); }

extern "C" int usleep(useconds_t microseconds) {
  const timespec length{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  return SleepFor(&length, nullptr);
}

extern "C" unsigned int sleep(unsigned int seconds) {
  const timespec length{static_cast<time_t>(seconds), 0};
  timespec rest{0, 0};
  if (SleepFor(&length, &rest) == 0) return 0;
  return static_cast<unsigned int>(rest.tv_sec) + (rest.tv_nsec > 0 ? 1 : 0);
}
