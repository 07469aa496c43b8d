// Carrying out what the life table asks of a stream: posting its pause,
// dropping a refused stream's buffers, closing an open one and freeing one
// that never opened. Not exported.
#pragma once

#include "pcm/kel_pcm_lifecycle.h"
#include "pcm/kel_pcm_record.h"

// Posts a request message for `s` to the worker named `name`; 0 when queued.
int KelPCMPostRequest(const char name[kWorkerNameSize], KelPCM *s, int32_t item);

// Carries out `action` for `s`, which the caller's event returned; `worker`
// is where a pause goes. The actions that open or resume a stream are the
// play callback's own and do nothing here.
void KelCarryOutPCMAction(KelPCM *s, KelStreamAction action, const char worker[kWorkerNameSize]);

// Applies `event` and carries out its action.
void KelPCMStreamEvent(KelPCM *s, KelStreamEvent event, const char worker[kWorkerNameSize]);

// A converted playback direction's resampler holds the last few
// milliseconds of the sound; two chunks of silence push them out to the
// card before its device is closed (kel_pcm_pump.cpp).
void KelPCMFlushPlaybackConverter(KelPCM *s);
