// Test seam of the thread demo. Not exported.
#pragma once

#include "kel_thread.h"

// The callback table that the thread demo installs on its worker.
const KelThreadOps &KelDemoThreadOps();
