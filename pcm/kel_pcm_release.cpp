// Carrying out the life table's actions on a stream.
#include "pcm/kel_pcm_release.h"

#include <string.h>
#include <unistd.h>

#include "kel_thread.h"
#include "pcm/kel_pcm_registry.h"

int KelPCMPostRequest(const char name[kWorkerNameSize], KelPCM *s, int32_t item) {
  static_assert(sizeof(KelMsg::name) == kWorkerNameSize, "worker names fill a message's name");
  KelMsg msg;
  memset(&msg, 0, sizeof(msg));
  memcpy(msg.name, name, sizeof(msg.name));
  msg.name[sizeof(msg.name) - 1] = '\0';
  msg.arg = s;
  msg.item = item;
  return KelUserSendMsg(&msg);
}

static void KelClosePipeEnd(KelPCM *s) {
  if (s->pipeFd != 0) {
    close(s->pipeFd);
    s->pipeFd = 0;
  }
}

// A pause that cannot reach its worker (gone, or never there) releases a
// stream the worker never opened here; an open stream is its worker's
// teardown's to release.
static void KelPCMPostPause(KelPCM *s, const char worker[kWorkerNameSize]) {
  if (worker[0] != '\0' && KelPCMPostRequest(worker, s, KEL_THREAD_PAUSE) == 0) return;
  char none[kWorkerNameSize] = {};
  KelCarryOutPCMAction(s, KelPCMWorkerGone(s), none);
}

void KelCarryOutPCMAction(KelPCM *s, KelStreamAction action, const char worker[kWorkerNameSize]) {
  switch (action) {
    case KelStreamAction::kPostPause:
      KelPCMPostPause(s, worker);
      return;
    case KelStreamAction::kDrop:
      // The other half of a loop sees the pipe close instead of waiting on it.
      KelClosePipeEnd(s);
      KelPCMClockDetach(s);
      KelPCMFormatRelease(&s->capture);
      KelPCMFormatRelease(&s->playback);
      return;
    case KelStreamAction::kCloseAndFree:
      s->times = 0;
      // The close plays what the device ring holds, then drains the card:
      // the converter's last frames go in first.
      KelPCMFlushPlaybackConverter(s);
      KelPCMdoClose(s);
      KelPCMFree(&s);
      return;
    case KelStreamAction::kFreeUnplayed:
      KelClosePipeEnd(s);
      KelPCMFree(&s);
      return;
    case KelStreamAction::kNone:
    case KelStreamAction::kOpen:
    case KelStreamAction::kResume:
    case KelStreamAction::kRetain:
      return;
  }
}

void KelPCMStreamEvent(KelPCM *s, KelStreamEvent event, const char worker[kWorkerNameSize]) {
  char target[kWorkerNameSize];
  memcpy(target, worker, kWorkerNameSize);
  KelCarryOutPCMAction(s, KelApplyPCMEvent(s, event, target), target);
}
