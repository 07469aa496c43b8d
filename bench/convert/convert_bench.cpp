// Converter cost per 10 ms chunk against calling the speexdsp resampler
// directly on the same audio, measured in the same run. Prints the ratio of
// each pair at the end.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kel_convert.h"
#include "tests/convert/convert_test_util.h"

namespace {

// Has to match the one second that Audio builds and the rate / 100 frames of a chunk: 100 chunks
// of 10 ms end exactly at the buffer's end.
constexpr int kChunks = 100;  // one second of audio, cycled through

struct Direction {
  const char *label;
  int inRate;
  int inChannels;
  int outRate;
  int outChannels;
  // Reaches only the converter's output format; RunSpeex ignores it, so the cost of the gain
  // counts against the converter in the ratio.
  int redb;
};

const Direction kPlayback = {"16k stereo -> 48k mono, -6 dB", 16000, 2, 48000, 1, -6};
const Direction kCapture = {"48k mono -> 16k stereo", 48000, 1, 16000, 2, 0};

// One second of a 1 kHz tone plus a 3 kHz one, interleaved.
std::vector<int16_t> Audio(int rate, int channels) {
  std::vector<int16_t> samples;
  for (int i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The peak stays within 11000, well inside int16_t. Both tones complete whole cycles in a
    // second, so going from the last chunk back to the first leaves no jump in the signal.
    const double value = 8000.0 * std::sin(2 * M_PI * 1000.0 * t) + 3000.0 * std::sin(2 * M_PI * 3000.0 * t);
    samples.insert(samples.end(), static_cast<size_t>(channels), static_cast<int16_t>(value));
  }
  return samples;
}

std::vector<int16_t> LeftChannel(const std::vector<int16_t> &stereo) {
  std::vector<int16_t> left;
  for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
  return left;
}

std::vector<int16_t> Doubled(const std::vector<int16_t> &mono) {
  std::vector<int16_t> stereo;
  for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
  return stereo;
}

void RunConverter(benchmark::State &state, const Direction &d) {
  std::vector<int16_t> audio = Audio(d.inRate, d.inChannels);
  const int inFrames = d.inRate / 100;
  ChunkBlock b({d.inRate, d.inChannels, kS16, 0}, {d.outRate, d.outChannels, kS16, d.redb});
  KelPCMFormat &block = b.block;
  // A successful init that leaves scd null is also refused, so no ratio comes from such a run.
  if (KelPCMConverterInit(&block) != 0 || block.scd == nullptr) {
    state.SkipWithError("converter init failed");
    return;
  }
  int chunk = 0;
  for (auto _ : state) {
    // The block points straight into audio, which must outlive the loop. Playback chunk 3 starts
    // at sample 3 * 160 * 2 = 960.
    block.buffer = reinterpret_cast<uint8_t *>(audio.data() + static_cast<size_t>(chunk * inFrames * d.inChannels));
    benchmark::DoNotOptimize(KelPCMConverterProcess_F(&block));
    benchmark::ClobberMemory();
    chunk = (chunk + 1) % kChunks;
  }
  KelPCMConverterDestroy(&block);
}

// The resampling alone, as the converter's resampler stage sees the audio:
// after the channel change, at the channel count it resamples.
void RunSpeex(benchmark::State &state, const Direction &d) {
  std::vector<int16_t> audio = Audio(d.inRate, d.inChannels);
  // The channel change happens before timing starts, so the loop measures resampling only.
  // Playback goes from 32000 samples to 16000, capture from 48000 to 96000.
  if (d.inChannels == 2 && d.outChannels == 1) audio = LeftChannel(audio);
  if (d.inChannels == 1 && d.outChannels == 2) audio = Doubled(audio);
  const uint32_t channels = static_cast<uint32_t>(d.outChannels);
  const uint32_t inFrames = static_cast<uint32_t>(d.inRate / 100);
  const uint32_t outFrames = static_cast<uint32_t>(d.outRate / 100);
  // Room for exactly one chunk, overwritten by each iteration: 480 samples for playback, 160 * 2 =
  // 320 for capture.
  std::vector<int16_t> out(outFrames * channels);
  SpeexResamplerState *speex = speex_resampler_init(channels, static_cast<uint32_t>(d.inRate),
                                                    static_cast<uint32_t>(d.outRate), 9, nullptr);
  // Drops the filter's leading zeros, so the first output already carries signal.
  speex_resampler_skip_zeros(speex);
  uint32_t chunk = 0;
  for (auto _ : state) {
    // Both counts are frames per channel, and speexdsp overwrites them with what it consumed and
    // produced, so they are set again for each call.
    spx_uint32_t inCount = inFrames;
    spx_uint32_t outCount = outFrames;
    benchmark::DoNotOptimize(speex_resampler_process_interleaved_int(
        speex, audio.data() + chunk * inFrames * channels, &inCount, out.data(), &outCount));
    benchmark::ClobberMemory();
    chunk = (chunk + 1) % kChunks;
  }
  speex_resampler_destroy(speex);
}

// Keeps the CPU time per iteration of every run it prints.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Aggregates and failed runs stay out; when a benchmark is repeated, its last repetition is
      // the one kept.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const std::string &label, const std::string &converter, const std::string &direct) const {
    const auto c = times_.find(converter);
    const auto d = times_.find(direct);
    // A benchmark that was filtered out or failed has no entry, and its pair then prints no ratio.
    if (c == times_.end() || d == times_.end() || d->second <= 0) return;
    printf("ratio converter / direct speexdsp, %s: %.3f (target at most 1.10)\n", label.c_str(),
           c->second / d->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The function and the case name form the key "RunConverter/playback" that main looks up; renaming
// either one silently drops the ratio.
BENCHMARK_CAPTURE(RunConverter, playback, kPlayback);
BENCHMARK_CAPTURE(RunSpeex, playback, kPlayback);
BENCHMARK_CAPTURE(RunConverter, capture, kCapture);
BENCHMARK_CAPTURE(RunSpeex, capture, kCapture);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio(kPlayback.label, "RunConverter/playback", "RunSpeex/playback");
  reporter.PrintRatio(kCapture.label, "RunConverter/capture", "RunSpeex/capture");
  benchmark::Shutdown();
  return 0;
}
