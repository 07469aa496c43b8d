#include "tools/simcard/sim_options.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace ostrel_sim {
namespace {

constexpr long kMaxPpm = 500000;

int ReadInteger(snd_config_t *node, const char *key, long min, long max, long *out) {
  long value = 0;
  if (snd_config_get_integer(node, &value) < 0 || value < min || value > max) {
    SNDERR("ostrelsim: %s must be an integer in [%ld, %ld]", key, min, max);
    return -EINVAL;
  }
  *out = value;
  return 0;
}

int ReadFlag(snd_config_t *node, const char *key, bool *out) {
  long value = 0;
  const int err = ReadInteger(node, key, 0, 1, &value);
  *out = value != 0;
  return err;
}

int ReadString(snd_config_t *node, const char *key, std::string *out) {
  const char *value = nullptr;
  if (snd_config_get_string(node, &value) < 0) {
    SNDERR("ostrelsim: %s must be a string", key);
    return -EINVAL;
  }
  *out = value;
  return 0;
}

int ReadOption(snd_config_t *node, const char *key, SimOptions *out) {
  if (strcmp(key, "name") == 0) return ReadString(node, key, &out->name);
  if (strcmp(key, "source") == 0) return ReadString(node, key, &out->source);
  if (strcmp(key, "fail_opens") == 0) return ReadInteger(node, key, 0, 1000000, &out->fail_opens);
  if (strcmp(key, "fail_always") == 0) return ReadFlag(node, key, &out->fail_always);
  if (strcmp(key, "refuse_rate") == 0) return ReadInteger(node, key, 0, 1000000, &out->refuse_rate);
  if (strcmp(key, "xrun_after") == 0) return ReadInteger(node, key, 0, 1000000000, &out->xrun_after);
  if (strcmp(key, "xrun_every") == 0) return ReadInteger(node, key, 0, 1000000000, &out->xrun_every);
  if (strcmp(key, "ppm") == 0) return ReadInteger(node, key, -kMaxPpm, kMaxPpm, &out->ppm);
  if (strcmp(key, "timeline") == 0) return ReadFlag(node, key, &out->timeline);
  SNDERR("ostrelsim: unknown field %s", key);
  return -EINVAL;
}

bool IsGenericKey(const char *key) {
  return strcmp(key, "comment") == 0 || strcmp(key, "type") == 0 || strcmp(key, "hint") == 0;
}

}  // namespace

int ParseOptions(snd_config_t *conf, SimOptions *out) {
  snd_config_iterator_t it, next;
  snd_config_for_each(it, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(it);
    const char *key = nullptr;
    if (snd_config_get_id(node, &key) < 0 || IsGenericKey(key)) continue;
    const int err = ReadOption(node, key, out);
    if (err < 0) return err;
  }
  if (out->name.empty() || out->name.find('/') != std::string::npos) {
    SNDERR("ostrelsim: name must be a plain file name");
    return -EINVAL;
  }
  return 0;
}

int InjectedOpenError(const SimOptions &options, snd_pcm_stream_t stream) {
  if (options.fail_always) return -ENODEV;
  // Counts live as long as the process: the module is linked not to unload.
  static std::mutex *const mutex = new std::mutex;
  static auto *const opens = new std::map<std::pair<std::string, int>, long>;
  std::lock_guard<std::mutex> lock(*mutex);
  const long earlier = (*opens)[{options.name, static_cast<int>(stream)}]++;
  return earlier < options.fail_opens ? -EBUSY : 0;
}

}  // namespace ostrel_sim
