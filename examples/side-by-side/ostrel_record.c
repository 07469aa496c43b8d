/* Records 5 s of 48 kHz stereo from a card into a raw S16_LE file. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kel_pcm.h"
#include "kel_pcm_io.h"
#include "kel_pcm_status.h"

/* Starts a capture stream, copies what blocking reads return into the output file until 5 s are
   counted or a read fails, then stops the stream's worker. The exit code reflects the last read,
   not the drain. */
int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) return 1;
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_CAPTURE;
  cfg.capture.sampleRate = 48000;
  cfg.capture.channels = 2;
  cfg.capture.format = KELPCM_FORMAT_S16_LE;
  snprintf(cfg.capture.cardname, sizeof(cfg.capture.cardname), "%s", argv[1]);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == NULL) return 1;
  static int16_t chunk[4800];
  int err = 0;
  /* A frame is 4 bytes, so a full read of 9600 bytes counts 2400 frames and 100 such reads reach
     240000. */
  for (int frames = 0; frames < 5 * 48000 && err >= 0; frames += err / 4) {
    err = KelPCMRead(pcm, chunk, sizeof(chunk), 2000);
    if (err > 0) fwrite(chunk, 1, (size_t)err, out);
  }
  KelPCMStreamStatus st = {0};
  st.size = sizeof st;
  KelPCMGetStatus(pcm, &st);
  KelPCMDrain(pcm, 1000);
  KelPCMThreadStop(st.worker);
  fclose(out);
  return err >= 0 ? 0 : 1;
}
