/* Records 5 s of 48 kHz stereo from a card into a raw S16_LE file with alsa-lib. */
#include <alsa/asoundlib.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *out = fopen(argv[2], "wb");
  snd_pcm_t *pcm;
  if (out == NULL || snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_CAPTURE, 0) < 0) return 1;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 150000) < 0) {
    return 1;
  }
  static int16_t chunk[4800];
  for (int frames = 0; frames < 5 * 48000;) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, chunk, 2400);
    if (n < 0) n = snd_pcm_recover(pcm, (int)n, 0);
    if (n < 0) return 1;
    fwrite(chunk, 4, (size_t)n, out);
    frames += (int)n;
  }
  snd_pcm_close(pcm);
  fclose(out);
  return 0;
}
