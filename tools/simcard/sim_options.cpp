/*
 * Turns a device's configuration node into SimOptions and decides, at open time, whether the
 * injected faults make that open fail. ParseOptions hands each key to ReadOption, whose typed
 * readers check the value, and fault text goes through a small left-to-right parser. The open
 * counts and the per-name time origins are process-wide tables behind one mutex. Fault times are
 * relative to an origin, so FaultStart and FaultEnd need the value TimelineOrigin returns for that
 * name.
 */
#include "tools/simcard/sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "tools/simcard/sim_clock.h"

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

// On failure `*out` becomes false, because the local value is still 0; ReadInteger leaves its own
// output untouched.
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

struct FaultName {
  const char *word;
  FaultKind kind;
};
constexpr FaultName kFaultNames[] = {{"stall", FaultKind::kStall},   {"vanish", FaultKind::kVanish},
                                     {"suspend", FaultKind::kSuspend}, {"cold", FaultKind::kColdSuspend},
                                     {"eio", FaultKind::kEio},         {"ppm", FaultKind::kRate}};

bool ReadNumber(const char **text, long long min, long long max, long long *out) {
  char *end = nullptr;
  // strtoll sets errno only on failure, so a stale value has to be cleared for an overflow to be
  // told from a good number.
  errno = 0;
  const long long value = strtoll(*text, &end, 10);
  if (end == *text || errno != 0 || value < min || value > max) return false;
  *text = end;
  *out = value;
  return true;
}

// Matches by prefix and moves the cursor past the word. No word in the table begins another, so
// the table's order does not matter; a new word must keep that true.
bool ReadFaultKind(const char **text, FaultKind *out) {
  for (const FaultName &name : kFaultNames) {
    const size_t length = strlen(name.word);
    if (strncmp(*text, name.word, length) == 0) {
      *text += length;
      *out = name.kind;
      return true;
    }
  }
  return false;
}

// One fault: KIND@AT[+FOR] or ppmN@AT; stops at the end or a '/'. ALSA
// takes no '=' inside an argument's value, so the new offset comes first.
bool ReadFault(const char **text, Fault *out) {
  // One day in ms, which also keeps the later conversion to ns far inside int64_t.
  constexpr long long kMaxMs = 86400000;
  long long value = 0;
  if (!ReadFaultKind(text, &out->kind)) return false;
  if (out->kind == FaultKind::kRate) {
    if (!ReadNumber(text, -kMaxPpm, kMaxPpm, &value)) return false;
    out->ppm = static_cast<long>(value);
  }
  // "suspend@2000+500" gives at_ms 2000 and for_ms 500; "ppm-200@1000" gives ppm -200 and at_ms
  // 1000.
  if (**text != '@' || (++*text, !ReadNumber(text, 0, kMaxMs, &value))) return false;
  out->at_ms = value;
  if (out->kind != FaultKind::kRate && **text == '+') {
    ++*text;
    if (!ReadNumber(text, 0, kMaxMs, &value)) return false;
    out->for_ms = value;
  }
  // Also rejects a '+' after a ppm fault, since the branch above leaves it unread.
  return **text == '\0' || **text == '/';
}

int ReadFaults(snd_config_t *node, const char *key, std::vector<Fault> *out) {
  std::string text;
  int err = ReadString(node, key, &text);
  if (err < 0 || text.empty()) return err;
  const char *at = text.c_str();
  // The text must end within kMaxFaults entries: a fifth fault leaves the loop and is reported
  // like a syntax error. A trailing '/' fails too, as ReadFault then finds no word. Faults read
  // before the error stay in `out`.
  while (out->size() < kMaxFaults) {
    Fault fault;
    if (!ReadFault(&at, &fault)) break;
    out->push_back(fault);
    if (*at == '\0') return 0;
    ++at;
  }
  SNDERR("ostrelsim: FAULT \"%s\" is not up to %zu of stall|vanish|suspend|cold|eio@MS[+MS] or ppmN@MS "
         "joined by '/'",
         text.c_str(), kMaxFaults);
  return -EINVAL;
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
  if (strcmp(key, "fault") == 0) return ReadFaults(node, key, &out->faults);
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
  // The name is required, as its default is empty, and it becomes part of file names, so a '/'
  // would point into another directory.
  if (out->name.empty() || out->name.find('/') != std::string::npos) {
    SNDERR("ostrelsim: name must be a plain file name");
    return -EINVAL;
  }
  return 0;
}

namespace {

bool VanishedAt(const SimOptions &options, int64_t now) {
  const int64_t origin = TimelineOrigin(options.name);
  for (const Fault &fault : options.faults) {
    if (fault.kind == FaultKind::kVanish && now >= FaultStart(fault, origin) && now < FaultEnd(fault, origin)) {
      return true;
    }
  }
  return false;
}

// Counts and origins live as long as the process: the module is linked not to unload.
std::mutex &ProcessMutex() {
  // Allocated and not freed, so no destructor runs at process exit while another thread may still
  // need it.
  static std::mutex *const mutex = new std::mutex;
  return *mutex;
}

}  // namespace

int InjectedOpenError(const SimOptions &options, snd_pcm_stream_t stream) {
  const int64_t now = MonotonicNs();
  // Fixes the origin even when this open is about to fail, so failed opens start the timeline too.
  TimelineOrigin(options.name);
  if (options.fail_always) return -ENODEV;
  static auto *const opens = new std::map<std::pair<std::string, int>, long>;
  {
    std::lock_guard<std::mutex> lock(ProcessMutex());
    // A new key starts at 0. With fail_opens 2, the opens that see 0 and 1 fail and the third
    // passes.
    const long earlier = (*opens)[{options.name, static_cast<int>(stream)}]++;
    if (earlier < options.fail_opens) return -EBUSY;
  }
  // Runs after the lock's scope has closed: VanishedAt calls TimelineOrigin, which takes the same
  // non-recursive mutex.
  return VanishedAt(options, now) ? -ENODEV : 0;
}

int64_t TimelineOrigin(const std::string &name) {
  static auto *const origins = new std::map<std::string, int64_t>;
  std::lock_guard<std::mutex> lock(ProcessMutex());
  // emplace keeps an existing entry, so later calls return the first time stored.
  return origins->emplace(name, MonotonicNs()).first->second;
}

int64_t FaultStart(const Fault &fault, int64_t origin) { return origin + fault.at_ms * 1000000; }

int64_t FaultEnd(const Fault &fault, int64_t origin) {
  // The end is exclusive where it is compared, so INT64_MAX serves as no end.
  if (fault.for_ms == 0) return std::numeric_limits<int64_t>::max();
  return FaultStart(fault, origin) + fault.for_ms * 1000000;
}

}  // namespace ostrel_sim
