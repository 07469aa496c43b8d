/* Plays a 16-bit WAV file to a card with alsa-lib. */
#include <alsa/asoundlib.h>

#include "../wav_file.h"

/* Loads the whole file first, opens the device with the file's own channel count and rate, then
   writes from memory until no frames are left and drains. */
int main(int argc, char **argv) {
  WavAudio audio;
  if (argc != 3 || wav_read(argv[2], &audio) != 0) return 2;
  snd_pcm_t *pcm;
  if (snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, (unsigned)audio.channels,
                         (unsigned)audio.rate, 1, 150000) < 0) {
    return 1;
  }
  /* ALSA counts frames, not bytes: in stereo a frame is 4 bytes, so 192000 bytes make 48000
     frames. */
  const size_t frame_bytes = 2 * (size_t)audio.channels;
  snd_pcm_sframes_t frames = (snd_pcm_sframes_t)(audio.bytes / frame_bytes);
  for (snd_pcm_sframes_t at = 0; at < frames;) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, audio.data + (size_t)at * frame_bytes, (snd_pcm_uframes_t)(frames - at));
    /* A successful recovery gives 0, so the position stays put and the same frames are written
       again. */
    if (n < 0) n = snd_pcm_recover(pcm, (int)n, 0);
    if (n < 0) return 1;
    at += n;
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  return 0;
}
