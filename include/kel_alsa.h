/* Ostrel ALSA device backend: one device context per open stream direction,
 * with its own device thread and a byte ring of 10 ms chunks. These are the
 * functions the stream engine's KelPCMDevOps table points at. */
#ifndef OSTREL_KEL_ALSA_H
#define OSTREL_KEL_ALSA_H

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The device context; its callers hold it only as an untyped handle. */
typedef struct KelALSAContext KelALSAContext;

/* Threads: a context is opened and closed by the one thread that owns it
 * (the stream's worker, in the engine), never by its device thread; Read
 * and Write are for that owner too and only try the ring's lock, so they
 * never wait on the device thread. */

/* Opens one direction of card `cardname`: mode 2 captures, any other mode
 * plays. Stores the new context in *hctx and returns 0, or returns a negative
 * error number and stores nothing. The card itself is opened afterwards by
 * the context's device thread. */
KEL_API int KelPCMALSAOpen(void **hctx, const char *cardname, int channels, int mode, int rate);

/* Stops and joins the device thread, frees the context and clears *hctx.
 * A playback context first plays what its ring still holds and drains the
 * card, so the last frame written is heard: Close can take as long as what
 * was queued, at most the ring's 320 ms plus the card's 150 ms. A capture
 * context stops at once. Accepts a null pointer and a cleared handle.
 * Returns 0. */
KEL_API int KelPCMALSAClose(void **hctx);

/* Fills `buffer` with the oldest `bytes` bytes held, or with silence when
 * they are not ready. Returns 0, or -EAGAIN when the silence stands for
 * nothing at all: a capture ring builds its start-up cushion (before the
 * card's first frames, and again after a capture XRUN), and the caller is
 * to deliver nothing for this read. The last argument is not used. */
KEL_API int KelPCMALSARead(void *hctx, void *buffer, int bytes, int framePerBytes);

/* Appends `bytes` bytes, dropping as many of the oldest when the ring is
 * full. Returns 0; the last argument is not used. */
KEL_API int KelPCMALSAWrite(void *hctx, const void *buffer, int bytes, int framePerBytes);

/* Installed for completeness; both return 0 and change nothing. */
KEL_API int KelPCMALSAConnected(void *hctx, int arg);
KEL_API int KelPCMALSAFlush(void *hctx);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_ALSA_H */
