/* Ostrel PCM stream engine: stream records, descriptions and requests. */
#ifndef OSTREL_KEL_PCM_H
#define OSTREL_KEL_PCM_H

#include <pthread.h>
#include <stdint.h>

#include "kel_thread.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Play mode bits. */
#define KELPCM_PLAYBACK 1
#define KELPCM_CAPTURE 2
#define KELPCM_LOOP 4

/* The one sample format streams carry, for KelPCMFormat's format and
 * reFormat: signed 16-bit little-endian (ALSA's code for it, so no ALSA
 * header is needed). */
#define KELPCM_FORMAT_S16_LE 2

/* The resampler context of a converted direction. The conversion header
 * completes it with `struct KelResampler { ... };` (no second typedef). */
typedef struct KelResampler KelResampler;

/* Device operations of one direction; each call gets the direction's handle. */
typedef int (*KelPCMDevOpenFn)(void **hctx, const char *cardname, int channels, int mode,
                               int rate);
typedef int (*KelPCMDevCloseFn)(void **hctx);
typedef int (*KelPCMDevReadFn)(void *hctx, void *dst, int len, int framePerBytes);
typedef int (*KelPCMDevWriteFn)(void *hctx, const void *src, int len, int framePerBytes);
typedef int (*KelPCMDevConnectedFn)(void *hctx, int arg);
typedef int (*KelPCMDevFlushFn)(void *hctx);

typedef struct KelPCMDevOps {
  KelPCMDevOpenFn open;
  KelPCMDevCloseFn close;
  KelPCMDevReadFn read;
  KelPCMDevWriteFn write;
  KelPCMDevConnectedFn connected;
  KelPCMDevFlushFn flush;
} KelPCMDevOps;

/* One direction of a stream: the plain group is the converter's input, the
 * re group its output. */
typedef struct KelPCMFormat {
  uint8_t *ringBuffer;
  int32_t ringSize;
  int32_t dataSize;
  int32_t readPos;
  int32_t startThreshold;
  int32_t sampleRate;
  int32_t channels;
  int32_t framePerBytes;
  int32_t format; /* KELPCM_FORMAT_S16_LE (an ALSA sample format code) */
  int32_t bytesPerSample;
  uint8_t *buffer;
  int32_t bufferSize;
  int32_t totalframeSize;
  int32_t frames;
  int32_t dbVolume;
  int32_t reSampleRate; /* 0: no conversion */
  int32_t reChannels;
  int32_t reFramePerBytes;
  int32_t reFormat;
  int32_t reBytesPerSample;
  uint8_t *reBuffer;
  int32_t reBufferSize;
  int32_t reTotalframeSize;
  int32_t reFrames;
  int32_t redbVolume;
  char cardname[32];
  void *hctx;
  KelPCMDevOps devOps;
  KelResampler *scd;
  struct {
    int32_t fd; /* above 2: every chunk is also written here */
  } save;
  pthread_mutex_t mutex; /* guards the ring fields */
} KelPCMFormat;

typedef struct KelPCM KelPCM;

/* The application's data callbacks; each returns the bytes supplied/consumed.
 * They run on the stream's worker thread, at real-time priority (SCHED_FIFO
 * at the highest priority where the system allows it), once per 10 ms step:
 * each must return well within that step, so must not block (no waiting on
 * locks held long, on I/O or on sleeps). They may use the ring, status,
 * private data and log calls, and may ask their own stream's pause; they
 * must not make streams, nor stop their own worker: KelPCMThreadStop from a
 * callback returns -EDEADLK.
 * What a result does: inputData returns the bytes it put into the chunk (the
 * rest of the chunk plays as silence; a negative result counts as none, the
 * whole chunk silent); outputData returns the bytes it took. A result of 0
 * ends the stream's data: no further steps run, the status says so
 * (dataEnded), and the stream stays open until its pause (in loop mode a 0
 * ends nothing). */
typedef struct KelPCMOps {
  int32_t (*inputData)(KelPCM *pcm, void *buffer, int32_t len);
  int32_t (*outputData)(KelPCM *pcm, void *buffer, int32_t len);
} KelPCMOps;

typedef struct KelPCMStatus {
  int32_t mute;
  int32_t reserved;
} KelPCMStatus;

struct KelPCM {
  KelPCMFormat playback;
  KelPCMFormat capture;
  const KelPCMOps *pcmOps;
  void *privatebuffer;
  int32_t playMode;
  uint64_t baseTimeUs;
  uint64_t times;
  int32_t startLatencyMs;
  int32_t pipeFd;
  KelPCMStatus status;
  KelListHead list; /* links the stream into the open-stream list */
};

/* The caller's description of a stream; zero it before filling it. */
typedef struct KelPCMConfig {
  KelPCMFormat playback;
  KelPCMFormat capture;
  int32_t playMode;
  const KelPCMOps *pcmOps;
  void *privatebuffer; /* play: private data; pause: the stream handle */
  int32_t deviceType;  /* 0: ALSA; 1 and 2 are refused */
} KelPCMConfig;

/* Stream objects and the open-stream registry. Threads: any, the stream's
 * callbacks included; each call takes the registry lock only briefly.
 * KelPCMPrint and KElKelPCMFormatPrint log (see kel_log.h). */
KEL_API int KelPCMCreate(KelPCM **out, const KelPCMConfig *cfg);
KEL_API int KelPCMStatusChange(KelPCM *pcm, const KelPCMStatus *status);
KEL_API void KelPCMSetPrivateData(KelPCM *pcm, void *data);
KEL_API void *KelPCMGetPrivateData(KelPCM *pcm);
KEL_API int KelPCMTotalSize(KelPCM *pcm, int direction);
KEL_API void KelPCMPrint(const KelPCM *pcm);
KEL_API void KElKelPCMFormatPrint(const KelPCMFormat *block);

/* Installed for SIGPIPE whenever a stream opens; runs as a signal handler,
 * on whichever thread the signal reaches. */
KEL_API void sighandler_pipe(int signo);

/* Requests: code is KEL_THREAD_PLAY or KEL_THREAD_PAUSE. A pause returns at
 * once; the worker then plays out a playback stream before releasing it:
 * what its device ring holds (up to 320 ms), then the card's queue (up to
 * 150 ms), so the last chunk handed over is heard whole. Releasing a paused
 * playback stream may thus take up to about 470 ms, and the next play request
 * for the same worker waits behind it. A capture stream is dropped at once.
 * Threads: any application thread, several at once; from a stream's
 * callback only the pause of its own stream (the play request launches
 * workers and must not run on one). */
KEL_API KelPCM *KelPCMSendMsg(KelPCMConfig *cfg, int code);
KEL_API int KelPCMSendMsg2(KelPCMConfig *cfg, KelPCM **capOut, KelPCM **plyOut, int code);
KEL_API int KelPCMThreadStart(const char *name);
/* KelPCMThreadStart launches the worker `name` (a request does so itself);
 * any application thread, as KelPCMSendMsg. */
/* Stops a stream worker, releasing the streams it runs or refused, and
 * waits (bounded) for its teardown. Any application thread. A stream's
 * callbacks run on its worker and must not stop that worker: such a call
 * returns -EDEADLK at once and changes nothing. */
KEL_API int KelPCMThreadStop(const char *name);

/* Rings of a stream without callbacks. Threads: any, the stream's callbacks
 * included; they never wait (the blocking forms are in kel_pcm_io.h). */
KEL_API int KelPCMPutData(KelPCM *pcm, int direction, const void *src, int len);
KEL_API int KelPCMGetData(KelPCM *pcm, int direction, void *dst, int len);

/* Callbacks joining the two halves of a two-worker loop through a pipe: run
 * by the library on the loop's workers, as KelPCMOps callbacks. */
KEL_API int32_t pcm_loop_inputData(KelPCM *pcm, void *buffer, int32_t len);
KEL_API int32_t pcm_loop_outputData(KelPCM *pcm, void *buffer, int32_t len);
KEL_API extern const KelPCMOps pcm_loop_ops;

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_PCM_H */
