/*
 * Works out how long a paced loop should sleep before its next period, and supplies the monotonic
 * microsecond clock behind it. KelCountWaitTimeUs places the deadline on a grid from the base
 * time, so one late wake-up does not shift later deadlines. It reads the time through PacingNow,
 * which uses KelUpTicksUs unless a replacement clock is set.
 */
#include "kel_time.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include "time/kel_log.h"
#include "time/kel_time_internal.h"

KEL_DEFINE_LOG()

namespace {
constexpr uint64_t kMaxPeriodUs = 1000000;
constexpr uint64_t kLongWaitPeriods = 4;

std::atomic<KelClockSource> pacing_clock{nullptr};

// A difference in microseconds as the int32 result, saturated at its limits:
// a wait beyond them is still a wait and a lateness still a lateness.
int32_t SaturatedWait(uint64_t magnitude, bool late) {
  if (late) {
    // Negating after the cast works up to 2147483647; a lateness of 2147483648 or more does not
    // fit the cast and becomes INT32_MIN.
    return magnitude >= static_cast<uint64_t>(INT32_MAX) + 1 ? INT32_MIN : -static_cast<int32_t>(magnitude);
  }
  return magnitude >= static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint64_t PacingNow() {
  KelClockSource source = pacing_clock.load(std::memory_order_relaxed);
  return source != nullptr ? source() : KelUpTicksUs();
}
}  // namespace

void KelSetPacingClockForTest(KelClockSource source) {
  pacing_clock.store(source, std::memory_order_relaxed);
}

extern "C" uint64_t KelUpTicksUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000ull + static_cast<uint64_t>(now.tv_nsec) / 1000ull;
}

extern "C" int32_t KelCountWaitTimeUs(uint64_t baseTimeUs, uint64_t perTimeUs, uint64_t times) {
  // A period of 0 passes: the limit is then 0 too, and any lateness at all is returned as
  // negative.
  if (perTimeUs > kMaxPeriodUs) {
    LOG_ERR("baseTimeUs %lld perTimeUs %lld times %lld input error.", static_cast<long long>(baseTimeUs),
            static_cast<long long>(perTimeUs), static_cast<long long>(times));
    return 0;
  }
  const uint64_t next = baseTimeUs + perTimeUs * times;
  const uint64_t now = PacingNow();
  const uint64_t limit = kLongWaitPeriods * perTimeUs;
  // Comparing before subtracting keeps the unsigned difference from wrapping.
  if (now < next) {
    const uint64_t wait = next - now;
    if (wait > limit) {
      LOG_ERR("We Need sleep a long time nextMs %llu realMs %llu perTimeMs %llu wait %d ms",
              static_cast<unsigned long long>(next / 1000), static_cast<unsigned long long>(now / 1000),
              static_cast<unsigned long long>(perTimeUs / 1000), static_cast<int>(wait / 1000));
    }
    return SaturatedWait(wait, false);
  }
  if (now == next) {
    return 0;
  }
  const uint64_t late = now - next;
  // With base 0, period 10000 and times 3, the deadline is 30000: at 70000 the result is 0, at
  // 75000 it is -45000.
  if (late <= limit) {
    return 0;
  }
  LOG_ERR("We can't sleep baseTimeUs %llu nextMs %llu realMs %llu perTimeMs %llu wait %d ms times %llu",
          static_cast<unsigned long long>(baseTimeUs), static_cast<unsigned long long>(next / 1000),
          static_cast<unsigned long long>(now / 1000), static_cast<unsigned long long>(perTimeUs / 1000),
          static_cast<int>(late / 1000), static_cast<unsigned long long>(times));
  return SaturatedWait(late, true);
}
