// The device context behind the handle of kel_alsa.h. Not exported; the
// backend's tests look at it to check sizes and ring positions.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kel_alsa.h"

struct KelALSAContext {
  snd_pcm_stream_t stream;  // playback or capture
  char cardname[32];        // ALSA device name, at most 31 characters
  int rate;
  int channels;
  snd_pcm_format_t format;  // always S16_LE
  snd_pcm_access_t access;  // always RW interleaved
  int openMode;             // always 0: blocking
  unsigned int latencyUs;   // always 150 ms
  int periodFrames;         // frames in one 10 ms chunk
  int periodBytes;          // bytes in one 10 ms chunk
  uint8_t *ringBuffer;      // null when its allocation failed
  int ringSize;             // 32 chunks
  int dataSize;             // bytes held
  int readPos;              // offset of the oldest byte held
  int startThreshold;       // fill level the first read waits for, then 0
  pthread_mutex_t mutex;    // guards the five ring fields above; only try-locked by both sides
  std::atomic<int> exited;  // set by the device thread as its last act
  std::atomic<int> running; // the device thread loops while set
  pthread_t thread;
  pthread_attr_t attr;
};
