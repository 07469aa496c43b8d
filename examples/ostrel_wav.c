/* ostrel-wav: plays a WAV file to a card, or records one from a card, through
 * Ostrel's request interface with data callbacks.
 *
 *   ostrel-wav play CARD FILE.wav [CARD_RATE CARD_CHANNELS]
 *   ostrel-wav record CARD FILE.wav SECONDS [RATE CHANNELS [CARD_RATE CARD_CHANNELS]]
 *
 * The application describes a stream in a zeroed KelPCMConfig and asks for
 * it with KelPCMSendMsg(KEL_THREAD_PLAY). The library's worker then calls
 * the callbacks once per 10 ms chunk, converting between the application's
 * format and the card's when CARD_RATE/CARD_CHANNELS differ. The same call
 * with KEL_THREAD_PAUSE and the handle ends the stream. The status query
 * (kel_pcm_status.h) tells the program when a card has failed and when the
 * pause has completed, after which the library touches nothing of the
 * stream's any more. Workers run at
 * real-time priority: run as root (or with the privilege for SCHED_FIFO).
 * Everything the library says is log text on standard output. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kel_pcm.h"
#include "kel_pcm_status.h"
#include "kel_thread.h"
#include "wav_file.h"

enum {
  kFormatS16LE = 2,       /* SND_PCM_FORMAT_S16_LE: every card is driven with it */
  kDeviceTypeAlsa = 0,
  kTailChunks = 50,       /* silence after the file, 500 ms, so the card plays its end */
  kSlackSeconds = 10,     /* how much longer than the audio a transfer may take */
  kReleaseWaitMs = 5000,  /* how long the worker may take to finish a pause */
};

/* What the callbacks share with the main thread: the audio and how far the
 * stream has moved through it. The stream's private data points here. */
typedef struct Transfer {
  WavAudio audio;
  size_t position;
  int tail_chunks;
  atomic_int done;
} Transfer;

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Playback: fills the chunk from the file, then with silence for a while
 * so that the last of the file leaves the device ring and the card. */
static int32_t play_input(KelPCM *pcm, void *buffer, int32_t len) {
  Transfer *t = KelPCMGetPrivateData(pcm);
  if (t == NULL) return 0; /* a pause is on its way: nothing more to give */
  size_t left = t->audio.bytes - t->position;
  size_t n = left < (size_t)len ? left : (size_t)len;
  memcpy(buffer, t->audio.data + t->position, n);
  memset((uint8_t *)buffer + n, 0, (size_t)len - n);
  t->position += n;
  if (n < (size_t)len && ++t->tail_chunks >= kTailChunks) atomic_store(&t->done, 1);
  return len;
}

/* Capture: appends the chunk until the recording is full; returning 0 then
 * ends the stream's steps. */
static int32_t record_output(KelPCM *pcm, void *buffer, int32_t len) {
  Transfer *t = KelPCMGetPrivateData(pcm);
  if (t == NULL) return 0;
  size_t space = t->audio.bytes - t->position;
  size_t n = space < (size_t)len ? space : (size_t)len;
  memcpy(t->audio.data + t->position, buffer, n);
  t->position += n;
  if (t->position == t->audio.bytes) atomic_store(&t->done, 1);
  return (int32_t)n;
}

static const KelPCMOps kPlayOps = {play_input, NULL};
static const KelPCMOps kRecordOps = {NULL, record_output};

/* One direction's formats: the plain group is the converter's input and the
 * re group its output, so the application is the plain group of a playback
 * block and the re group of a capture block. A card rate of 0 means no
 * conversion: the card runs at the application's format. */
static void describe(KelPCMFormat *block, const char *card, int in_rate, int in_channels, int out_rate,
                     int out_channels) {
  snprintf(block->cardname, sizeof(block->cardname), "%s", card);
  block->sampleRate = in_rate;
  block->channels = in_channels;
  block->format = kFormatS16LE;
  if (out_rate != 0) {
    block->reSampleRate = out_rate;
    block->reChannels = out_channels;
    block->reFormat = kFormatS16LE;
  }
}

/* The worker's name as the library makes it: "<card>_ply" or "<card>_cap",
 * cut to the 31 characters a thread name holds. */
static void worker_name(char *out, const char *card, const char *suffix) {
  char full[2 * KEL_THREAD_NAME_SIZE];
  snprintf(full, sizeof(full), "%.31s_%s", card, suffix);
  memcpy(out, full, KEL_THREAD_NAME_SIZE - 1);
  out[KEL_THREAD_NAME_SIZE - 1] = '\0';
}

/* True once the stream's pause has completed: the library no longer calls
 * its callbacks nor touches what they use. */
static int released(const KelPCM *stream) {
  KelPCMStreamStatus status;
  return KelPCMGetStatus(stream, &status) == 0 &&
         (status.pauseCompleted || status.state == KELPCM_STREAM_RELEASED || status.state == KELPCM_STREAM_UNKNOWN);
}

/* The card of either direction could not be opened or configured. */
static int device_failed(const KelPCM *stream) {
  KelPCMStreamStatus status;
  if (KelPCMGetStatus(stream, &status) != 0) return 0;
  const KelPCMDirectionStatus *d = status.playback.device == KELPCM_DEVICE_FAILED ? &status.playback
                                   : status.capture.device == KELPCM_DEVICE_FAILED ? &status.capture
                                                                                    : NULL;
  if (d == NULL && status.state != KELPCM_STREAM_REFUSED) return 0;
  fprintf(stderr, "the card could not be opened or configured (error %d)\n", d ? d->error : 0);
  return 1;
}

/* Whether the card of the stream's direction moved audio: a card the library
 * could not open leaves the stream running on silence while it retries. */
static int card_ran(const KelPCM *stream, int direction) {
  KelPCMStreamStatus status;
  if (KelPCMGetStatus(stream, &status) != 0) return 0;
  const KelPCMDirectionStatus *d = direction == KELPCM_PLAYBACK ? &status.playback : &status.capture;
  if (d->device == KELPCM_DEVICE_RUNNING && d->cardFrames > 0) return 1;
  fprintf(stderr, "the card did not run (device state %d, error %d)\n", (int)d->device, (int)d->error);
  return 0;
}

/* Plays or records until the callbacks are done, then pauses the stream and
 * gives up its worker. 0, or -1 when the stream was refused or never ended. */
static int run_stream(KelPCMConfig *cfg, Transfer *t, const char *worker, int seconds) {
  KelPCM *stream = KelPCMSendMsg(cfg, KEL_THREAD_PLAY);
  if (stream == NULL) {
    fprintf(stderr, "the library refused the stream\n");
    return -1;
  }
  int result = 0;
  long waited = 0;
  while (!atomic_load(&t->done)) {
    if (device_failed(stream)) {
      result = -1;
      break;
    }
    if (waited >= (seconds + kSlackSeconds) * 1000L) {
      fprintf(stderr, "the stream did not finish in time\n");
      result = -1;
      break;
    }
    sleep_ms(10);
    waited += 10;
  }
  if (result == 0 && !card_ran(stream, cfg->playMode)) result = -1;
  cfg->privatebuffer = stream; /* a pause names the handle the play request gave */
  KelPCMSendMsg(cfg, KEL_THREAD_PAUSE);
  for (waited = 0; !released(stream); waited += 10) {
    if (waited >= kReleaseWaitMs) {
      fprintf(stderr, "%s did not finish the pause\n", worker);
      exit(1); /* the worker may still use the audio: do not free it */
    }
    sleep_ms(10);
  }
  KelPCMThreadStop(worker);
  return result;
}

static int play(const char *card, const char *path, int card_rate, int card_channels) {
  Transfer t = {0};
  if (wav_read(path, &t.audio) != 0) return 1;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.deviceType = kDeviceTypeAlsa;
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.pcmOps = &kPlayOps;
  cfg.privatebuffer = &t;
  describe(&cfg.playback, card, t.audio.rate, t.audio.channels, card_rate, card_channels);
  char worker[KEL_THREAD_NAME_SIZE];
  worker_name(worker, cfg.playback.cardname, "ply");
  const int frame_bytes = 2 * t.audio.channels;
  const int seconds = (int)(t.audio.bytes / (size_t)(frame_bytes * t.audio.rate)) + 1;
  const int result = run_stream(&cfg, &t, worker, seconds);
  if (result == 0) printf("played %zu frames of %s to %s\n", t.position / (size_t)frame_bytes, path, card);
  free(t.audio.data);
  return result == 0 ? 0 : 1;
}

static int record(const char *card, const char *path, int seconds, int rate, int channels, int card_rate,
                  int card_channels) {
  Transfer t = {0};
  t.audio.rate = rate;
  t.audio.channels = channels;
  t.audio.bytes = (size_t)seconds * (size_t)rate * (size_t)channels * 2;
  t.audio.data = calloc(t.audio.bytes ? t.audio.bytes : 1, 1);
  if (t.audio.data == NULL) return 1;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.deviceType = kDeviceTypeAlsa;
  cfg.playMode = KELPCM_CAPTURE;
  cfg.pcmOps = &kRecordOps;
  cfg.privatebuffer = &t;
  /* Capture converts from the card (plain group) to the application (re group). */
  if (card_rate != 0) {
    describe(&cfg.capture, card, card_rate, card_channels, rate, channels);
  } else {
    describe(&cfg.capture, card, rate, channels, 0, 0);
  }
  char worker[KEL_THREAD_NAME_SIZE];
  worker_name(worker, cfg.capture.cardname, "cap");
  int result = run_stream(&cfg, &t, worker, seconds);
  if (result == 0) result = wav_write(path, &t.audio);
  if (result == 0) printf("recorded %zu frames from %s to %s\n", t.position / (size_t)(2 * channels), card, path);
  free(t.audio.data);
  return result == 0 ? 0 : 1;
}

static int usage(void) {
  fprintf(stderr,
          "usage: ostrel-wav play CARD FILE.wav [CARD_RATE CARD_CHANNELS]\n"
          "       ostrel-wav record CARD FILE.wav SECONDS [RATE CHANNELS [CARD_RATE CARD_CHANNELS]]\n"
          "rates: 8000, 16000, 24000 or 48000 Hz; channels: 1 or 2; 16-bit PCM WAV files\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "play") == 0 && (argc == 4 || argc == 6)) {
    return play(argv[2], argv[3], argc == 6 ? atoi(argv[4]) : 0, argc == 6 ? atoi(argv[5]) : 0);
  }
  if (argc >= 5 && strcmp(argv[1], "record") == 0 && (argc == 5 || argc == 7 || argc == 9)) {
    const int seconds = atoi(argv[4]);
    const int rate = argc >= 7 ? atoi(argv[5]) : 48000;
    const int channels = argc >= 7 ? atoi(argv[6]) : 2;
    if (seconds <= 0) return usage();
    return record(argv[2], argv[3], seconds, rate, channels, argc == 9 ? atoi(argv[7]) : 0,
                  argc == 9 ? atoi(argv[8]) : 0);
  }
  return usage();
}
