/* Ostrel stream latency: a play request that asks for less latency than the
 * default, for streams that carry a conversation (a phone call, a voice
 * assistant) or feed an echo canceller. The status query (kel_pcm_status.h)
 * tells each direction's current delay in `delayUs`. */
#ifndef OSTREL_KEL_PCM_LATENCY_H
#define OSTREL_KEL_PCM_LATENCY_H

#include "kel_pcm.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The latencies a stream may ask for, in milliseconds. */
#define KELPCM_LATENCY_MIN_MS 20
#define KELPCM_LATENCY_MAX_MS 150

/* As KelPCMSendMsg(cfg, KEL_THREAD_PLAY), with a target latency for each
 * direction of the stream: the card's buffer, the device ring's start-up
 * cushion and the wait before a playback card opens scale with it (no wait
 * below 100 ms), and so does the pre-fill of a ring-fed stream. 0 asks for
 * the default (150 ms); a value between 1 and 19 gives 20 ms and one above
 * 150 gives 150 ms. What is queued is the card's buffer and the cushion:
 * at 20 ms a frame reaches the card about 30 ms after its hand-over. The stream is paused as any other
 * (KelPCMSendMsg(cfg, KEL_THREAD_PAUSE) with the handle).
 * Returns the handle, or null with errno set as KelPCMSendMsg sets it;
 * a negative latency gives null and EINVAL. */
KEL_API KelPCM *KelPCMPlayWithLatency(const KelPCMConfig *cfg, int latencyMs);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_PCM_LATENCY_H */
