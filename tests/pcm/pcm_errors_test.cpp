// Every failure reaches the application with its reason: errno beside each
// null a play request returns, the same codes from the two-worker request,
// and a text for every code.
#include <errno.h>

#include "include/kel_error.h"
#include "pcm_sim.h"
#include "support/test_device.h"

namespace {

using namespace pcmsim;

class Errors : public ::testing::Test {
 protected:
  testdev::Installed device_;
};

enum class Ask { kNoDescription, kRefusedRate, kNoDirection, kNotMade, kBusyWorker };

struct NullCase {
  Ask ask;
  int expectedErrno;
  bool handle;  // a refused handle comes back, with errno set all the same
  const char *name;
};

class RequestErrno : public Errors, public ::testing::WithParamInterface<NullCase> {};

TEST_P(RequestErrno, TellsWhyNoStreamPlays) {
  const NullCase c = GetParam();
  KelPCMFormat card = Block("tdev12", 16000, 1);
  Endpoint e;
  KelPCMConfig cfg = Config(KELPCM_PLAYBACK, &card, nullptr, &kEndpointOps, &e);
  KelPCM *live = nullptr;
  switch (c.ask) {
    case Ask::kNoDescription:
      break;
    case Ask::kRefusedRate:
      cfg.playback.sampleRate = 44100;
      break;
    case Ask::kNoDirection:
      cfg.playMode = KELPCM_LOOP;
      break;
    case Ask::kNotMade:
      cfg.deviceType = 2;
      break;
    case Ask::kBusyWorker:
      live = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
      ASSERT_NE(nullptr, live);
      break;
  }
  errno = 0;
  KelPCM *pcm = KelPCMSendMsg(c.ask == Ask::kNoDescription ? nullptr : &cfg, KEL_THREAD_PLAY);
  EXPECT_EQ(c.expectedErrno, errno);
  EXPECT_EQ(c.handle, pcm != nullptr);
  if (c.ask != Ask::kNoDescription && c.ask != Ask::kNoDirection) {
    KelPCM *cap = nullptr;
    KelPCM *ply = nullptr;
    EXPECT_EQ(-c.expectedErrno, KelPCMSendMsg2(&cfg, &cap, &ply, KEL_THREAD_PLAY));
    if (ply != nullptr) {
      KelPCMSendMsg2(&cfg, &cap, &ply, KEL_THREAD_PAUSE);
      EXPECT_TRUE(PauseCompleted(ply));
    }
  }
  for (KelPCM *handle : {pcm, live}) {
    if (handle == nullptr) continue;
    cfg.privatebuffer = handle;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(handle));
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, RequestErrno,
                         ::testing::Values(NullCase{Ask::kNoDescription, EINVAL, false, "NoDescription"},
                                           NullCase{Ask::kRefusedRate, EINVAL, false, "RefusedDescription"},
                                           NullCase{Ask::kNoDirection, EINVAL, false, "NoDirection"},
                                           NullCase{Ask::kNotMade, EINVAL, false, "CreationRefused"},
                                           NullCase{Ask::kBusyWorker, EBUSY, true, "BusyWorker"}),
                         [](const ::testing::TestParamInfo<NullCase> &info) { return info.param.name; });

// The codes the library returns and those a device reports, ALSA's own
// included, each have a text of their own.
TEST(ErrorTexts, EveryCodeHasAText) {
  EXPECT_STREQ("Success", KelStrError(0));
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {-EINVAL, "Invalid argument"},   {EINVAL, "Invalid argument"},  {-EBUSY, "Device or resource busy"},
      {-ENODEV, "No such device"},     {EPERM, "Operation not permitted"}, {-ETIMEDOUT, "Connection timed out"},
      {-EDEADLK, "Resource deadlock avoided"}, {-EPIPE, "Broken pipe"}, {-ESTRPIPE, "Streams pipe error"},
      {-SND_ERROR_INCOMPATIBLE_VERSION, "Sound protocol is not compatible"},
  };
  for (const auto &c : cases) EXPECT_STREQ(c.text, KelStrError(c.code)) << c.code;
  EXPECT_NE(nullptr, KelStrError(INT32_MIN));
}

}  // namespace

namespace {

// A callback that ends its data is seen in the status: the stream stays
// open until its pause, and says its data has ended.
TEST_F(Errors, TheEndOfDataIsSeenInTheStatus) {
  KelPCMFormat card = Block("tdev13", 16000, 1);
  for (int mode : {KELPCM_PLAYBACK, KELPCM_CAPTURE}) {
    Endpoint e;
    e.endAfter = 5;
    KelPCMConfig cfg = Config(mode, &card, &card, &kEndpointOps, &e);
    KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
    ASSERT_NE(nullptr, pcm) << mode;
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(pcm).dataEnded == 1; }, Limit(2000))) << mode;
    EXPECT_EQ(KELPCM_STREAM_OPEN, StatusOf(pcm).state) << mode;
    EXPECT_EQ(6, e.calls.load()) << mode;
    cfg.privatebuffer = pcm;
    KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
    EXPECT_TRUE(PauseCompleted(pcm)) << mode;
  }
}

}  // namespace
