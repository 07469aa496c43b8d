/* Ostrel blocking stream I/O: writes and reads that wait for the ring
 * instead of overwriting or handing over silence, and a drain that returns
 * once everything handed over has been played. For streams made without
 * callbacks (the ring-fed ones); every call is safe from any application
 * thread, and a pause or stop from another thread wakes a waiting call at
 * once. They wait, so never call them from a stream's callbacks (its
 * worker). */
#ifndef OSTREL_KEL_PCM_IO_H
#define OSTREL_KEL_PCM_IO_H

#include "kel_pcm.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* timeoutMs: how long a call may wait; a negative value waits without a
 * limit, 0 does not wait. */

/* Puts up to `bytes` bytes into the playback ring, waiting for room; never
 * overwrites what the ring holds. Returns the bytes taken (fewer only when
 * the time ran out or the stream went meanwhile), or, when none were taken,
 * -ETIMEDOUT (the time ran out), -EAGAIN (timeoutMs 0 and no room), -ENODEV
 * (no such stream, or it is being paused or released) or -EINVAL. */
KEL_API int KelPCMWrite(KelPCM *pcm, const void *buf, int bytes, int timeoutMs);

/* Takes up to `bytes` bytes of captured audio from the capture ring, in
 * whole frames, waiting until that many are held: only frames the card
 * captured, never silence in their place. Returns the bytes taken (fewer
 * only when the time ran out or the stream went meanwhile), or, when none
 * were taken, the codes of KelPCMWrite. */
KEL_API int KelPCMRead(KelPCM *pcm, void *buf, int bytes, int timeoutMs);

/* Asks for the stream's pause once its playback ring has been played out
 * (to its last partial chunk), and waits until the stream is released:
 * everything handed over, through callbacks or the ring, has reached the
 * card. Returns 0, -ETIMEDOUT when the time ran out first (the pause may
 * still be under way), -EBUSY for a stream that was refused (it is
 * released) or -ENODEV for a handle the library does not know. */
KEL_API int KelPCMDrain(KelPCM *pcm, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_PCM_IO_H */
