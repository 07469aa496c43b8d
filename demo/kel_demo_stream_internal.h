// Test seam of the file-backed stream demos. Not exported.
#pragma once

#include <cstdint>

// Sets the size of the loaded file that pcm_inputData serves chunks up to,
// as a demo's preamble does, for tests that hand the engine a file image of
// their own.
void KelDemoSetFileSizeForTest(int64_t bytes);
