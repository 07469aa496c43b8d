/* Plays a 440 Hz tone for 3 s through the stream's ring, with blocking writes. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kel_pcm.h"
#include "kel_pcm_io.h"
#include "kel_pcm_status.h"

/* Starts a playback stream from a zeroed configuration, pushes the sine through blocking writes,
   then drains and stops the worker named by the stream's status. */
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.playback.sampleRate = 48000;
  cfg.playback.channels = 1;
  cfg.playback.format = KELPCM_FORMAT_S16_LE;
  snprintf(cfg.playback.cardname, sizeof(cfg.playback.cardname), "%s", argv[1]);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == NULL) return 1;
  int16_t chunk[480];
  for (int frame = 0; frame < 3 * 48000;) {
    for (int i = 0; i < 480; ++i) chunk[i] = (int16_t)(8000 * sin(2 * M_PI * 440 * (frame + i) / 48000.0));
    /* Sizes here are bytes: 480 mono frames are 960 bytes, or 10 ms. Any other result ends the
       tone early, yet the drain and stop below still run. */
    if (KelPCMWrite(pcm, chunk, sizeof(chunk), 1000) != (int)sizeof(chunk)) break;
    frame += 480;
  }
  KelPCMStreamStatus st = {0};
  st.size = sizeof st;
  KelPCMGetStatus(pcm, &st);
  int err = KelPCMDrain(pcm, 5000);
  KelPCMThreadStop(st.worker);
  return err == 0 ? 0 : 1;
}
