// Worker names: "<card>_ply", "<card>_cap" or "<capture card>_<playback
// card>_loop", shortened to fit 31 characters, and never the same for two
// different cards (or card pairs) while both are in use. Not exported.
#pragma once

#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"

// The worker a description's requests go to; the empty name for a
// description without a direction.
void KelPCMWorkerName(const KelPCMConfig *cfg, char name[kWorkerNameSize]);
// The worker of one direction of a two-worker request ("cap" or "ply").
void KelPCMDirectionWorkerName(const KelPCMFormat *b, const char *suffix, char name[kWorkerNameSize]);
// The worker of that name stopped: its name may serve another card.
void KelPCMForgetWorkerName(const char *name);
