/* Ostrel monotonic clock and pacing. */
#ifndef OSTREL_KEL_TIME_H
#define OSTREL_KEL_TIME_H

#include <stdint.h>

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds of the monotonic clock. Any thread. */
KEL_API uint64_t KelUpTicksUs(void);

/* Wait before tick `times` of the grid base + n * per: positive to wait,
 * 0 to go on now, negative by how much the caller is late. Any thread. */
KEL_API int32_t KelCountWaitTimeUs(uint64_t baseTimeUs, uint64_t perTimeUs, uint64_t times);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_TIME_H */
