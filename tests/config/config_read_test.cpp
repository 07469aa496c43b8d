// Reading key=value files: the line parse, the value copy, the line copy,
// readCFG, readCFGInt and getFileSize.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "config/config_files.h"
#include "include/kel_config.h"

namespace {

// Left in a value buffer to show that a call did not touch it.
constexpr char kUntouched[] = "untouched";

// One getValue call with its return value and the buffer afterwards. The result counts the bytes
// after the equals sign up to a comment or the end, line ends included, so it can exceed the
// stored length: "k= a\tb \r\n" gives 7 for 5 stored characters.
struct LineCase {
  const char *line;
  const char *key;
  int result;
  const char *value;  // kUntouched: not written
};

// The key has to equal everything before the first equals sign, blanks and case included. A line
// with an equals sign but another key gives 0, while one without an equals sign before a comment
// gives -EINVAL. For "k=" the result is 0 as well, but the buffer is emptied, which tells it from
// a mismatch.
TEST(GetValue, ParsesOneLine) {
  const LineCase cases[] = {
      {"cardname=default\n", "cardname", 8, "default"},
      {"cardname=default\n", "card", 0, kUntouched},
      {"card=default\n", "cardname", 0, kUntouched},
      {"Cardname=x\n", "cardname", 0, kUntouched},
      {"a=1=2\n", "a", 4, "1=2"},
      {"cardname=hw:0 # main card\n", "cardname", 5, "hw:0 "},
      {"cardname = hw:0\n", "cardname", 0, kUntouched},
      {"cardname = hw:0\n", "cardname ", 6, " hw:0"},
      {"  k=v\n", "  k", 2, "v"},
      {"k= a\tb \r\n", "k", 7, " a\tb "},
      {"k=\n", "k", 1, ""},
      {"k=", "k", 0, ""},
      {"k=#comment\n", "k", 0, ""},
      {"=v\n", "", 2, "v"},
      {"no equals sign\n", "k", -EINVAL, kUntouched},
      {"", "k", -EINVAL, kUntouched},
      {"#k=v\n", "k", -EINVAL, kUntouched},
      {"k#=v\n", "k", -EINVAL, kUntouched},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\" key \"" + c.key + "\"");
    char value[KEL_CFG_LINE_SIZE];
    // Refilled for each row, so that text left by the row before cannot pass as this row's result.
    strcpy(value, kUntouched);
    const std::string before = c.line;
    EXPECT_EQ(getValue(c.line, c.key, value), c.result);
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(before, c.line);
  }
}

TEST(GetValue, NullArgumentsAreRejected) {
  char value[8] = "";
  EXPECT_EQ(getValue(nullptr, "k", value), -EINVAL);
  EXPECT_EQ(getValue("k=v", nullptr, value), -EINVAL);
  EXPECT_EQ(getValue("k=v", "k", nullptr), -EINVAL);
}

// Carriage returns and line feeds are dropped wherever they stand, so "a\r\nb\n" becomes "ab",
// while blanks and tabs stay.
TEST(Trim, CopiesUpToTheCommentWithoutLineEnds) {
  const struct {
    const char *src;
    const char *dst;
  } cases[] = {
      {"", ""}, {"abc", "abc"}, {" a b\t", " a b\t"}, {"a#b", "a"}, {"#x", ""}, {"a\r\nb\n", "ab"}, {"\r\n", ""},
  };
  for (const auto &c : cases) {
    char dst[32];
    // Without a terminator from trim, the comparison would run on into the z's and fail.
    memset(dst, 'z', sizeof(dst));
    trim(c.src, dst);
    EXPECT_STREQ(dst, c.dst) << c.src;
  }
  char dst[4] = "abc";
  trim(nullptr, dst);
  EXPECT_STREQ(dst, "");
  trim("x", nullptr);
}

// The result includes the line feed, but the pointer stops on it, not behind it: "a=1\nb=2\n"
// gives 4 and offset 3. Without a line feed the pointer is not set, and an empty source leaves the
// buffer alone too.
TEST(Readlinestr, CopiesOneLineAndPointsAtItsLineEnd) {
  const struct {
    const char *src;
    int result;
    const char *dst;
    int next;  // offset of *next in src, -1: left alone
  } cases[] = {
      {"a=1\nb=2\n", 4, "a=1\n", 3},
      {"\nx", 1, "\n", 0},
      {"tail", 4, "tail", -1},
      {"", 0, kUntouched, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.src);
    char dst[32];
    strcpy(dst, kUntouched);
    const char *next = nullptr;
    EXPECT_EQ(readlinestr(c.src, dst, &next), c.result);
    EXPECT_STREQ(dst, c.dst);
    EXPECT_EQ(next, c.next < 0 ? nullptr : c.src + c.next);
  }
  char dst[4];
  EXPECT_EQ(readlinestr(nullptr, dst, nullptr), 0);
  EXPECT_EQ(readlinestr("x\n", nullptr, nullptr), 0);
  EXPECT_EQ(readlinestr("x\n", dst, nullptr), 2);
}

TEST(Readlinestr, WalksATextLineByLine) {
  const char text[] = "a=1\n\nb=2";
  std::string joined;
  char line[16];
  const char *at = text;
  for (int n; (n = readlinestr(at, line, &at)) > 0;) {
    joined += std::string(line) + "|";
    // A last line without a line feed leaves the pointer at its start, so without this break "b=2"
    // would be read forever.
    if (line[n - 1] != '\n') break;
    ++at;
  }
  EXPECT_EQ(joined, "a=1\n|\n|b=2|");
}

struct FileCase {
  const char *what;
  std::string content;
  const char *key;
  int result;
  std::string value;  // kUntouched: not written
};

// A line with a positive result ends the search; after 0 or -EINVAL it goes on, and the last
// line's result is returned when none matched. So "k=#none\nk=v\n" gives 2, and "x=1\nplain
// words\n" gives -EINVAL although its first line has an equals sign.
TEST(ReadCFG, FindsTheFirstMatchingLine) {
  // Longer than the 255 characters that are stored. The result still counts the whole value: 300
  // characters and the line feed make 301.
  const std::string longValue(300, 'v');
  const std::string longKey(300, 'q');
  const FileCase cases[] = {
      {"single line", "cardname=default\n", "cardname", 8, "default"},
      {"other key on the last line", "cardname=default\n", "card", 0, kUntouched},
      {"comment line first", "# cardname=x\ncardname=hw:0 # main card\n", "cardname", 5, "hw:0 "},
      {"blank before the equals sign", "cardname = hw:0\n", "cardname", 0, kUntouched},
      {"further equals signs", "a=1=2\n", "a", 4, "1=2"},
      {"empty value at the end of the file", "rate=", "rate", 0, kUntouched},
      {"empty value with a line end", "rate=\n", "rate", 1, ""},
      {"no line end", "k=v", "k", 1, "v"},
      {"carriage return", "k=v\r\n", "k", 3, "v"},
      {"first occurrence wins", "k=first\nk=second\n", "k", 6, "first"},
      {"empty before a comment is skipped", "k=#none\nk=v\n", "k", 2, "v"},
      {"case matters", "K=v\n", "k", 0, kUntouched},
      {"last line without equals sign", "x=1\nplain words\n", "k", -EINVAL, kUntouched},
      {"last line a comment", "x=1\n# k=v\n", "k", -EINVAL, kUntouched},
      {"empty file", "", "k", -EINVAL, kUntouched},
      {"value of 255 characters whole", "k=" + longValue.substr(0, 255) + "\n", "k", 256, longValue.substr(0, 255)},
      {"value of 255 characters after a long key", longKey + "=" + longValue.substr(0, 255) + "\n",
       longKey.c_str(), 256, longValue.substr(0, 255)},
      {"longer value cut at 255 characters", "k=" + longValue + "\n", "k", 301, longValue.substr(0, 255)},
      {"a long line is one line", std::string(255, 'z') + "k=v\n", "k", 0, kUntouched},
      {"a long comment hides no key", "#" + std::string(254, 'z') + "k=v\nk=w\n", "k", 2, "w"},
      {"line of 255 characters, then its line end", "x=" + std::string(253, 'y') + "\n", "k", 0, kUntouched},
  };
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.content);
    char value[KEL_CFG_LINE_SIZE];
    strcpy(value, kUntouched);
    EXPECT_EQ(readCFG(path.c_str(), c.key, value), c.result);
    EXPECT_EQ(std::string(value), c.value);
  }
}

TEST(ReadCFG, MissingFileAndNullArguments) {
  ScratchDir dir;
  const std::string missing = dir.File("missing.ini");
  char value[KEL_CFG_LINE_SIZE];
  strcpy(value, kUntouched);
  EXPECT_EQ(readCFG(missing.c_str(), "k", value), -EINVAL);
  EXPECT_EQ(readCFG(nullptr, "k", value), -EINVAL);
  EXPECT_EQ(readCFG(missing.c_str(), nullptr, value), -EINVAL);
  EXPECT_EQ(readCFG(missing.c_str(), "k", nullptr), -EINVAL);
  EXPECT_STREQ(value, kUntouched);
}

// OpenFdCount sees its own directory stream in both counts, so that cancels out. A found and an
// absent key are both tried.
TEST(ReadCFG, LeavesNoFileOpen) {
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  WriteFile(path, "a=1\n");
  char value[KEL_CFG_LINE_SIZE];
  const int before = OpenFdCount();
  EXPECT_EQ(readCFG(path.c_str(), "a", value), 2);
  EXPECT_EQ(readCFG(path.c_str(), "b", value), 0);
  EXPECT_EQ(OpenFdCount(), before);
}

// The return value is the byte count of the text, not the number: "48000\n" gives 6. Text without
// digits becomes 0, and numbers beyond int are clamped to INT_MAX or INT_MIN.
TEST(ReadCFGInt, ConvertsTheValue) {
  const struct {
    const char *content;
    int result;
    int out;
  } cases[] = {
      {"rate=48000\n", 6, 48000},
      {"rate=fast\n", 5, 0},
      {"rate= -12\n", 5, -12},
      {"rate=99999999999999999999\n", 21, INT_MAX},
      {"rate=-99999999999999999999\n", 22, INT_MIN},
      {"other=1\n", 0, 0},  // a missing key also gives 0
  };
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    // No row expects 7, so the 0 for a missing key is shown to have been written.
    int out = 7;
    EXPECT_EQ(readCFGInt(path.c_str(), "rate", &out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

// Both ways to a negative result share one int: first no file, then a file whose last line is a
// comment.
TEST(ReadCFGInt, NegativeResultLeavesTheIntAlone) {
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  int out = 7;
  EXPECT_EQ(readCFGInt(path.c_str(), "rate", &out), -EINVAL);
  WriteFile(path, "# rate=1\n");
  EXPECT_EQ(readCFGInt(path.c_str(), "rate", &out), -EINVAL);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(readCFGInt(path.c_str(), "rate", nullptr), -EINVAL);
}

TEST(GetFileSize, SizesOrRejects) {
  ScratchDir dir;
  const std::string path = dir.File("size.bin");
  EXPECT_EQ(getFileSize(nullptr), -EINVAL);
  EXPECT_EQ(getFileSize(path.c_str()), -EINVAL);
  WriteFile(path, "");
  EXPECT_EQ(getFileSize(path.c_str()), 0);
  // The explicit length keeps the bytes after the zero byte, which would otherwise end the string
  // at 1.
  WriteFile(path, std::string("a\0b\n", 4));
  EXPECT_EQ(getFileSize(path.c_str()), 4);
}

}  // namespace
