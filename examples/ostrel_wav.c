/* ostrel-wav: plays a WAV file to a card through Ostrel's data callbacks, or
 * records one from a card with blocking reads.
 *
 *   ostrel-wav play CARD FILE.wav [CARD_RATE CARD_CHANNELS]
 *   ostrel-wav record CARD FILE.wav SECONDS [RATE CHANNELS [CARD_RATE CARD_CHANNELS]]
 *
 * The application describes a stream in a zeroed KelPCMConfig and asks for
 * it with KelPCMSendMsg(KEL_THREAD_PLAY), converting between the
 * application's format and the card's when CARD_RATE/CARD_CHANNELS differ.
 * Playing, the library's worker calls the input callback once per 10 ms
 * chunk; recording, KelPCMRead (kel_pcm_io.h) waits for the frames the card
 * captured. KelPCMDrain ends either: it returns once everything handed over
 * has reached the card and the stream is released, after which the library
 * touches nothing of the stream's any more. Workers run at real-time
 * priority: run as root (or with the privilege for SCHED_FIFO). Everything
 * the library says is log text on standard output. */
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kel_pcm.h"
#include "kel_pcm_io.h"
#include "kel_pcm_status.h"
#include "wav_file.h"

enum {
  kSlackSeconds = 10,    /* how much longer than the audio a transfer may take */
  kDrainMs = 5000,       /* how long the last of the audio may take to play out */
  kReadTimeoutMs = 2000, /* a card that delivers nothing for this long has failed */
};

/* What the input callback shares with the main thread. The stream's
 * private data points here. */
typedef struct Transfer {
  WavAudio audio;
  size_t position;
  atomic_int done;
} Transfer;

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Fills the chunk from the file; the last one is padded with silence, and
 * the chunk after it ends the stream's steps. */
static int32_t play_input(KelPCM *pcm, void *buffer, int32_t len) {
  Transfer *t = KelPCMGetPrivateData(pcm);
  if (t == NULL) return 0; /* a pause is on its way: nothing more to give */
  size_t left = t->audio.bytes - t->position;
  size_t n = left < (size_t)len ? left : (size_t)len;
  if (n == 0) {
    atomic_store(&t->done, 1);
    return 0;
  }
  memcpy(buffer, t->audio.data + t->position, n);
  memset((uint8_t *)buffer + n, 0, (size_t)len - n);
  t->position += n;
  return len;
}

static const KelPCMOps kPlayOps = {play_input, NULL};

/* One direction's formats: the plain group is the converter's input and the
 * re group its output, so the application is the plain group of a playback
 * block and the re group of a capture block. A card rate of 0 means no
 * conversion: the card runs at the application's format. */
static void describe(KelPCMFormat *block, const char *card, int in_rate, int in_channels, int out_rate,
                     int out_channels) {
  snprintf(block->cardname, sizeof(block->cardname), "%s", card);
  block->sampleRate = in_rate;
  block->channels = in_channels;
  block->format = KELPCM_FORMAT_S16_LE;
  if (out_rate != 0) {
    block->reSampleRate = out_rate;
    block->reChannels = out_channels;
    block->reFormat = KELPCM_FORMAT_S16_LE;
  }
}

/* The card of the stream's direction could not be opened, or never ran. */
static int card_failed(const KelPCM *stream, int direction) {
  KelPCMStreamStatus status = {0};
  status.size = sizeof status;
  if (KelPCMGetStatus(stream, &status) != 0) return 1;
  const KelPCMDirectionStatus *d = direction == KELPCM_PLAYBACK ? &status.playback : &status.capture;
  if (status.state != KELPCM_STREAM_REFUSED && d->device != KELPCM_DEVICE_FAILED) return 0;
  fprintf(stderr, "the card could not be opened or configured (error %d)\n", (int)d->error);
  return 1;
}

/* Ends the stream once everything handed over has played, and gives up its
 * worker, whose name the status query tells. */
static int finish(KelPCM *stream, int result) {
  KelPCMStreamStatus status = {0};
  status.size = sizeof status;
  KelPCMGetStatus(stream, &status);
  const int drained = KelPCMDrain(stream, kDrainMs);
  if (drained == -ETIMEDOUT) {
    fprintf(stderr, "%s did not finish the pause\n", status.worker);
    exit(1); /* the worker may still use the audio: do not free it */
  }
  KelPCMThreadStop(status.worker);
  return drained == 0 ? result : -1;
}

static int play(const char *card, const char *path, int card_rate, int card_channels) {
  Transfer t = {0};
  if (wav_read(path, &t.audio) != 0) return 1;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.pcmOps = &kPlayOps;
  cfg.privatebuffer = &t;
  describe(&cfg.playback, card, t.audio.rate, t.audio.channels, card_rate, card_channels);
  const int frame_bytes = 2 * t.audio.channels;
  const long limit_ms = ((long)(t.audio.bytes / (size_t)(frame_bytes * t.audio.rate)) + kSlackSeconds) * 1000;
  KelPCM *stream = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  int result = stream == NULL ? -1 : 0;
  for (long waited = 0; result == 0 && !atomic_load(&t.done); waited += 10) {
    if (card_failed(stream, KELPCM_PLAYBACK) || waited >= limit_ms) result = -1;
    sleep_ms(10);
  }
  if (stream != NULL) result = finish(stream, result);
  if (result == 0) printf("played %zu frames of %s to %s\n", t.position / (size_t)frame_bytes, path, card);
  free(t.audio.data);
  return result == 0 ? 0 : 1;
}

static int record(const char *card, const char *path, int seconds, int rate, int channels, int card_rate,
                  int card_channels) {
  WavAudio audio = {rate, channels, NULL, (size_t)seconds * (size_t)rate * (size_t)channels * 2};
  audio.data = calloc(audio.bytes ? audio.bytes : 1, 1);
  if (audio.data == NULL) return 1;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_CAPTURE; /* no callbacks: the capture ring, read below */
  /* Capture converts from the card (plain group) to the application (re group). */
  if (card_rate != 0) {
    describe(&cfg.capture, card, card_rate, card_channels, rate, channels);
  } else {
    describe(&cfg.capture, card, rate, channels, 0, 0);
  }
  KelPCM *stream = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  int result = stream == NULL ? -1 : 0;
  size_t at = 0;
  while (result == 0 && at < audio.bytes) {
    const int n = KelPCMRead(stream, audio.data + at, (int)(audio.bytes - at), kReadTimeoutMs);
    if (n < 0 || card_failed(stream, KELPCM_CAPTURE)) result = -1;
    if (n > 0) at += (size_t)n;
  }
  if (stream != NULL) result = finish(stream, result);
  if (result == 0) result = wav_write(path, &audio);
  if (result == 0) printf("recorded %zu frames from %s to %s\n", at / (size_t)(2 * channels), card, path);
  free(audio.data);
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
