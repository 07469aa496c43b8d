// PortAudio as a player of the index pattern: blocking writes on the ALSA
// host API, the card named by its device string so that it keeps its own
// files and timeline.
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <cstring>

#include "bench/latency/latency_players.h"
#include "support/simcard.h"

namespace latency {

namespace {

// PortAudio is set up once, on first use, and stays for the process.
bool Initialised() {
  static const bool ok = Pa_Initialize() == paNoError;
  return ok;
}

}  // namespace

bool HavePortAudio() { return Initialised(); }

std::string PortAudioSimDevices() {
  if (!Initialised()) return "";
  std::string names;
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->maxOutputChannels < 1 || strncmp(info->name, "sim", 3) != 0) continue;
    names += names.empty() ? info->name : std::string(", ") + info->name;
  }
  return names;
}

Run PlayPortAudio(const Setup &setup) {
  Run run;
  run.files = setup.files;
  if (!Initialised()) return run;
    PaAlsaStreamInfo alsa;
  PaAlsa_InitializeStreamInfo(&alsa);
  alsa.deviceString = setup.files.c_str();
  PaStreamParameters out;
  memset(&out, 0, sizeof(out));
  out.device = paUseHostApiSpecificDeviceSpecification;
  out.channelCount = kChannels;
  out.sampleFormat = paInt16;
  out.suggestedLatency = setup.latency_ms / 1000.0;
  out.hostApiSpecificStreamInfo = &alsa;
  run.request_ns = NowNs();
  PaStream *stream = nullptr;
  if (Pa_OpenStream(&stream, nullptr, &out, kRate, kChunkFrames, paNoFlag, nullptr, nullptr) != paNoError) return run;
  bool ok = Pa_StartStream(stream) == paNoError;
  const int64_t chunks = static_cast<int64_t>(setup.seconds * 100);
  for (int64_t k = 0; ok && k < chunks; ++k) {
    const int64_t first = k * kChunkFrames;
    const std::vector<int16_t> chunk = simcard::PatternFrames(static_cast<uint64_t>(first), kChunkFrames, kChannels);
    run.handed.push_back({NowNs(), first});
    const PaError err = Pa_WriteStream(stream, chunk.data(), kChunkFrames);
    ok = err == paNoError || err == paOutputUnderflowed;  // an underflow is told, the chunk still written
  }
  Pa_StopStream(stream);  // plays out what is queued
  Pa_CloseStream(stream);
  run.ok = ok;
  return run;
}

}  // namespace latency
