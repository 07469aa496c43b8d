// Engine log lines carry the operation that logs them in their "[function]"
// field, whichever helper prints them: tooling on the head units scrapes them.
#include "pcm_sim.h"

namespace {

using namespace pcmsim;

class LogNames : public SimTest {};

// The "[name][" prefix of a line whose text follows it.
bool LoggedBy(LogCapture &log, const std::string &operation, const std::string &text) {
  const std::string all = log.Text();
  const std::string prefix = "[" + operation + "][";
  // The same operation may log many lines, so the scan goes on from one character past each hit
  // until one of them carries the text.
  for (size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1)) {
    // Searching from the end of the prefix finds the bracket that closes the second field. The
    // text has to start right after it, so a caller can give just the beginning of a message and
    // leave out values that vary, such as a pointer.
    const size_t body = all.find(']', at + prefix.size());
    if (body != std::string::npos && all.compare(body + 1, text.size(), text) == 0) return true;
  }
  return false;
}

TEST_F(LogNames, OpenPumpAndPrintLinesNameTheirOperation) {
  Endpoint source;
  source.endAfter = 20;  // the data ends: "pcm->outputData Full"
  KelPCMFormat ply = Block("sim0", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  LogCapture log;
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  ASSERT_NE(nullptr, pcm);
  // The pause waits for this line because a stream released earlier might never reach the end of
  // its data, and the KelPCMContinue check below would then fail.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("pcm->outputData Full"); }, Limit(5000)));
  ASSERT_TRUE(PauseStream(cfg, pcm, {"ALSAp_sim0"}));

  EXPECT_TRUE(LoggedBy(log, "KelPCMdoOpen", "startLatencyMs start 50000 ")) << log.Text();
  EXPECT_TRUE(LoggedBy(log, "KelPCMdoOpen", "startLatencyMs  end  50000 ")) << log.Text();
  EXPECT_TRUE(LoggedBy(log, "KelPCMContinue", "pcm->outputData Full")) << log.Text();
  EXPECT_TRUE(LoggedBy(log, "KelPCMPrint", "KELPCM_PLAYBACK !!!")) << log.Text();
}

TEST_F(LogNames, LookupsAndTwoWorkerRequestsNameTheirOperation) {
  LogCapture log;
  int16_t byte = 0;
  // The address of a local that was never created as a stream makes the lookup fail: the put
  // returns 0 and the lookup logs its own line.
  KelPCM *never = reinterpret_cast<KelPCM *>(&byte);
  EXPECT_EQ(0, KelPCMPutData(never, KELPCM_PLAYBACK, &byte, sizeof(byte)));

  Endpoint source;
  KelPCMFormat ply = Block("sim1", 48000, 2);
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &ply, nullptr, &kEndpointOps, &source);
  KelPCM *cap = nullptr;
  KelPCM *out = nullptr;
  ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &cap, &out, KEL_THREAD_PLAY));
  ASSERT_NE(nullptr, out);
  ASSERT_TRUE(WaitCalls(source, 3));
  ASSERT_EQ(0, KelPCMSendMsg2(&cfg, &cap, &out, KEL_THREAD_PAUSE));
  ASSERT_TRUE(PauseCompleted(out));
  KelPCMThreadStop("sim1_ply");

  EXPECT_TRUE(LoggedBy(log, "KelFindPCMInList", "Not Find pcm(")) << log.Text();
  EXPECT_TRUE(LoggedBy(log, "KelPCMSendMsg2", "KelPCMSendMsg2 PLAY ")) << log.Text();
  EXPECT_TRUE(LoggedBy(log, "KelPCMSendMsg2", "KelPCMSendMsg2 PAUSE ")) << log.Text();
}

}  // namespace
