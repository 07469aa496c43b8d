// ostrel_loop_drift: one loop stream from one card's capture to another
// card's playback, the two cards' clocks running apart, for as long as
// asked. The grid follows the playback card and the capture side is
// resampled by the difference of the two clocks, so the capture device
// ring keeps its fill instead of creeping to its limit and losing a chunk
// every few seconds. The capture card loops a tone: a lost or doubled chunk
// shows in the played tone as a zero-crossing interval off its period.
//   ostrel_loop_drift [--capture-ppm 200] [--playback-ppm -200] [--seconds 60] [--markdown FILE] [--keep]
// Exit status 0 when no chunk was lost or doubled, 1 otherwise, 2 for bad
// options.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/soak/soak_system.h"
#include "include/kel_pcm.h"
#include "include/kel_pcm_status.h"
#include "include/kel_thread.h"
#include "support/simcard.h"
#include "support/value_range.h"

namespace {

using namespace soak;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr double kToneHz = 1250;  // a whole number of periods in a second of source
constexpr double kPollSeconds = 0.5;
constexpr double kStartSeconds = 2;
constexpr double kChunkBytes = kRate / 100 * kChannels * sizeof(int16_t);

// Channel 0 of the played file, read as it grows: the intervals between
// upward zero crossings, each against the tone's period at the expected
// pitch. The first second of signal is the start-up.
class CrossingCheck {
 public:
  explicit CrossingCheck(double period) : period_(period) {}

  void Scan(const int16_t *frames, size_t count) {
    for (size_t f = 0; f < count; ++f) {
      const double sample = frames[f * kChannels];
      if (sample != 0) signal_ = true;
      if (signal_) ++signalFrames_;
      if (previous_ < 0 && sample >= 0 && signal_) Cross(position_ + (-previous_) / (sample - previous_ + 1e-9));
      previous_ = sample;
      position_ += 1;
    }
  }
  long jumps() const { return jumps_; }
  long crossings() const { return crossings_; }
  double signalSeconds() const { return static_cast<double>(signalFrames_) / kRate; }

 private:
  void Cross(double at) {
    if (last_ >= 0 && signalFrames_ > kRate) {
      ++crossings_;
      if (std::fabs(at - last_ - period_) > 0.05 * period_) ++jumps_;
    }
    last_ = at;
  }
  double period_;
  bool signal_ = false;
  double previous_ = 0, position_ = 0, last_ = -1;
  long signalFrames_ = 0, jumps_ = 0, crossings_ = 0;
};

// Reads what the playback card played since the last call and lets the
// file's disk space go.
class PlayedFile {
 public:
  explicit PlayedFile(const std::string &path) : path_(path) {}
  void Update(CrossingCheck *check) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(read_);
    std::vector<char> bytes(1 << 20);
    while (in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.gcount() > 0) {
      const size_t got = static_cast<size_t>(in.gcount()) / (kChannels * sizeof(int16_t)) * kChannels * sizeof(int16_t);
      check->Scan(reinterpret_cast<const int16_t *>(bytes.data()), got / (kChannels * sizeof(int16_t)));
      read_ += static_cast<int64_t>(got);
      if (got < static_cast<size_t>(in.gcount())) break;  // a frame still being written
      in.seekg(read_);
    }
    ReleaseReadPart(path_, read_, &released_);
  }

 private:
  std::string path_;
  int64_t read_ = 0, released_ = 0;
};

std::vector<int16_t> Tone() {
  std::vector<int16_t> samples;
  for (int f = 0; f < kRate; ++f) {
    const auto v = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * kToneHz * f / kRate)));
    for (int c = 0; c < kChannels; ++c) samples.push_back(v);
  }
  return samples;
}

KelPCMFormat Block(const std::string &device) {
  KelPCMFormat b{};
  b.sampleRate = kRate;
  b.channels = kChannels;
  b.format = KELPCM_FORMAT_S16_LE;
  snprintf(b.cardname, sizeof(b.cardname), "%s", device.c_str());
  return b;
}

double Ms(double bytes) { return bytes / kChunkBytes * 10; }

}  // namespace

int main(int argc, char **argv) {
  const Options options(argc, argv);
  const long capturePpm = static_cast<long>(options.Number("capture-ppm", 200));
  const long playbackPpm = static_cast<long>(options.Number("playback-ppm", -200));
  const double seconds = options.Number("seconds", 60);
  if (!options.Unknown({"capture-ppm", "playback-ppm", "seconds", "markdown", "keep"}).empty() || seconds < 5 ||
      std::labs(capturePpm) > 5000 || std::labs(playbackPpm) > 5000) {
    fprintf(stderr, "usage: %s [--capture-ppm 200] [--playback-ppm -200] [--seconds 60 (at least 5)] "
            "[--markdown FILE] [--keep]\n", argv[0]);
    return 2;
  }
  if (options.Flag("keep")) setenv("OSTREL_SIM_KEEP", "1", 1);
  const std::string dir = simcard::SimCard::Setup("loopdrift");
  LibraryLog log(dir + "/ostrel.log");
  FILE *out = log.report();
  simcard::SimCard::WriteCaptureSource("mic", Tone());
  const std::string captureDevice = "sim:NAME=mic,PPM=" + std::to_string(capturePpm);
  const std::string playbackDevice = "sim:NAME=spk,PPM=" + std::to_string(playbackPpm);
  KelPCMFormat ply = Block(playbackDevice);
  KelPCMFormat cap = Block(captureDevice);
  KelPCMConfig cfg{};
  cfg.playMode = KELPCM_PLAYBACK | KELPCM_CAPTURE | KELPCM_LOOP;
  cfg.playback = ply;
  cfg.capture = cap;
  fprintf(out, "loop from a card at %+ld ppm to a card at %+ld ppm, %.0f s:\n", capturePpm, playbackPpm, seconds);
  fflush(out);
  KelPCM *pcm = KelPCMSendMsg(&cfg, KEL_THREAD_PLAY);
  if (pcm == nullptr) {
    fprintf(out, "RESULT: the stream did not start\n");
    return 1;
  }
  const double pitch = kToneHz * (1 + capturePpm * 1e-6) / (1 + playbackPpm * 1e-6);
  CrossingCheck check(kRate / pitch);
  PlayedFile played(simcard::SimCard::PlayedPath("spk"));
  Range fill;
  int32_t capacity = 0, captureCorrection = 0, playbackCorrection = 0;
  std::string worker;
  const double start = NowSeconds();
  while (NowSeconds() < start + seconds) {
    usleep(static_cast<useconds_t>(kPollSeconds * 1e6));
    KelPCMStreamStatus st{};
    st.size = sizeof(st);
    if (KelPCMGetStatus(pcm, &st) == 0) {
      capacity = st.capture.deviceRingCapacity;
      if (NowSeconds() >= start + kStartSeconds) fill.Add(st.capture.deviceRingBytes);
      captureCorrection = st.capture.correctionPpm;
      playbackCorrection = st.playback.correctionPpm;
      worker = st.worker;
    }
    played.Update(&check);
  }
  cfg.privatebuffer = pcm;
  KelPCMSendMsg(&cfg, KEL_THREAD_PAUSE);
  WaitFor([&] {
    KelPCMStreamStatus st{};
    st.size = sizeof(st);
    return KelPCMGetStatus(pcm, &st) == 0 && st.pauseCompleted == 1;
  }, 10);
  if (!worker.empty()) KelPCMThreadStop(worker.c_str());
  played.Update(&check);
  const long reanchors = log.CountLines("KelPCMCountDelay count(");
  const bool clean = check.jumps() == 0 && check.crossings() > 0;
  fprintf(out, "  %.1f s of tone played, %ld crossings, %ld off the tone's period (lost or doubled chunks)\n",
          check.signalSeconds(), check.crossings(), check.jumps());
  fprintf(out, "  capture device ring after the start %.0f..%.0f ms of %.0f ms; correction capture %+d ppm, "
          "playback %+d ppm; pump re-anchors %ld\n", Ms(fill.low), Ms(fill.high), Ms(capacity), captureCorrection,
          playbackCorrection, reanchors);
  const std::string markdown = options.Text("markdown", "");
  if (!markdown.empty()) {
    FILE *md = fopen(markdown.c_str(), "a");
    if (md != nullptr) {
      fprintf(md, "| two-card loop %+ld/%+ld ppm, %.0f s: played-tone jumps (chunks lost or doubled) | %ld | 0 | %s |\n",
              capturePpm, playbackPpm, seconds, check.jumps(), clean ? "PASS" : "FAIL");
      fprintf(md, "| two-card loop %+ld/%+ld ppm: capture device ring fill after the start | %.0f..%.0f ms of %.0f ms, "
              "correction capture %+d / playback %+d ppm | bounded | info |\n", capturePpm, playbackPpm, Ms(fill.low),
              Ms(fill.high), Ms(capacity), captureCorrection, playbackCorrection);
      fclose(md);
    }
  }
  fprintf(out, "RESULT: %s\n", clean ? "no chunk lost or doubled" : "chunks were lost or doubled");
  return clean ? 0 : 1;
}
