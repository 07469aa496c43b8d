// Test seam: replaces the clock that pacing reads. Not exported.
#pragma once

#include <cstdint>

using KelClockSource = uint64_t (*)(void);

// Sets the clock that KelCountWaitTimeUs reads; null restores KelUpTicksUs.
void KelSetPacingClockForTest(KelClockSource source);
