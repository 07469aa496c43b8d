/* Plays a 16-bit WAV file to a card through data callbacks. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../wav_file.h"
#include "kel_pcm.h"
#include "kel_pcm_io.h"
#include "kel_pcm_status.h"

static WavAudio audio;
static atomic_size_t at; /* moved by the worker, read by main */

static int32_t input(KelPCM *pcm, void *buf, int32_t len) {
  (void)pcm;
  size_t from = atomic_load(&at);
  size_t n = audio.bytes - from < (size_t)len ? audio.bytes - from : (size_t)len;
  memcpy(buf, audio.data + from, n);
  atomic_store(&at, from + n);
  return (int32_t)n; /* a short chunk is padded with silence, 0 ends the data */
}

int main(int argc, char **argv) {
  static const KelPCMOps ops = {input, NULL};
  if (argc != 3 || wav_read(argv[2], &audio) != 0) return 2;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.pcmOps = &ops;
  cfg.playback.sampleRate = audio.rate;
  cfg.playback.channels = audio.channels;
  cfg.playback.format = KELPCM_FORMAT_S16_LE;
  snprintf(cfg.playback.cardname, sizeof(cfg.playback.cardname), "%s", argv[1]);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == NULL) return 1;
  while (atomic_load(&at) < audio.bytes) usleep(10000);
  KelPCMStreamStatus st = {0};
  st.size = sizeof st;
  KelPCMGetStatus(pcm, &st);
  int err = KelPCMDrain(pcm, 5000);
  KelPCMThreadStop(st.worker);
  return err == 0 ? 0 : 1;
}
