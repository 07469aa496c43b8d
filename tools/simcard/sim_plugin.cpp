// Entry point of the ALSA plugin type "ostrelsim": libasound calls the open
// function named below for every device whose configuration says
// `type ostrelsim`.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "tools/simcard/sim_options.h"
#include "tools/simcard/sim_pcm.h"

namespace {

int OpenSimulatedCard(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, snd_pcm_stream_t stream,
                      int mode) {
  ostrel_sim::SimOptions options;
  int err = ostrel_sim::ParseOptions(conf, &options);
  if (err < 0) return err;
  err = ostrel_sim::InjectedOpenError(options, stream);
  if (err < 0) return err;
  return ostrel_sim::SimPcm::Create(options, name, stream, mode, pcmp);
}

}  // namespace

// libasound looks these two symbols up by name in the module.
extern "C" {
#pragma GCC visibility push(default)
SND_PCM_PLUGIN_DEFINE_FUNC(ostrelsim) {
  (void)root;
  try {
    return OpenSimulatedCard(pcmp, name, conf, stream, mode);
  } catch (...) {
    return -ENOMEM;
  }
}
SND_PCM_PLUGIN_SYMBOL(ostrelsim);
#pragma GCC visibility pop
}
