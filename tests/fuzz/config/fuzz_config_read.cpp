// getValue, trim, readlinestr and readCFG on arbitrary bytes. Input: one byte
// of key length, the key, then the line or file content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "include/kel_config.h"

namespace {

// Each input is used twice: as one C string through the line functions, then as a file through
// readCFG, whose result must match a model built on getValue. The model thus tests how readCFG
// splits, stops and cuts, not how a line is parsed. A failed check aborts the process.
const char kUntouched[] = "untouched";

// What readCFG must find: the file split into whole lines at its line ends,
// each parsed as a line, the value cut at 255 characters.
int ExpectedRead(const std::string &bytes, const char *key, std::string *value) {
  // Stays the result for an empty file, which has no line to parse.
  int result = -EINVAL;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    // The line end counts as part of the line: "a=1\nb" gives lengths 4 and 1.
    const size_t length = end == std::string::npos ? bytes.size() - at : end - at + 1;
    const std::string line = bytes.substr(at, length);
    std::vector<char> found(line.size() + 1);
    result = getValue(line.c_str(), key, found.data());
    // The first line with a value wins; without one, the last line's result is returned.
    if (result > 0) {
      *value = std::string(found.data()).substr(0, KEL_CFG_LINE_SIZE - 1);
      return result;
    }
    at += length;
  }
  return result;
}

void CheckLine(const std::string &line, const char *key) {
  // The input may hold a zero byte, so buffers and bounds follow the C string's length.
  const size_t length = strlen(line.c_str());
  std::vector<char> value(length + 1);
  strcpy(value.data(), "");
  const int result = getValue(line.c_str(), key, value.data());
  FuzzCheck(result >= -EINVAL && result <= static_cast<int>(length));
  if (result > 0) FuzzCheck(strlen(value.data()) <= static_cast<size_t>(result));

  std::vector<char> trimmed(length + 1);
  trim(line.c_str(), trimmed.data());
  FuzzCheck(strlen(trimmed.data()) <= length && strpbrk(trimmed.data(), "#\r\n") == nullptr);

  // The lines readlinestr gives add up to the text.
  std::vector<char> piece(length + 1);
  std::string joined;
  const char *at = line.c_str();
  for (int n; (n = readlinestr(at, piece.data(), &at)) > 0;) {
    FuzzCheck(static_cast<size_t>(n) == strlen(piece.data()));
    joined += piece.data();
    if (piece[n - 1] != '\n') break;
    // readlinestr leaves the pointer on the line end, so it is stepped over here; otherwise "a\nb"
    // would not join up again.
    ++at;
  }
  FuzzCheck(joined == line.substr(0, length));
}

void CheckFile(const std::string &bytes, const char *key) {
  const std::string &path = FuzzFilePath();
  FuzzWriteFile(path, bytes);
  char value[KEL_CFG_LINE_SIZE];
  strcpy(value, kUntouched);
  const int result = readCFG(path.c_str(), key, value);
  std::string expected = kUntouched;
  FuzzCheck(result == ExpectedRead(bytes, key, &expected));
  // When no value is found, both sides must still hold the marker text.
  FuzzCheck(expected == value);

  int number = -7;
  const int intResult = readCFGInt(path.c_str(), key, &number);
  FuzzCheck(intResult == result);
  if (result < 0) FuzzCheck(number == -7);
  FuzzCheck(getFileSize(path.c_str()) == static_cast<long>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Capped at the bytes left: with size 4 and a first byte of 20, 4 becomes 3 and the content is
  // empty.
  const size_t keyLength = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
  const std::string key(reinterpret_cast<const char *>(data + 1), keyLength);
  const std::string rest(reinterpret_cast<const char *>(data + 1 + keyLength), size - 1 - keyLength);
  CheckLine(rest, key.c_str());
  CheckFile(rest, key.c_str());
  return 0;
}
