// Device identity demos: write a scratch set of keys, and the head unit's
// default identity, into key=value configuration files.
#include "kel_config.h"
#include "kel_demo.h"

#include "demo/kel_demo_identity.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

namespace {

struct KeyValue {
  const char *key;
  const char *value;
};

// The order of the keys is the order of the lines in a newly created file.
constexpr KeyValue kScratchKeys[] = {
    {"8", "8"}, {"9", "8888888888888888888"}, {"10", "8.8"}, {"12", "8.8"}, {"11", "8.8"}, {"13", "8.8"},
};

constexpr char kScratchFile[] = "init.conf";
constexpr char kSystemIdentityFile[] = "/var/database/zt_conf.ini";
constexpr char kCarPlayIdentityFile[] = "/etc/carplay.ini";

// Loads one file, sets the given keys in order and writes it back when
// anything changed. A file that cannot be opened is skipped.
template <size_t N>
void WriteKeys(const char *path, const KeyValue (&keys)[N]) {
  LOG_DEBUG("%s", path);
  KelCFG *cfg = createCFG(path);
  for (const KeyValue &kv : keys) {
    writeCFG(cfg, kv.key, kv.value);
  }
  destroyCFG(&cfg);
}

}  // namespace

const KelDemoIdentity &KelDemoDefaultIdentity() {
  // The product's factory identity: product code "KLHU", model "KHU20240001".
  static const KelDemoIdentity identity = {"1234567890", "KLHU.f.01", "KLHU.h.01", "KHU20240001"};
  return identity;
}

extern "C" int KelConfigDemo2(void) {
  WriteKeys(kScratchFile, kScratchKeys);
  return 0;
}

extern "C" int KelConfigDemo3(void) {
  const KelDemoIdentity &id = KelDemoDefaultIdentity();
  const KeyValue system_keys[] = {
      {"ZT_SERIAL_NUMBER", id.serialNumber},
      {"ZT_FIRMWARE_VER", id.firmwareVersion},
      {"ZT_HARDWARE_VER", id.hardwareVersion},
  };
  const KeyValue carplay_keys[] = {
      {"model", id.model},
      {"firmwareRevision", id.firmwareVersion},
      {"hardwareRevision", id.hardwareVersion},
  };
  WriteKeys(kSystemIdentityFile, system_keys);
  WriteKeys(kCarPlayIdentityFile, carplay_keys);
  return 0;
}
