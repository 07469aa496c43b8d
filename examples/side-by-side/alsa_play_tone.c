/* Plays a 440 Hz tone for 3 s with alsa-lib. */
#include <alsa/asoundlib.h>
#include <math.h>

/* Opens the named playback device, generates a mono sine in 480-frame chunks and hands each to
   ALSA, then drains before closing so queued audio is heard. */
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  snd_pcm_t *pcm;
  if (snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1, 150000) < 0) {
    return 1;
  }
  int16_t chunk[480];
  for (int frame = 0; frame < 3 * 48000;) {
    /* The phase follows the absolute frame number, so chunks join smoothly: the second starts at
       4.4 cycles. */
    for (int i = 0; i < 480; ++i) chunk[i] = (int16_t)(8000 * sin(2 * M_PI * 440 * (frame + i) / 48000.0));
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, chunk, 480);
    if (n < 0) n = snd_pcm_recover(pcm, (int)n, 0);
    if (n < 0) return 1;
    frame += 480;
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  return 0;
}
