// Ostrel and alsa-lib as players of the index pattern.
#include "bench/latency/latency_players.h"

#include <alsa/asoundlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "include/kel_pcm.h"
#include "include/kel_pcm_latency.h"
#include "include/kel_pcm_status.h"
#include "support/simcard.h"

namespace latency {

namespace {

// Plays the index pattern over two paths and notes in a Run when each chunk was handed over. For
// Ostrel, a Feed travels as the stream's private data and SendPattern fills the buffers from it
// until the wanted frames are used up; PlayOstrel meanwhile polls the status, asks for a pause and
// waits for its completion. PlayAlsaLib instead writes and drains on the calling thread. Both take
// the request time before the device is opened, so opening counts towards the first frame.
struct Feed {
  std::mutex mutex;
  Run *run;
  int64_t next_index = 0;
  int64_t frames_wanted = 0;
};

// len is in bytes at 4 per stereo frame, so 1920 bytes are 480 frames. The time is noted before
// the pattern is built and copied.
int32_t SendPattern(KelPCM *pcm, void *buffer, int32_t len) {
  Feed *feed = static_cast<Feed *>(KelPCMGetPrivateData(pcm));
  if (feed == nullptr) return 0;
  std::lock_guard<std::mutex> lock(feed->mutex);
  const int frames = len / (kChannels * 2);
  if (feed->next_index >= feed->frames_wanted) return 0;  // the end of the sound
  feed->run->handed.push_back({NowNs(), feed->next_index});
  const std::vector<int16_t> chunk = simcard::PatternFrames(static_cast<uint64_t>(feed->next_index), frames, kChannels);
  memcpy(buffer, chunk.data(), static_cast<size_t>(len));
  feed->next_index += frames;
  return len;
}

int32_t Receive(KelPCM *, void *, int32_t len) { return len; }

const KelPCMOps kFeedOps = {SendPattern, Receive};

// The struct starts zeroed, so a flag the call leaves alone reads as not yet reached.
KelPCMStreamStatus StatusOf(const KelPCM *pcm) {
  KelPCMStreamStatus st{};
  st.size = sizeof(st);
  KelPCMGetStatus(pcm, &st);
  return st;
}

// Waits up to `seconds` for `done`, checking every 5 ms.
template <typename Done>
bool WaitFor(Done done, double seconds) {
  const int64_t until = NowNs() + static_cast<int64_t>(seconds * 1e9);
  while (!done()) {
    if (NowNs() > until) return false;
    usleep(5000);
  }
  return true;
}

}  // namespace

Run PlayOstrel(const Setup &setup) {
  Run run;
  run.files = setup.files;
  Feed feed;
  feed.run = &run;
  feed.frames_wanted = static_cast<int64_t>(setup.seconds * kRate);
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = KELPCM_PLAYBACK;
  cfg.playback.sampleRate = kRate;
  cfg.playback.channels = kChannels;
  cfg.playback.format = SND_PCM_FORMAT_S16_LE;
  snprintf(cfg.playback.cardname, sizeof(cfg.playback.cardname), "%s", setup.files.c_str());
  cfg.pcmOps = &kFeedOps;
  cfg.privatebuffer = &feed;
  run.request_ns = NowNs();
  KelPCM *pcm = setup.library_default ? KelPCMSendMsg(&cfg, KEL_THREAD_PLAY) : KelPCMPlayWithLatency(&cfg, setup.latency_ms);
  if (pcm == nullptr) return run;
  // The sound ends by itself; its pause then plays out what is queued.
  const bool ended = WaitFor([&] { return StatusOf(pcm).dataEnded == 1; }, setup.seconds + 10);
  // The pause request names its stream through the field that carried the Feed at the start.
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  const bool released = WaitFor([&] { return StatusOf(pcm).pauseCompleted == 1; }, 10);
  // Waits out a callback still in progress, so the run is not returned while a chunk is being
  // added. Declared after feed, the lock is released before the mutex is destroyed.
  std::lock_guard<std::mutex> lock(feed.mutex);
  run.ok = ended && released;
  return run;
}

// Goes on after a short write: if 300 of 480 frames are taken, the next call starts at sample 600
// and asks for 180. After a recovered error the same position is tried again.
static bool WriteChunk(snd_pcm_t *pcm, const int16_t *samples) {
  int written = 0;
  while (written < kChunkFrames) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples + written * kChannels, kChunkFrames - written);
    if (n < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) return false;
      continue;
    }
    written += static_cast<int>(n);
  }
  return true;
}

Run PlayAlsaLib(const Setup &setup) {
  Run run;
  run.files = setup.files;
  run.request_ns = NowNs();
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, setup.files.c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0) return run;
  // The latency is passed in microseconds, 150 ms as 150000; the 1 before it allows resampling.
  bool ok = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, kRate, 1,
                               static_cast<unsigned>(setup.latency_ms) * 1000) == 0;
  const int64_t chunks = static_cast<int64_t>(setup.seconds * 100);
  for (int64_t k = 0; ok && k < chunks; ++k) {
    const int64_t first = k * kChunkFrames;
    const std::vector<int16_t> chunk = simcard::PatternFrames(static_cast<uint64_t>(first), kChunkFrames, kChannels);
    // Noted before the write, so time spent blocked on a full buffer counts as latency.
    run.handed.push_back({NowNs(), first});
    ok = WriteChunk(pcm, chunk.data());
  }
  // Lets the queued frames play out; closing at once would drop them.
  if (ok) snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  run.ok = ok;
  return run;
}

}  // namespace latency
