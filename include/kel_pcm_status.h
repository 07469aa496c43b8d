/* Ostrel stream status: what a stream and its devices are doing, for the
 * application that holds the stream's handle. Every call is lock-light and
 * never blocks a real-time thread. */
#ifndef OSTREL_KEL_PCM_STATUS_H
#define OSTREL_KEL_PCM_STATUS_H

#include <stdint.h>

#include "kel_pcm.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What became of a handle a request returned. */
typedef enum KelPCMStreamState {
  KELPCM_STREAM_UNKNOWN = 0,  /* not a handle the library made, or long forgotten */
  KELPCM_STREAM_MADE = 1,     /* made; its worker has not taken it yet */
  KELPCM_STREAM_OPEN = 2,     /* open: its worker pumps it */
  KELPCM_STREAM_REFUSED = 3,  /* its worker refused it (the card is busy); a pause releases it */
  KELPCM_STREAM_RELEASED = 4  /* paused and released: its pause has completed */
} KelPCMStreamState;

/* One direction's device. */
typedef enum KelPCMDeviceState {
  KELPCM_DEVICE_NONE = 0,    /* the stream has no such direction, or it is not open yet */
  KELPCM_DEVICE_OPENING = 1, /* the device thread is opening and configuring the card */
  KELPCM_DEVICE_RUNNING = 2, /* the card moves audio */
  KELPCM_DEVICE_FAILED = 3,  /* the card could not be opened or configured: see `error` */
  KELPCM_DEVICE_CLOSED = 4,  /* the device was closed */
  /* The card misbehaves; the stream keeps its pace meanwhile (playback is
   * consumed and dropped, capture hands over nothing), and the card is
   * brought back when it can be, counted in `recoveries`. */
  KELPCM_DEVICE_STALLED = 5,      /* the card has moved nothing for a while */
  KELPCM_DEVICE_SUSPENDED = 6,    /* the system suspended the card; it is resumed */
  KELPCM_DEVICE_DISCONNECTED = 7, /* the card went away; it is reopened when it is back */
  KELPCM_DEVICE_FAILING = 8       /* the card's calls fail with `error`; they are retried */
} KelPCMDeviceState;

typedef struct KelPCMDirectionStatus {
  int32_t device;             /* KelPCMDeviceState */
  int32_t error;              /* the negative ALSA error that failed the card, else 0 */
  uint32_t xruns;             /* XRUNs the card had so far */
  int32_t ringBytes;          /* bytes the application-side ring holds */
  int32_t ringCapacity;       /* bytes it can hold */
  int32_t deviceRingBytes;    /* bytes the device ring holds */
  int32_t deviceRingCapacity; /* bytes it can hold */
  int32_t correctionPpm;      /* how far the pump's grid is trimmed to follow the card */
  uint64_t cardFrames;        /* frames the card played or captured */
  int32_t openTries;          /* failed opens of the card so far; `error` holds the last one's error
                               * while the device is still OPENING (a card may appear late) */
  int32_t realtime;           /* 1: the worker and the device thread run at real-time priority;
                               * 0: the system refused it and they run at normal priority */
  uint32_t recoveries;        /* times the card came back from a stall, a suspend, a removal
                               * or failing calls */
  int32_t delayUs;            /* playback: from a frame's hand-over to the card's output;
                               * capture: from the card's input to its delivery; 0 when unknown */
} KelPCMDirectionStatus;

typedef struct KelPCMStreamStatus {
  uint32_t size;          /* set by the caller: sizeof(KelPCMStreamStatus) */
  int32_t state;          /* KelPCMStreamState */
  int32_t pauseCompleted; /* 1 once a pause of this handle has released it */
  KelPCMDirectionStatus playback;
  KelPCMDirectionStatus capture;
  int32_t playMode;       /* the stream's play mode bits; 0 when unknown */
  char worker[32];        /* the worker that runs it: the name KelPCMThreadStop takes; "" when none */
  int32_t dataEnded;      /* 1 once a callback ended the stream's data (returned 0): no more steps
                           * run until its pause; a capture ring stays filled, a playback card plays
                           * silence */
} KelPCMStreamStatus;

/* Fills *out with what the stream behind `pcm` is doing. Any thread, the
 * stream's callbacks included. The caller sets out->size to
 * sizeof(KelPCMStreamStatus) first (for example
 * `KelPCMStreamStatus st = {0}; st.size = sizeof st;`), so that later
 * versions can add fields; the library fills the layout that size names
 * (a caller built before `recoveries` and `delayUs` gets the layout it
 * knows). Later versions may add device states.
 * Returns 0, or -EINVAL for a null `out` or a size it does not know; a
 * handle the library does not know gives 0 and state KELPCM_STREAM_UNKNOWN.
 * A released handle is remembered (state
 * KELPCM_STREAM_RELEASED, pauseCompleted 1, its last figures) for the last
 * 64 releases; its address is not reused meanwhile. */
KEL_API int KelPCMGetStatus(const KelPCM *pcm, KelPCMStreamStatus *out);

/* As KelPCMGetStatus (any thread), for the last stream a request handed to a worker for
 * `cardname` in `direction` (KELPCM_PLAYBACK or KELPCM_CAPTURE), open or
 * released. Returns 0, -EINVAL for a null argument, or -ENOENT when no
 * stream was handed out for that card and direction. */
KEL_API int KelPCMGetCardStatus(const char *cardname, int direction, KelPCMStreamStatus *out);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_PCM_STATUS_H */
