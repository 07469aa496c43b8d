// Arbitrary createCFG / writeCFG / destroyCFG sequences on a scratch file,
// checked against a model of the keys set. Input: two bytes of initial file
// length, the initial file, then operations of [op][key length][value
// length][key][value].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "include/kel_config.h"

namespace {


class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    n = n < size_ - at_ ? n : size_ - at_;
    std::string bytes(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

std::string TextOf(const KelCFG *cfg) { return std::string(cfg->text, static_cast<size_t>(cfg->length)); }

// The value of the first line of `text` that holds `key` with a value, as
// readers take it; false when there is none.
bool LookUp(const std::string &text, const std::string &key, std::string *value) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t length = end == std::string::npos ? text.size() - at : end - at + 1;
    const std::string line = text.substr(at, length);
    std::vector<char> found(line.size() + 1);
    if (getValue(line.c_str(), key.c_str(), found.data()) > 0) {
      *value = found.data();
      return true;
    }
    at += length;
  }
  return false;
}

void CheckWrite(KelCFG *cfg, const std::string &key, const std::string &value, std::map<std::string, std::string> *model) {
  const std::string before = TextOf(cfg);
  const int changedBefore = cfg->changed;
  const int result = writeCFG(cfg, key.c_str(), value.c_str());
  FuzzCheck(cfg->text[cfg->length] == '\0');
  FuzzCheck(cfg->length < KEL_CFG_TEXT_SIZE || (result <= 0 && TextOf(cfg) == before));
  if (result <= 0) {
    FuzzCheck(TextOf(cfg) == before && cfg->changed == changedBefore);
    // readCFG would give back no more than this.
    if (value.size() > KEL_CFG_LINE_SIZE - 1) FuzzCheck(result < 0);
    if (result < 0) return;
  } else {
    FuzzCheck(static_cast<size_t>(result) == key.size() + value.size() + 2 && cfg->changed == 1);
  }
  std::string found;
  FuzzCheck(LookUp(TextOf(cfg), key, &found) && found == value);
  (*model)[key] = value;
}

// Writes the record back, checks the file and what readCFG finds in it, and
// loads the file again.
KelCFG *Reload(KelCFG *cfg, const std::map<std::string, std::string> &model) {
  const std::string text = TextOf(cfg);
  destroyCFG(&cfg);
  FuzzCheck(cfg == nullptr);
  const std::string &path = FuzzFilePath();
  FuzzCheck(FuzzReadFile(path) == text);
  FuzzCheck(FuzzScratchStrays() == 0);
  // Whatever writeCFG accepted, readCFG gives back whole.
  for (const auto &entry : model) {
    char value[KEL_CFG_LINE_SIZE] = "";
    FuzzCheck(readCFG(path.c_str(), entry.first.c_str(), value) > 0 && entry.second == value);
  }
  cfg = createCFG(path.c_str());
  FuzzCheck(cfg != nullptr && TextOf(cfg) == text && cfg->changed == 0);
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input input(data, size);
  const size_t initialLength = (input.Byte() | input.Byte() << 8) % 4096;
  FuzzWriteFile(FuzzFilePath(), input.Bytes(initialLength));
  KelCFG *cfg = createCFG(FuzzFilePath().c_str());
  FuzzCheck(cfg != nullptr);
  std::map<std::string, std::string> model;
  while (!input.empty()) {
    const uint8_t op = input.Byte();
    const size_t keyLength = input.Byte() % 16;
    const size_t valueLength = input.Byte() % 300;
    // C strings: what a caller can pass.
    const std::string key = input.Bytes(keyLength).c_str();
    const std::string value = input.Bytes(valueLength).c_str();
    if (op % 8 == 7) {
      cfg = Reload(cfg, model);
    } else {
      CheckWrite(cfg, key, value, &model);
    }
  }
  cfg = Reload(cfg, model);
  destroyCFG(&cfg);
  return 0;
}
