/* Ostrel demonstrations: entry points that drive the library end to end with
 * fixed settings. Paths are relative to the working directory unless they
 * are absolute. */
#ifndef OSTREL_KEL_DEMO_H
#define OSTREL_KEL_DEMO_H

#include <stdint.h>

#include "kel_pcm.h"
#include "kel_thread.h"

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: the demos are whole programs' bodies: call one from the
 * process's main thread (or a thread of its own, as
 * testKelPCMMMultipleThread does), one at a time; pcm_inputData,
 * pcm_outputData and the five KelStop ... KelContinue callbacks are run by
 * the library on a worker. inthandler is a signal handler. */

/* File-backed stream demos. The card is the argument, or else the key
 * "cardname" of "audio.ini". "carplay.pcm" holds bare 48000 Hz stereo
 * S16_LE samples; the demos end the process when it cannot be opened. */

/* Application callbacks serving the file image held as a stream's private
 * data: pcm_inputData hands out chunk after chunk and pauses the stream
 * when the file is used up; pcm_outputData discards what it is given. */
KEL_API int32_t pcm_inputData(KelPCM *pcm, void *buffer, int32_t len);
KEL_API int32_t pcm_outputData(KelPCM *pcm, void *buffer, int32_t len);
KEL_API extern const KelPCMOps pcm_ops;

KEL_API void inthandler(int signo);

/* Size in bytes of the file at `path`; -1 when it cannot be examined. */
KEL_API int file_size2(const char *path);

/* Plays "carplay.pcm" for 2 s, mutes it for 30 s, pauses; about 42 s. */
KEL_API int testKelPCMThread3_play(const char *cardname);
/* Loops the card's capture (48000 Hz mono, as 16000 Hz stereo) into its
 * playback (48000 Hz mono, +20 dB), dumping to "cap.pcm" and "play.pcm";
 * mutes after 5 s; about 45 s. */
KEL_API int testKelPCMThread3_loop(const char *cardname);
/* As the loop above with an unconverted 16000 Hz stereo playback; 10 s. */
KEL_API int testKelPCMThread4_Send2_loop(const char *cardname);
/* Plays "carplay.pcm" on a worker of its own direction for 10 s. */
KEL_API int testKelPCMThread4_Send2_play(const char *cardname);
/* Runs testKelPCMThread3_play("default") on a thread of its own and
 * returns 0 when it is over. */
KEL_API int testKelPCMMMultipleThread(void);

/* Thread framework demo. The five callbacks only trace their argument and
 * return 0. */
KEL_API int32_t KelStop(void *arg);
KEL_API int32_t KelNew(void *arg);
KEL_API int32_t KelPause(void *arg);
KEL_API int32_t KelPlay(void *arg);
KEL_API int32_t KelContinue(void *arg);

/* Body of the demo's second thread: two register/deregister rounds of the
 * demo's table on "123123 thread", then a 5 s sleep. */
KEL_API void *testKelThread(void *arg);

/* Launches "123123 thread", runs testKelThread on a thread of its own and
 * joins it, then stops the worker with a SYSTEM STOP message and destroys
 * it. Returns a launch error (-EEXIST while the name is in use), else 0
 * once the stop has been posted; the worker tears down on its own. */
KEL_API int testKelThreadMultipleThread(void);

/* Writes six numbered keys into "init.conf". Returns 0. */
KEL_API int KelConfigDemo2(void);

/* Writes the default device identity into "/var/database/zt_conf.ini"
 * (ZT_SERIAL_NUMBER, ZT_FIRMWARE_VER, ZT_HARDWARE_VER) and "/etc/carplay.ini"
 * (model, firmwareRevision, hardwareRevision). Returns 0. */
KEL_API int KelConfigDemo3(void);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_DEMO_H */
