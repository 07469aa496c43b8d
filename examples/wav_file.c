/* A RIFF WAVE file is a "RIFF" header and chunks ("fmt ", "data", others to
 * skip), every field little-endian. Only 16-bit integer PCM is handled. */
#include "wav_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Converts between WAV files and a WavAudio in memory. Reading loads the whole file, walks its
   chunks, checks the format and copies the samples into a buffer of their own; writing builds one
   fixed header and appends the samples. Both directions assemble fields byte by byte, so the
   host's byte order does not matter. */
enum { kPcmFormatTag = 1, kBitsPerSample = 16, kHeaderBytes = 44 };

static uint32_t le32(const uint8_t *p) {
  /* Widening before the shift matters: a top byte of 0x80 or more shifted by 24 as a plain int
     would overflow. */
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

/* Returns a buffer the caller frees, or null for an empty file as well as for a failure. The size
   is what fread delivered, which may be less than the allocation. */
static uint8_t *read_whole(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  uint8_t *buf = NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long end = ftell(f);
    if (end > 0 && fseek(f, 0, SEEK_SET) == 0 && (buf = malloc((size_t)end)) != NULL) {
      *size = fread(buf, 1, (size_t)end, f);
    }
  }
  fclose(f);
  return buf;
}

/* Takes the format from a "fmt " chunk; 0 when it is one this program plays. */
static int parse_format(const uint8_t *chunk, uint32_t size, WavAudio *audio, const char *path) {
  /* The size test comes first because the fields read here reach up to byte 15 of the chunk. */
  if (size < 16 || le16(chunk) != kPcmFormatTag || le16(chunk + 14) != kBitsPerSample) {
    fprintf(stderr, "%s: not 16-bit integer PCM\n", path);
    return -1;
  }
  audio->channels = le16(chunk + 2);
  audio->rate = (int)le32(chunk + 4);
  return 0;
}

/* Clearing the result first means data is null after every failure. A data chunk counts only once
   a format chunk has been accepted, as its channel count sets the frame size. */
int wav_read(const char *path, WavAudio *audio) {
  memset(audio, 0, sizeof(*audio));
  size_t size = 0;
  uint8_t *file = read_whole(path, &size);
  if (file == NULL) {
    fprintf(stderr, "%s: cannot read\n", path);
    return -1;
  }
  int have_format = 0;
  int result = -1;
  if (size < 12 || memcmp(file, "RIFF", 4) != 0 || memcmp(file + 8, "WAVE", 4) != 0) {
    fprintf(stderr, "%s: not a WAV file\n", path);
    goto done;
  }
  for (size_t at = 12; at + 8 <= size;) {
    const uint8_t *id = file + at;
    const uint32_t chunk = le32(file + at + 4);
    const size_t body = at + 8;
    /* A chunk may claim more than the file holds; only the bytes present are used. */
    const size_t avail = size - body < chunk ? size - body : chunk;
    if (memcmp(id, "fmt ", 4) == 0) {
      if (parse_format(file + body, (uint32_t)avail, audio, path) != 0) goto done;
      have_format = 1;
    } else if (memcmp(id, "data", 4) == 0 && have_format) {
      /* Drops a trailing partial frame: 10 stereo bytes become 8. */
      audio->bytes = avail - avail % (size_t)(2 * audio->channels);
      /* Asks for at least one byte, so null means only that memory ran out, even with no samples. */
      audio->data = malloc(audio->bytes ? audio->bytes : 1);
      if (audio->data == NULL) goto done;
      memcpy(audio->data, file + body, audio->bytes);
      result = 0;
      goto done;
    }
    at = body + chunk + (chunk & 1); /* chunks are padded to an even size */
  }
  fprintf(stderr, "%s: no format and data chunks\n", path);
done:
  free(file);
  return result;
}

int wav_write(const char *path, const WavAudio *audio) {
  uint8_t header[kHeaderBytes];
  const uint16_t block_align = (uint16_t)(audio->channels * 2);
  memcpy(header, "RIFF", 4);
  /* The RIFF size leaves out the first 8 of the 44 header bytes, hence 36 plus the samples. */
  put32(header + 4, (uint32_t)(36 + audio->bytes));
  memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, kPcmFormatTag);
  put16(header + 22, (uint16_t)audio->channels);
  put32(header + 24, (uint32_t)audio->rate);
  put32(header + 28, (uint32_t)audio->rate * block_align);
  put16(header + 32, block_align);
  put16(header + 34, kBitsPerSample);
  memcpy(header + 36, "data", 4);
  put32(header + 40, (uint32_t)audio->bytes);
  FILE *f = fopen(path, "wb");
  int ok = f != NULL && fwrite(header, 1, sizeof(header), f) == sizeof(header) &&
           fwrite(audio->data, 1, audio->bytes, f) == audio->bytes;
  /* Buffered bytes may reach the file only at close, so a failing close also counts as a failed
     write. */
  if (f != NULL && fclose(f) != 0) ok = 0;
  if (!ok) fprintf(stderr, "%s: cannot write\n", path);
  return ok ? 0 : -1;
}
