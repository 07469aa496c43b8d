// Counts the device rings' busy locks as they happen. The backend only ever
// try-locks a ring, and a busy lock costs a chunk: a read gives silence, a
// write is discarded. This program's own pthread_mutex_trylock stands in
// front of the C library's and counts the refusals by the backend function
// that asked, so the chunks put down to a busy lock can be checked against
// the busy locks that really happened.
#pragma once

namespace soak {

struct BusyLocks {
  bool counted = false;  // false when the probe is not in effect (sanitized builds)
  long reads = 0;        // KelPCMALSARead found the ring busy: a chunk of silence
  long writes = 0;       // KelPCMALSAWrite found the ring busy: a chunk discarded
};

BusyLocks CountedBusyLocks();

}  // namespace soak
