#include "bench/soak/soak_lock_probe.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "bench/soak/soak_build.h"

namespace {

std::atomic<long> busy_reads{0};
std::atomic<long> busy_writes{0};

}  // namespace

#if !OSTREL_SOAK_SANITIZED
namespace {

using TrylockFn = int (*)(pthread_mutex_t *);

TrylockFn RealTrylock() {
  static const TrylockFn real = reinterpret_cast<TrylockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  return real;
}

// The exported function whose own code holds `caller`, or null. dladdr names
// the nearest exported symbol below any address, so the size is checked.
const char *ExportedFunctionAt(void *caller) {
  Dl_info info{};
  void *entry = nullptr;
  if (dladdr1(caller, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_sname == nullptr || entry == nullptr) {
    return nullptr;
  }
  const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
  const auto from = reinterpret_cast<uintptr_t>(info.dli_saddr);
  const auto at = reinterpret_cast<uintptr_t>(caller);
  return at >= from && at < from + symbol->st_size ? info.dli_sname : nullptr;
}

// Refusals are rare, so naming their caller costs nothing in the common
// case. A compiler may inline Read and Write into the device thread's loop;
// a device thread ("ALSAp_..." or "ALSAc_...") try-locks nothing but its
// ring, so its direction tells which of the two refused.
void CountRefusal(void *caller) {
  const char *function = ExportedFunctionAt(caller);
  bool read = function != nullptr && strcmp(function, "KelPCMALSARead") == 0;
  bool write = function != nullptr && strcmp(function, "KelPCMALSAWrite") == 0;
  if (function == nullptr) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    read = strncmp(name, "ALSAp", 5) == 0;   // playback: the device thread reads the ring
    write = strncmp(name, "ALSAc", 5) == 0;  // capture: the device thread writes it
  }
  if (read) busy_reads.fetch_add(1, std::memory_order_relaxed);
  if (write) busy_writes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" __attribute__((visibility("default"), noinline)) int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  const int result = RealTrylock()(mutex);
  if (result == EBUSY) CountRefusal(__builtin_return_address(0));
  return result;
}
#endif

namespace soak {

BusyLocks CountedBusyLocks() {
  BusyLocks locks;
  locks.counted = !OSTREL_SOAK_SANITIZED;
  locks.reads = busy_reads.load();
  locks.writes = busy_writes.load();
  return locks;
}

}  // namespace soak
