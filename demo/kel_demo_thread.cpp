// Thread framework demo: a named worker without callbacks gets a callback
// table installed and removed twice by a second thread, is stopped by a
// SYSTEM STOP message and destroyed.
#include "kel_demo.h"
#include "kel_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "demo/kel_demo_thread_internal.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {
constexpr char kDemoThreadName[] = "123123 thread";
constexpr unsigned kSecondThreadSleepSeconds = 5;
}  // namespace

// The demo's callbacks only trace that they ran.
static int32_t TraceCallback(const char *name, void *arg) {
  LOG_DEBUG("%s %p", name, arg);
  return 0;
}

extern "C" int32_t KelStop(void *arg) { return TraceCallback(__func__, arg); }
extern "C" int32_t KelNew(void *arg) { return TraceCallback(__func__, arg); }
extern "C" int32_t KelPause(void *arg) { return TraceCallback(__func__, arg); }
extern "C" int32_t KelPlay(void *arg) { return TraceCallback(__func__, arg); }
extern "C" int32_t KelContinue(void *arg) { return TraceCallback(__func__, arg); }

// One writable table for every run: the demo clears its onNew slot, and the
// slot stays cleared for the rest of the process.
static KelThreadOps thread_ops = {KelStop, KelNew, KelPause, KelPlay, KelContinue};

const KelThreadOps &KelDemoThreadOps() { return thread_ops; }

extern "C" void *testKelThread(void *arg) {
  (void)arg;
  KelRegisterStateCallBack(kDemoThreadName, thread_ops);
  KelDeregisterStateCallBack(kDemoThreadName, thread_ops);
  thread_ops.onNew = nullptr;
  KelRegisterStateCallBack(kDemoThreadName, thread_ops);
  KelDeregisterStateCallBack(kDemoThreadName, thread_ops);
  sleep(kSecondThreadSleepSeconds);
  return nullptr;
}

extern "C" int testKelThreadMultipleThread(void) {
  const int32_t launched = KelLaunchThreadSimple(kDemoThreadName);
  if (launched < 0 && launched != -EBUSY) {
    return launched;
  }
  pthread_t second;
  const int created = pthread_create(&second, nullptr, testKelThread, const_cast<char *>(kDemoThreadName));
  if (created == 0) {
    pthread_join(second, nullptr);
  } else {
    LOG_ERR("pthread_create %s", strerror(created));
  }
  KelPutMsg(KelCreateMsg(kDemoThreadName, nullptr, KEL_THREAD_STOP, 1));
  KelDeregisterStateCallBack(kDemoThreadName, thread_ops);
  KelDestroyUnlimitThreadByName(kDemoThreadName);
  // The worker tears itself down at its next poll; nothing is left for this
  // thread to do, so it returns 0 rather than spinning.
  return 0;
}
