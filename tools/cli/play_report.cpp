// ostrel-play-report: tells what a card played, from the raw S16_LE frames
// it received: how many 10 ms chunks, how long it was silent before the
// sound began, where it sounded and where it was silent, and whether the
// sound is the start of the source file, sample for sample.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string played;
  std::string source;
  int rate = 48000;
  int channels = 2;
};

struct Run {
  bool sound;
  size_t first_frame;
  size_t frames;
};

std::vector<int16_t> ReadSamples(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Index of the first frame with a non-zero sample, or the frame count.
size_t FirstSoundingFrame(const std::vector<int16_t> &samples, size_t channels) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0) return i / channels;
  }
  return samples.size() / channels;
}

bool FramesSilent(const std::vector<int16_t> &samples, size_t channels, size_t first, size_t count) {
  const size_t end = std::min(samples.size(), (first + count) * channels);
  for (size_t i = first * channels; i < end; ++i) {
    if (samples[i] != 0) return false;
  }
  return true;
}

// Silence up to `start`, then 10 ms chunks from `start` on, each silent or
// sounding, merged into runs.
std::vector<Run> SplitIntoRuns(const std::vector<int16_t> &samples, size_t channels, size_t chunk, size_t start) {
  std::vector<Run> runs;
  const size_t frames = samples.size() / channels;
  if (start > 0) runs.push_back({false, 0, std::min(start, frames)});
  for (size_t f = start; f < frames; f += chunk) {
    const size_t count = std::min(chunk, frames - f);
    const bool sound = !FramesSilent(samples, channels, f, count);
    if (runs.empty() || runs.back().sound != sound) runs.push_back({sound, f, 0});
    runs.back().frames += count;
  }
  return runs;
}

int Usage() {
  fprintf(stderr, "usage: ostrel-play-report [--rate HZ] [--channels N] [--source FILE] PLAYED.raw\n");
  return 2;
}

bool ParseOptions(int argc, char **argv, Options *options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--rate" && has_value) {
      options->rate = atoi(argv[++i]);
    } else if (arg == "--channels" && has_value) {
      options->channels = atoi(argv[++i]);
    } else if (arg == "--source" && has_value) {
      options->source = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && options->played.empty()) {
      options->played = arg;
    } else {
      return false;
    }
  }
  return !options->played.empty() && options->rate > 0 && options->rate % 100 == 0 && options->channels > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  bool ok = false;
  const std::vector<int16_t> played = ReadSamples(options.played, &ok);
  if (!ok) {
    fprintf(stderr, "ostrel-play-report: cannot read %s\n", options.played.c_str());
    return 1;
  }
  std::vector<int16_t> source;
  if (!options.source.empty()) {
    source = ReadSamples(options.source, &ok);
    if (!ok) {
      fprintf(stderr, "ostrel-play-report: cannot read %s\n", options.source.c_str());
      return 1;
    }
  }
  const size_t channels = static_cast<size_t>(options.channels);
  const size_t chunk = static_cast<size_t>(options.rate / 100);
  const double rate = options.rate;
  const size_t frames = played.size() / channels;

  // The source may itself begin quietly: line its first sound up with the
  // card's.
  const size_t played_sound = FirstSoundingFrame(played, channels);
  const size_t source_sound = source.empty() ? 0 : FirstSoundingFrame(source, channels);
  const size_t start = played_sound >= source_sound ? played_sound - source_sound : 0;

  printf("chunks played: %zu of 10 ms (%.2f s)\n", frames / chunk, frames / rate);
  printf("silence at the start: %.3f s (%zu frames)\n", start / rate, start);
  const std::vector<Run> runs = SplitIntoRuns(played, channels, chunk, start);
  const Run *first_sound = nullptr;
  for (const Run &r : runs) {
    printf("  %7.2f s - %7.2f s  %-7s %5zu chunks\n", r.first_frame / rate, (r.first_frame + r.frames) / rate,
           r.sound ? "sound" : "silence", r.frames / chunk);
    if (r.sound && first_sound == nullptr) first_sound = &r;
  }
  if (first_sound == nullptr) {
    printf("no sound at all\n");
    return 1;  // the card played nothing: a failure to the caller
  }
  const size_t sound_end = first_sound->first_frame + first_sound->frames;
  printf("sound: %zu chunks (%.2f s), from %.2f s to %.2f s\n", first_sound->frames / chunk,
         first_sound->frames / rate, first_sound->first_frame / rate, sound_end / rate);
  if (sound_end < frames) {
    const bool silent_to_end = FramesSilent(played, channels, sound_end, frames - sound_end);
    printf("%s after it: %zu chunks (%.2f s), from %.2f s%s\n", silent_to_end ? "silence (muted)" : "then",
           (frames - sound_end) / chunk, (frames - sound_end) / rate, sound_end / rate,
           silent_to_end ? " to the end" : ", with more sound later");
  }
  if (!source.empty()) {
    // Everything from the aligned start to the end of the first sound.
    const size_t compared = (sound_end - start) * channels;
    const size_t offset = start * channels;
    size_t same = 0;
    while (same < compared && same < source.size() && played[offset + same] == source[same]) ++same;
    if (same == compared) {
      printf("the sound is the first %.2f s of %s, sample for sample\n", (sound_end - start) / rate,
             options.source.c_str());
    } else {
      printf("the sound differs from %s %.3f s into it\n", options.source.c_str(),
             static_cast<double>(same / channels) / rate);
    }
  }
  return 0;
}
