// An application's log handler receives a stream's lines, in place of
// standard output, from the request and from the stream's worker.
#include <mutex>
#include <string>
#include <vector>

#include "include/kel_log.h"
#include "pcm_sim.h"

namespace {

using namespace pcmsim;

class LogHookStream : public SimTest {};

struct Lines {
  std::mutex mutex;
  std::vector<std::string> all;  // "operation|text"

  static void Take(uint32_t, const char *operation, const char *text, void *user) {
    Lines *self = static_cast<Lines *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->all.push_back(std::string(operation) + "|" + text);
  }
  bool Has(const std::string &operation, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string &line : all) {
      if (line.compare(0, operation.size() + 1 + text.size(), operation + "|" + text) == 0) return true;
    }
    return false;
  }
};

TEST_F(LogHookStream, AStreamsLinesReachTheHandlerAndNoneStandardOutput) {
  Lines got;
  Endpoint source;
  source.endAfter = 20;
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  LogCapture log;
  ASSERT_EQ(0, KelSetLogHandler(&Lines::Take, &got));
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  ASSERT_TRUE(WaitUntil([&] { return got.Has("KelPCMContinue", "pcm->outputData Full"); }, Limit(5000)));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"}));
  // What reached standard output while the handler was set: the worker may
  // log again (to standard output) once it is cleared.
  const std::string printed = log.Text();
  EXPECT_EQ(0, KelSetLogHandler(nullptr, nullptr));

  EXPECT_TRUE(got.Has("KelPCMdoOpen", "startLatencyMs start 50000 "));
  EXPECT_TRUE(got.Has("KelPCMPrint", "KELPCM_PLAYBACK !!!"));
  EXPECT_EQ(std::string::npos, printed.find("[Ostrel]")) << printed;
}

}  // namespace
