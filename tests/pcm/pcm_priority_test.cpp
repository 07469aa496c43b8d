// A stream of a user without the privilege for real-time scheduling plays
// all the same, at normal priority, and its status says so.
#include <sys/stat.h>
#include <sys/wait.h>

#include "include/kel_pcm_io.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;
using simcard::SimCard;

class Priority : public SimTest {};

constexpr int kChunks = 100;

// In the child, as the unprivileged user: 0 when the stream played and ran
// at normal priority, else the number of the first check that failed.
int PlayWithoutPrivilege() {
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
  Endpoint e;
  e.endAfter = kChunks;
  KelPCMFormat card = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &e);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == nullptr) return 11;
  if (!WaitUntil([&] { return StatusOf(pcm).dataEnded == 1; }, Limit(5000))) return 12;
  const KelPCMStreamStatus st = StatusOf(pcm);
  if (st.playback.device != KELPCM_DEVICE_RUNNING) return 13;
  if (st.playback.realtime != 0) return 14;
  if (KelPCMDrain(pcm, 5000) != 0) return 15;
  return 0;
}

TEST_F(Priority, WithoutRealTimePrivilegeAStreamPlaysEveryFrame) {
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) _exit(PlayWithoutPrivilege());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  const simcard::PatternReport r = simcard::CheckPattern(SimCard::ReadPlayedSamples("sim0"), 2);
  const int64_t allowed = Relaxed() ? kChunks * 480 / 20 : 0;
  ExpectPattern(r, kChunks * 480 - allowed);
  EXPECT_LE(r.first_index, allowed) << r.Describe();
  EXPECT_EQ(kChunks * 480 - 1, r.last_index) << r.Describe();
}

}  // namespace
