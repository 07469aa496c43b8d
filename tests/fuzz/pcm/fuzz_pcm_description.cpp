// Stream descriptions as a careless application fills them: every field of
// both directions from the input. KelPCMCreate must make a stream whose
// chunk and ring sizes follow from its rates and formats, or refuse it; a
// description that the request check refuses must come back from
// KelPCMSendMsg and KelPCMSendMsg2 without a stream and without a worker;
// pause requests for handles that are no stream change nothing. No
// description that would pass the check is sent: that would open a card.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "include/kel_pcm.h"
#include "include/kel_thread.h"
#include "pcm/kel_pcm_internal.h"

namespace {

// Aborts, naming the check that failed, for the crash report.
#define Check(ok) CheckAt(ok, __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  fprintf(stderr, "check at line %d failed\n", line);
  abort();
}

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | Byte();
    return static_cast<int32_t>(w);
  }
  // Mostly values that matter, sometimes anything up to `bound` (above it a
  // rate would only ask for rings of gigabytes).
  int32_t Pick(const int32_t *table, size_t n, int32_t bound) {
    const uint8_t selector = Byte();
    if (selector < 200) return table[selector % n];
    const int32_t w = Word();
    return bound > 0 ? w % bound : w;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

const int32_t kRates[] = {0, 8000, 16000, 24000, 48000, 44100, 22050, 11025, 96000, 192000, 1, -8000, 7, 100};
const int32_t kChannels[] = {0, 1, 2, 3, 8, -1, 255};
const int32_t kFormats[] = {2, 0, 1, 3, 6, 10, 14, -1, 52, 1000};
const int32_t kVolumes[] = {0, 20, -20, 120, -120, 1000, -1000000};

// A sample format code, any value at all.
int32_t PickFormat(Input &in) { return in.Pick(kFormats, std::size(kFormats), 0); }

void FillBlock(Input &in, KelPCMFormat &b) {
  b.sampleRate = in.Pick(kRates, std::size(kRates), 400000);
  b.channels = in.Pick(kChannels, std::size(kChannels), 64);
  b.format = PickFormat(in);
  b.dbVolume = in.Pick(kVolumes, std::size(kVolumes), 0);
  b.reSampleRate = in.Byte() & 1 ? in.Pick(kRates, std::size(kRates), 400000) : 0;
  b.reChannels = in.Pick(kChannels, std::size(kChannels), 64);
  b.reFormat = PickFormat(in);
  b.redbVolume = in.Pick(kVolumes, std::size(kVolumes), 0);
  // A name of any bytes, terminated or filling the whole field.
  const size_t length = in.Byte() % (sizeof(b.cardname) + 1);
  for (size_t i = 0; i < length; ++i) b.cardname[i] = static_cast<char>(in.Byte());
  b.save.fd = in.Byte() & 1 ? in.Word() : 0;
}

bool IsRate(int32_t r) { return r == 8000 || r == 16000 || r == 24000 || r == 48000; }
bool IsChannels(int32_t c) { return c == 1 || c == 2; }

// What the request check accepts, by the rules the interface states.
bool BlockAccepted(const KelPCMFormat &b) {
  if (!IsRate(b.sampleRate) || !IsChannels(b.channels) || b.format != 2 || b.cardname[0] == '\0') return false;
  return b.reSampleRate == 0 || (IsRate(b.reSampleRate) && IsChannels(b.reChannels) && b.reFormat == 2);
}

bool DescriptionAccepted(const KelPCMConfig &cfg) {
  if (cfg.capture.sampleRate == 0 && cfg.playback.sampleRate == 0) return false;
  return (cfg.capture.sampleRate == 0 || BlockAccepted(cfg.capture)) &&
         (cfg.playback.sampleRate == 0 || BlockAccepted(cfg.playback));
}

// A made block's sizes follow from its description: a block is made only
// for a positive rate and frame size.
void CheckBlock(const KelPCMFormat &made, const KelPCMFormat &described) {
  Check(made.sampleRate == described.sampleRate && made.channels == described.channels);
  Check(made.sampleRate > 0 && made.framePerBytes > 0);
  Check(made.bufferSize > 0 && made.framePerBytes > 0 && made.buffer != nullptr && made.ringBuffer != nullptr);
  Check(static_cast<int64_t>(made.sampleRate) * 10 * made.framePerBytes == int64_t{made.bufferSize} * 1000);
  Check(made.frames == made.bufferSize / made.framePerBytes);
  Check(made.ringSize == kRingChunks * made.bufferSize);
  Check(made.cardname[sizeof(made.cardname) - 1] == '\0');
}

// Entries of a /proc/self directory: threads in "task", descriptors in "fd".
int EntryCount(const char *dirPath) {
  int count = 0;
  DIR *dir = opendir(dirPath);
  Check(dir != nullptr);
  while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

int TaskCount() { return EntryCount("/proc/self/task"); }
int FdCount() { return EntryCount("/proc/self/fd"); }

void CheckCreate(const KelPCMConfig &cfg) {
  KelPCM *s = nullptr;
  const int result = KelPCMCreate(&s, &cfg);
  Check((result == 0) == (s != nullptr));
  if (s == nullptr) return;
  if (cfg.playMode & KELPCM_CAPTURE) CheckBlock(s->capture, cfg.capture);
  if (cfg.playMode & KELPCM_PLAYBACK) CheckBlock(s->playback, cfg.playback);
  Check(KelPCMTotalSize(s, KELPCM_PLAYBACK) <= 0);  // made, never opened
  KelPCMFree(&s);
  Check(s == nullptr);
}

void CheckRefusedRequests(KelPCMConfig cfg) {
  const int tasks = TaskCount();
  Check(KelPCMSendMsg(&cfg, KEL_THREAD_PLAY) == nullptr);
  KelPCM *capture = nullptr;
  KelPCM *playback = nullptr;
  const int result = KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PLAY);
  Check(capture == nullptr && playback == nullptr);
  Check(result != 0 || (cfg.playMode & (KELPCM_CAPTURE | KELPCM_PLAYBACK)) == 0);
  Check(TaskCount() == tasks);
}

// Pause requests for handles that no request made.
void CheckPausesOfNoStream(KelPCMConfig cfg) {
  KelPCM notAStream;
  memset(&notAStream, 0, sizeof(notAStream));
  const int tasks = TaskCount();
  cfg.privatebuffer = &notAStream;
  Check(KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE) == nullptr);
  KelPCM *capture = &notAStream;
  KelPCM *playback = &notAStream;
  KelPCMSendMsg2(&cfg, &capture, &playback, KEL_THREAD_PAUSE);
  Check(TaskCount() == tasks);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The engine logs every request; libFuzzer reports on standard error.
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  if (devnull > STDOUT_FILENO) close(devnull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fds = FdCount();
  Input in(data, size);
  KelPCMConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.playMode = in.Byte() & 7;
  cfg.deviceType = in.Byte() % 4;
  FillBlock(in, cfg.playback);
  FillBlock(in, cfg.capture);
  // Descriptors a careless application might hand over for the dumps are
  // not the engine's to close.
  if (cfg.playback.save.fd > 0) cfg.playback.save.fd = cfg.playback.save.fd % 4096 + 3;
  if (cfg.capture.save.fd > 0) cfg.capture.save.fd = cfg.capture.save.fd % 4096 + 3;
  CheckCreate(cfg);
  if (!DescriptionAccepted(cfg)) CheckRefusedRequests(cfg);
  CheckPausesOfNoStream(cfg);
  Check(FdCount() == fds);  // no loop pipe left open
  return 0;
}
