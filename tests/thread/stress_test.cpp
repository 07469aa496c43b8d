// Many threads launching, playing, posting and destroying over a few names.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "tests/support/sanitized.h"
#include "tests/thread/thread_test_util.h"

using namespace thread_test;
using std::chrono::milliseconds;

namespace {

constexpr int kNames = 8;
constexpr int kOwners = 4;  // each launches and destroys two of the names
constexpr int kPosters = 3;
constexpr int kCycles = 200;

std::atomic<int> continues{0};

int32_t Succeed(void *) { return 0; }
int32_t Continue(void *) {
  continues.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

const KelThreadOps kStreamOps = {Succeed, Succeed, Succeed, Succeed, Continue};

std::string NameOf(int index) { return "stress" + std::to_string(index); }

struct OwnerResult {
  int launches = 0;
  int launch_failures = 0;
  int slow_teardowns = 0;
  int destroy_failures = 0;
};

// A worker tears down within a few polls; a sanitized build polls several
// times slower, and more so beside other tests' full pools.
const milliseconds kPromptTeardown(kSanitizedBuild ? 250 : 50);

bool Gone(const std::string &name, OwnerResult *result) {
  if (WaitGone(name.c_str(), kPromptTeardown)) return true;
  ++result->slow_teardowns;
  return WaitGone(name.c_str());
}

void Own(int owner, OwnerResult *result) {
  std::mt19937 random(owner);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::string name = NameOf(owner * 2 + cycle % 2);
    // Posts that reach the name while it launches are kept, so every launch
    // of a free name succeeds.
    const int32_t launched = KelLaunchThread(name.c_str(), kStreamOps);
    if (launched != 0) {
      ++result->launch_failures;
      continue;
    }
    ++result->launches;
    PostUser(name.c_str(), KEL_THREAD_PLAY);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    if (KelDestroyThreadByName(name.c_str()) != 0) ++result->destroy_failures;
    Gone(name, result);
  }
}

void Post(int poster, const std::atomic<bool> *done) {
  std::mt19937 random(100 + poster);
  while (!done->load()) {
    const std::string name = NameOf(random() % kNames);
    switch (random() % 6) {
      case 0: PostUser(name.c_str(), KEL_THREAD_PLAY); break;
      case 1: PostUser(name.c_str(), KEL_THREAD_PAUSE); break;
      case 2: PostSystem(name.c_str(), KEL_THREAD_PAUSE); break;
      case 3: PostSystem(name.c_str(), KEL_THREAD_CONTINUE); break;
      case 4: KelGetThreadRunningByName(name.c_str()); break;
      default: KelGetThreadEmptyPool("probe"); break;  // a scan racing the claims
    }
    std::this_thread::sleep_for(std::chrono::microseconds(getenv("OSTREL_SLOW_TARGET") ? 3000 : 300));
  }
}

TEST(ThreadStress, LaunchPlayPostDestroyOverEightNames) {
  OwnerResult results[kOwners];
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) posters.emplace_back(Post, i, &done);
  std::vector<std::thread> owners;
  for (int i = 0; i < kOwners; ++i) owners.emplace_back(Own, i, &results[i]);
  for (auto &owner : owners) owner.join();
  done = true;
  for (auto &poster : posters) poster.join();

  for (const OwnerResult &r : results) {
    EXPECT_EQ(r.launches, kCycles);
    EXPECT_EQ(r.launch_failures, 0);
    EXPECT_EQ(r.destroy_failures, 0);
    EXPECT_EQ(r.slow_teardowns, 0);
  }
  EXPECT_GT(continues.load(), 0);
  // No slot lost: every record is free again, and the pool grew only by the
  // few records that concurrent scans needed.
  int allocated = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    KelThread *t = kelThreadPools[slot];
    if (t == nullptr) continue;
    ++allocated;
    EXPECT_EQ(KelCheckThreadDisable(t), 1) << slot;
    EXPECT_EQ(Snap(t).tid, pthread_t{}) << slot;
  }
  EXPECT_LE(allocated, kNames + kOwners + kPosters);
}

}  // namespace
