// Stream descriptions for the engine's tests.
#pragma once

#include <alsa/asoundlib.h>

#include <cstring>

#include "include/kel_pcm.h"

namespace pcmsim {

// Builds the zero-filled stream descriptions the tests send, so a test states just the values it
// needs. A block describes one direction, may be given a second, converted side, and is then
// copied into a request with its callbacks and private pointer. Zeroing first keeps the card name
// terminated, as the copy stops one byte short.
inline KelPCMFormat Block(const char *card, int rate, int channels, int format = SND_PCM_FORMAT_S16_LE) {
  KelPCMFormat b;
  memset(&b, 0, sizeof(b));
  b.sampleRate = rate;
  b.channels = channels;
  b.format = format;
  strncpy(b.cardname, card, sizeof(b.cardname) - 1);
  return b;
}

// A block whose application side differs from its card side.
inline KelPCMFormat Converted(KelPCMFormat b, int reRate, int reChannels) {
  b.reSampleRate = reRate;
  b.reChannels = reChannels;
  b.reFormat = SND_PCM_FORMAT_S16_LE;
  return b;
}

// A null block leaves that direction all zero, which is how a test says it is not described.
inline KelPCMConfig Config(int mode, const KelPCMFormat *playback, const KelPCMFormat *capture,
                           const KelPCMOps *ops = nullptr, void *priv = nullptr) {
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = mode;
  if (playback) cfg.playback = *playback;
  if (capture) cfg.capture = *capture;
  cfg.pcmOps = ops;
  cfg.privatebuffer = priv;
  return cfg;
}

}  // namespace pcmsim
