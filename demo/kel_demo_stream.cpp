// File-backed stream demos: play "carplay.pcm" to a card through the
// application callbacks pcm_ops, or loop a card's capture into its playback
// with conversion and dump both directions to "cap.pcm" and "play.pcm".
#include "kel_demo.h"
#include "kel_config.h"
#include "kel_pcm.h"
#include "kel_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo/kel_demo_card_name.h"
#include "demo/kel_demo_stream_internal.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_names.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

constexpr char kCardNameFile[] = "audio.ini";
constexpr char kCardNameKey[] = "cardname";
constexpr char kAudioFile[] = "carplay.pcm";
constexpr char kCaptureDump[] = "cap.pcm";
constexpr char kPlaybackDump[] = "play.pcm";
constexpr size_t kCardNameBufferSize = 1024;
constexpr int32_t kFormatS16LE = 2;  // SND_PCM_FORMAT_S16_LE
constexpr int32_t kDeviceTypeAlsa = 0;

// Audio dumps are data: readable by all, writable by the owner, never
// executable (the umask still applies).
constexpr mode_t kDumpMode = 0644;

// How long a clean-up waits for the stream's worker to finish the pause
// before it frees what the stream may still use.
constexpr int kReleaseWaitMs = 5000;
constexpr useconds_t kReleasePollUs = 10000;

// Size of the file the last demo loaded; pcm_inputData serves chunks up to it.
std::atomic<int64_t> filesize{0};
// Cleared by inthandler; no demo reads it.
std::atomic<int> demostop{1};

// What one demo owns from its preamble to its clean-up.
struct DemoRun {
  char cardname[kCardNameBufferSize];
  int audio_fd;
  char *image;  // the file mapped whole, or kEmptyImage
  size_t image_bytes;
  int capture_dump_fd;
  int playback_dump_fd;
  KelPCMConfig cfg;
};

enum class CardLogStyle { kThread3, kThread4 };

// Where a demo runs its preamble, so that the preamble's messages name the
// demo itself.
struct DemoCaller {
  const char *function;
  int line;
};
#define DEMO_CALLER (DemoCaller{__func__, __LINE__})

void LogCardName(DemoCaller at, CardLogStyle style, const char *name) {
  if (style == CardLogStyle::kThread3) {
    LOG(KEL_LOG_ERROR, KEL_LOG_TAG, KEL_COLOR_ERROR "[%s][%04d]cardname %s\n" KEL_COLOR_END, at.function, at.line,
        name);
  } else {
    LOG(KEL_LOG_ERROR, KEL_LOG_TAG, KEL_COLOR_ERROR "[%s][%04d]cardname %s\n\n\n\n\n\n" KEL_COLOR_END, at.function,
        at.line, name);
  }
}

// The card named by "audio.ini", replaced by the caller's when given. A name
// from the file is taken only when it is a plain one; another is refused
// as a missing one is (the caller's is its own choice, and stays as it is).
void ResolveCardName(DemoCaller at, const char *requested, char (&name)[kCardNameBufferSize]) {
  memset(name, 0, sizeof(name));
  if (requested != nullptr) {
    strncpy(name, requested, sizeof(name) - 1);
    return;
  }
  readCFG(kCardNameFile, kCardNameKey, name);
  if (!KelPlainCardName(name)) {
    LOG(KEL_LOG_ERROR, KEL_LOG_TAG, KEL_COLOR_ERROR "[%s][%04d]%s: the card name " KEL_CARD_NAME_REFUSED "\n" KEL_COLOR_END,
        at.function, at.line, kCardNameFile);
    memset(name, 0, sizeof(name));
  }
}

// Stands for the image of an empty file, which cannot be mapped.
char kEmptyImage[1];

// Maps the open file whole and read-only, so that a file of any size plays
// without being read into memory. Null (errno set) when it cannot be.
char *MapImage(int fd, int64_t size) {
  if (size == 0) return kEmptyImage;
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX) {
    errno = EFBIG;
    return nullptr;
  }
  void *image = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  return image != MAP_FAILED ? static_cast<char *>(image) : nullptr;
}

void UnmapImage(DemoRun &run) {
  if (run.image != nullptr && run.image != kEmptyImage) munmap(run.image, run.image_bytes);
  run.image = nullptr;
}

// The size of an open file in 64 bits; -1 when it cannot be examined.
int64_t OpenFileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void CopyCardName(char (&field)[32], const char *name) {
  // A card name keeps its terminator; longer names are cut to 31 characters.
  memset(field, 0, sizeof(field));
  memcpy(field, name, strnlen(name, sizeof(field) - 1));
}

// The common preamble: card name, file image and an empty description.
// Returns false when the image cannot be allocated; ends the process when
// "carplay.pcm" cannot be opened.
bool BeginDemo(DemoCaller at, const char *requested, CardLogStyle style, DemoRun &run) {
  ResolveCardName(at, requested, run.cardname);
  LogCardName(at, style, run.cardname);
  run.capture_dump_fd = -1;
  run.playback_dump_fd = -1;
  run.image = nullptr;
  run.audio_fd = open(kAudioFile, O_RDONLY | O_CLOEXEC);
  if (run.audio_fd < 0) {
    LOG(KEL_LOG_ERROR, KEL_LOG_TAG, KEL_COLOR_ERROR "[%s][%04d]pcm_file_fd %d \n" KEL_COLOR_END, at.function, at.line,
        run.audio_fd);
    exit(0);
  }
  const int64_t size = OpenFileSize(run.audio_fd);
  run.image = MapImage(run.audio_fd, size);
  if (run.image == nullptr) {
    LOG(KEL_LOG_ERROR, KEL_LOG_TAG, KEL_COLOR_ERROR "[%s][%04d]%s of %lld bytes cannot be mapped: %s\n" KEL_COLOR_END,
        at.function, at.line, kAudioFile, static_cast<long long>(size), strerror(errno));
    close(run.audio_fd);
    return false;
  }
  run.image_bytes = static_cast<size_t>(size);
  filesize = size;
  memset(&run.cfg, 0, sizeof(run.cfg));
  run.cfg.deviceType = kDeviceTypeAlsa;
  CopyCardName(run.cfg.playback.cardname, run.cardname);
  return true;
}

void SetPlainGroup(KelPCMFormat &block, int32_t rate, int32_t channels) {
  block.sampleRate = rate;
  block.channels = channels;
  block.format = kFormatS16LE;
  block.dbVolume = 0;
}

void SetReGroup(KelPCMFormat &block, int32_t rate, int32_t channels, int32_t db) {
  block.reSampleRate = rate;
  block.reChannels = channels;
  block.reFormat = kFormatS16LE;
  block.redbVolume = db;
}

// A dump holds this run's chunks only (no stale bytes of a longer earlier
// run), and a link at its name is refused rather than written through.
int OpenDump(const char *name) {
  const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDumpMode);
  if (fd < 0) LOG_ERR("%s cannot be opened: %s", name, strerror(errno));
  return fd;
}

void OpenDumps(DemoRun &run) {
  run.capture_dump_fd = OpenDump(kCaptureDump);
  run.playback_dump_fd = OpenDump(kPlaybackDump);
  run.cfg.capture.save.fd = run.capture_dump_fd;
  run.cfg.playback.save.fd = run.playback_dump_fd;
}

// The capture side of both loop demos: a 48000 Hz mono device converted to
// 16000 Hz stereo for the application, on the same card as the playback.
void SetLoopCapture(DemoRun &run) {
  run.cfg.playMode = KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP;
  CopyCardName(run.cfg.capture.cardname, run.cardname);
  SetPlainGroup(run.cfg.capture, 48000, 1);
  SetReGroup(run.cfg.capture, 16000, 2, 0);
  SetPlainGroup(run.cfg.playback, 16000, 2);
}

// The worker that runs a demo's stream, named by the engine's own rule
// (long card names are shortened with a hash).
void WorkerName(const KelPCMConfig &cfg, char (&name)[KEL_THREAD_NAME_SIZE]) {
  static_assert(KEL_THREAD_NAME_SIZE == kWorkerNameSize, "worker names are thread names");
  KelPCMWorkerName(&cfg, name);
}

// True once the worker can no longer run a step of the stream: it is gone,
// or idle in PAUSE, which it enters only after the pause callback has
// released the stream (or before it ever ran it, with the pause queued
// ahead of the first step). Read under the worker's lock, which every step
// holds. A lookup that finds another thread whose name merely begins with
// this one says nothing about the worker, so it counts as busy.
bool WorkerIdle(const char *name) {
  KelThread *worker = KelGetThreadByName(name);
  if (worker == nullptr) return true;
  pthread_mutex_lock(&worker->mutex);
  const bool idle = strncmp(worker->name, name, KEL_THREAD_NAME_SIZE) == 0 &&
                    (worker->state.item == KEL_THREAD_PAUSE || worker->state.item == KEL_THREAD_STOP);
  pthread_mutex_unlock(&worker->mutex);
  return idle;
}

bool WaitWorkerIdle(const char *name) {
  for (int waited_ms = 0; waited_ms < kReleaseWaitMs; waited_ms += static_cast<int>(kReleasePollUs / 1000)) {
    if (WorkerIdle(name)) return true;
    usleep(kReleasePollUs);
  }
  return WorkerIdle(name);
}

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

// Frees the image and closes the files once the stream's worker has
// finished with them; if it does not within the bound, they are kept, since
// a stream that still runs may read the image or write a dump.
void EndDemo(DemoRun &run) {
  close(run.audio_fd);
  char worker[KEL_THREAD_NAME_SIZE];
  WorkerName(run.cfg, worker);
  if (!WaitWorkerIdle(worker)) {
    LOG_ERR("%s still runs the stream, keeping its file image and dumps", worker);
    return;
  }
  UnmapImage(run);
  CloseIfOpen(run.capture_dump_fd);
  CloseIfOpen(run.playback_dump_fd);
}

void PausePosted(DemoRun &run, KelPCM *stream) {
  run.cfg.privatebuffer = stream;
  KelPCMSendMsg(&run.cfg, KEL_THREAD_PAUSE);
}

// Plays the file image through pcm_ops, 48000 Hz stereo.
void SetFilePlayback(DemoRun &run) {
  run.cfg.playMode = KELPCM_PLAYBACK;
  run.cfg.pcmOps = &pcm_ops;
  run.cfg.privatebuffer = run.image;
  SetPlainGroup(run.cfg.playback, 48000, 2);
}

// The Thread3 course: play, change the status after a while, pause 30 s
// later, and clean up 10 s after that.
void PlayMuteAndPause(DemoRun &run, unsigned mute_after_s, KelPCMStatus mute, bool announce) {
  KelPCM *stream = KelPCMSendMsg(&run.cfg, KEL_THREAD_PLAY);
  sleep(mute_after_s);
  KelPCMStatusChange(stream, &mute);
  if (announce) puts("\n\n\nstatus mute\n\n");
  sleep(30);
  PausePosted(run, stream);
  sleep(10);
  EndDemo(run);
}

void *PlayOnDefaultCard(void *) {
  testKelPCMThread3_play("default");
  return nullptr;
}

}  // namespace

void KelDemoSetFileSizeForTest(int64_t bytes) { filesize = bytes; }

extern "C" const KelPCMOps pcm_ops = {pcm_inputData, pcm_outputData};

extern "C" int32_t pcm_inputData(KelPCM *s, void *buffer, int32_t len) {
  if (s == nullptr) return -EINVAL;
  LOG_DEBUG("%s %p", __func__, static_cast<void *>(s));
  const char *image = static_cast<const char *>(KelPCMGetPrivateData(s));
  LOG_DEBUG("pcm %p", static_cast<const void *>(image));
  if (image == nullptr) return 0;
  if (buffer == nullptr || len < 0) return -EINVAL;
  LOG_DEBUG(" pcm->bufferSize %d", s->playback.bufferSize);
  const uint64_t offset = s->times * static_cast<uint64_t>(s->playback.bufferSize);
  const int64_t size = filesize;
  if (size >= 0 && offset < static_cast<uint64_t>(size)) {
    // The last chunk of a file that does not end on a chunk is padded with silence.
    const uint64_t left = static_cast<uint64_t>(size) - offset;
    const size_t served = left < static_cast<uint64_t>(len) ? static_cast<size_t>(left) : static_cast<size_t>(len);
    memcpy(buffer, image + static_cast<size_t>(offset), served);
    memset(static_cast<char *>(buffer) + served, 0, static_cast<size_t>(len) - served);
    return len;
  }
  // The file is used up: the stream's worker, named after its card, pauses
  // and releases it.
  KelMsg pause;
  memset(&pause, 0, sizeof(pause));
  memcpy(pause.name, s->playback.cardname, sizeof(pause.name));
  pause.name[sizeof(pause.name) - 1] = '\0';
  pause.arg = s;
  pause.item = KEL_THREAD_PAUSE;
  KelUserSendMsg(&pause);
  return 0;
}

extern "C" int32_t pcm_outputData(KelPCM *s, void *buffer, int32_t len) {
  (void)buffer;
  LOG_DEBUG("pcm %p", static_cast<void *>(s));
  return len;
}

extern "C" void inthandler(int signo) {
  (void)signo;
  demostop = 0;
  LOG_DEBUG("demostop/n");
}

extern "C" int file_size2(const char *path) {
  struct stat st;
  // -1 when the file cannot be examined; a size beyond an int saturates.
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
}

extern "C" int testKelPCMThread3_play(const char *cardname) {
  DemoRun run;
  if (!BeginDemo(DEMO_CALLER, cardname, CardLogStyle::kThread3, run)) return 0;
  SetFilePlayback(run);
  PlayMuteAndPause(run, 2, KelPCMStatus{1, 1}, true);
  return 0;
}

extern "C" int testKelPCMThread3_loop(const char *cardname) {
  DemoRun run;
  if (!BeginDemo(DEMO_CALLER, cardname, CardLogStyle::kThread3, run)) return 0;
  SetLoopCapture(run);
  SetReGroup(run.cfg.playback, 48000, 1, 20);
  OpenDumps(run);
  PlayMuteAndPause(run, 5, KelPCMStatus{1, 0}, false);
  return 0;
}

extern "C" int testKelPCMThread4_Send2_loop(const char *cardname) {
  DemoRun run;
  if (!BeginDemo(DEMO_CALLER, cardname, CardLogStyle::kThread4, run)) return 0;
  SetLoopCapture(run);
  OpenDumps(run);
  KelPCM *stream = KelPCMSendMsg(&run.cfg, KEL_THREAD_PLAY);
  sleep(10);
  PausePosted(run, stream);
  EndDemo(run);
  return 0;
}

extern "C" int testKelPCMThread4_Send2_play(const char *cardname) {
  DemoRun run;
  if (!BeginDemo(DEMO_CALLER, cardname, CardLogStyle::kThread4, run)) return 0;
  SetFilePlayback(run);
  run.cfg.playback.redbVolume = 20;  // no effect without reSampleRate
  KelPCM *capture = nullptr;
  KelPCM *playback = nullptr;
  KelPCMSendMsg2(&run.cfg, &capture, &playback, KEL_THREAD_PLAY);
  sleep(10);
  KelPCMSendMsg2(&run.cfg, &capture, &playback, KEL_THREAD_PAUSE);
  EndDemo(run);
  return 0;
}

extern "C" int testKelPCMMMultipleThread(void) {
  struct stat st;
  filesize = stat("./carplay.pcm", &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  pthread_t player;
  const int created = pthread_create(&player, nullptr, PlayOnDefaultCard, nullptr);
  if (created != 0) {
    LOG_ERR("pthread_create %s", strerror(created));
    return 0;
  }
  pthread_join(player, nullptr);
  // The run is over and nothing is left to do: return instead of spinning.
  return 0;
}
