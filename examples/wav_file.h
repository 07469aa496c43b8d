/* Reading and writing 16-bit PCM WAV files, whole, in memory. */
#ifndef OSTREL_EXAMPLE_WAV_FILE_H
#define OSTREL_EXAMPLE_WAV_FILE_H

#include <stddef.h>
#include <stdint.h>

typedef struct WavAudio {
  int rate;
  int channels;
  uint8_t *data; /* interleaved S16_LE frames */
  size_t bytes;
} WavAudio;

/* 0, or -1 with a message on stderr. The caller frees audio->data. */
int wav_read(const char *path, WavAudio *audio);
/* 0, or -1 with a message on stderr. */
int wav_write(const char *path, const WavAudio *audio);

#endif
