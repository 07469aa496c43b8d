// Helpers for the thread framework tests: a recording callback table,
// snapshots of a record taken under its locks, and records driven by hand.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kel_thread.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "thread/kel_thread_internal.h"

namespace thread_test {

constexpr int kSlots = 128;

// Records every callback (item, argument, calling thread) and answers with
// a configurable result per item.
class Recorder {
 public:
  int32_t Call(int item, void *arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_.push_back(item);
    args_.push_back(arg);
    callers_.push_back(pthread_self());
    const int call = ++calls_[item];
    if (item == KEL_THREAD_CONTINUE && continue_end_at_ > 0 && call == continue_end_at_) return continue_end_;
    return results_[item];
  }
  int Calls(int item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[item];
  }
  std::vector<int> Sequence() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequence_;
  }
  std::vector<void *> Args() {
    std::lock_guard<std::mutex> lock(mutex_);
    return args_;
  }
  std::vector<pthread_t> Callers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callers_;
  }
  void SetResult(int item, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[item] = result;
  }
  // The call-th continue callback returns result.
  void EndContinueAt(int call, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    continue_end_at_ = call;
    continue_end_ = result;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_.clear();
    args_.clear();
    callers_.clear();
    for (int &c : calls_) c = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<int> sequence_;
  std::vector<void *> args_;
  std::vector<pthread_t> callers_;
  int calls_[5] = {};
  int32_t results_[5] = {};
  int continue_end_at_ = 0;
  int32_t continue_end_ = 0;
};

inline Recorder &Rec() {
  static Recorder recorder;
  return recorder;
}

template <int Item>
int32_t Record(void *arg) {
  return Rec().Call(Item, arg);
}

inline KelThreadOps RecordingOps() { return {Record<0>, Record<1>, Record<2>, Record<3>, Record<4>}; }
inline KelThreadOps NoOps() { return {nullptr, nullptr, nullptr, nullptr, nullptr}; }

struct Snapshot {
  int32_t state;
  int32_t running;
  int32_t tref;
  int32_t size;
  int32_t enable;
  bool empty;
  pthread_t tid;
  KelThreadOps ops;
  std::string name;
};

// A consistent view of a record, read under its thread and queue locks.
inline Snapshot Snap(KelThread *thread) {
  Snapshot s;
  pthread_mutex_lock(&thread->mutex);
  s.state = thread->state.item;
  s.running = thread->running;
  s.tref = thread->tref;
  s.tid = thread->tid;
  s.ops = thread->ops;
  s.name = thread->name;
  pthread_mutex_lock(&thread->queue.mutex);
  s.size = thread->queue.size;
  s.enable = thread->queue.enable;
  s.empty = thread->queue.list.next == &thread->queue.list;
  pthread_mutex_unlock(&thread->queue.mutex);
  pthread_mutex_unlock(&thread->mutex);
  return s;
}

inline bool SameOps(const KelThreadOps &a, const KelThreadOps &b) {
  return a.onStop == b.onStop && a.onNew == b.onNew && a.onPause == b.onPause && a.onPlay == b.onPlay &&
         a.onContinue == b.onContinue;
}

// A claimed record with an enabled queue and no worker, for driving the
// state machine by hand.
inline KelThread *ClaimRecord(const char *name, KelThreadOps ops = NoOps()) {
  KelThread *thread = KelGetThreadEmptyPool(name);
  if (thread == nullptr) return nullptr;
  pthread_mutex_lock(&thread->mutex);
  KelSetThreadEnable(thread, name);
  KelInitMsgQueue(&thread->queue);
  thread->ops = ops;
  pthread_mutex_unlock(&thread->mutex);
  return thread;
}

inline void SetState(KelThread *thread, int32_t state, int32_t running = 1) {
  pthread_mutex_lock(&thread->mutex);
  thread->state.item = state;
  thread->running = running;
  pthread_mutex_unlock(&thread->mutex);
}

// One transition under the thread lock, as the worker runs it.
inline int32_t Transition(KelThread *thread, int32_t item, void *arg = nullptr) {
  KelMsg msg = {};
  msg.item = item;
  msg.arg = arg;
  pthread_mutex_lock(&thread->mutex);
  const int32_t result = KelStateChange(thread, &msg);
  pthread_mutex_unlock(&thread->mutex);
  return result;
}

struct Taken {
  int32_t item;
  void *arg;
  bool system;
};

// Empties a queue by hand, oldest first.
inline std::vector<Taken> TakeAll(KelThread *thread) {
  std::vector<Taken> taken;
  KelMsg *msg = nullptr;
  while (KelTakeQueueMsg(&thread->queue, &msg) == 0) {
    taken.push_back({msg->item, msg->arg, IsKelMsgSystem(msg)});
    KelFreeMsg(&msg);
  }
  return taken;
}

inline bool WaitFree(KelThread *thread, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  return WaitUntil([thread] { return KelCheckThreadDisable(thread) == 1; }, limit);
}

inline bool WaitGone(const char *name, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  return WaitUntil([name] { return KelGetThreadByName(name) == nullptr; }, limit);
}

inline int32_t PostUser(const char *name, int32_t item, void *arg = nullptr) {
  KelMsg msg = {};
  snprintf(msg.name, sizeof(msg.name), "%s", name);
  msg.item = item;
  msg.arg = arg;
  return KelUserSendMsg(&msg);
}

inline int32_t PostSystem(const char *name, int32_t item, void *arg = nullptr) {
  return KelPutMsg(KelCreateMsg(name, arg, item, 1));
}

inline int SlotOf(const KelThread *thread) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (kelThreadPools[slot] == thread) return slot;
  }
  return -1;
}

// Lines logged by `function` (the "[function][line]" field) whose text,
// after that field, begins with `text`.
inline int CountFrom(LogCapture &log, const std::string &function, const std::string &text) {
  const std::string all = log.Text();
  const std::string field = "[" + function + "][";
  int count = 0;
  for (size_t at = all.find(field); at != std::string::npos; at = all.find(field, at + 1)) {
    const size_t line = at + field.size();
    const size_t close = all.find(']', line);
    if (close == line + 4 && all.compare(close + 1, text.size(), text) == 0) ++count;
  }
  return count;
}

// Whether the thread with kernel id `tid` of this process is asleep (for
// the tests below: blocked on the lock it was sent to wait for). Where its
// state cannot be read, it counts as asleep: the tests then check the same
// outcome without forcing the order.
inline bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t comm_end = stat.rfind(')');
  return comm_end != std::string::npos && stat.compare(comm_end + 1, 3, " S ") == 0;
}

// Runs `body` in a child process; its result is the child's exit status, or
// -1 when it did not end normally within the limit.
template <typename Body>
int RunInChild(Body body, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int result = body();
    fflush(stdout);
    _exit(result);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace thread_test
