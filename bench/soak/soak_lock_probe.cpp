#include "bench/soak/soak_lock_probe.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

// Sanitizers intercept the mutex calls themselves; there the probe stays out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_PROBE_LOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_PROBE_LOCKS 0
#endif
#endif
#ifndef OSTREL_PROBE_LOCKS
#define OSTREL_PROBE_LOCKS 1
#endif

namespace {

std::atomic<long> busy_reads{0};
std::atomic<long> busy_writes{0};

using TrylockFn = int (*)(pthread_mutex_t *);

[[maybe_unused]] TrylockFn RealTrylock() {
  static const TrylockFn real = reinterpret_cast<TrylockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  return real;
}

// Refusals are rare, so naming the caller through dladdr costs nothing in
// the common case. The caller must lie inside the named function's own code:
// dladdr names the nearest exported symbol below any address.
[[maybe_unused]] void CountRefusal(void *caller) {
  Dl_info info{};
  void *entry = nullptr;
  if (dladdr1(caller, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_sname == nullptr || entry == nullptr) return;
  const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
  const auto from = reinterpret_cast<uintptr_t>(info.dli_saddr);
  const auto at = reinterpret_cast<uintptr_t>(caller);
  if (at < from || at >= from + symbol->st_size) return;
  if (strcmp(info.dli_sname, "KelPCMALSARead") == 0) busy_reads.fetch_add(1, std::memory_order_relaxed);
  if (strcmp(info.dli_sname, "KelPCMALSAWrite") == 0) busy_writes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if OSTREL_PROBE_LOCKS
extern "C" __attribute__((visibility("default"), noinline)) int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  const int result = RealTrylock()(mutex);
  if (result == EBUSY) CountRefusal(__builtin_return_address(0));
  return result;
}
#endif

namespace soak {

BusyLocks CountedBusyLocks() {
  BusyLocks locks;
  locks.counted = OSTREL_PROBE_LOCKS != 0;
  locks.reads = busy_reads.load();
  locks.writes = busy_writes.load();
  return locks;
}

}  // namespace soak
