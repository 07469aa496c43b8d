// Loading a file into a KelCFG, changing keys in it and writing it back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/config_files.h"
#include "include/kel_config.h"
#include "support/log_capture.h"

namespace {

// The path comes directly before the wording, so this text is not contained in the " Not Updated"
// message for the same path and the two can be counted apart.
std::string Updated(const std::string &path) { return path + " Updated carplay config file."; }
std::string NotUpdated(const std::string &path) { return path + " Not Updated carplay config file."; }

// Built from the stored length instead of up to the first NUL, so a text such as "a=\0x\nb=2\n" is
// compared over all of its 9 bytes.
std::string TextOf(const KelCFG *cfg) { return std::string(cfg->text, static_cast<size_t>(cfg->length)); }

struct WriteCase {
  const char *what;
  std::string before;
  const char *key;
  const char *value;
  // What writeCFG returns: 0 if the key already reads as this value, otherwise the length of the
  // new line including its line end. Key "a" with value "10" makes "a=10\n", so 5.
  int result;
  std::string after;  // the text, and the file after destroyCFG
};

TEST(WriteCFG, ReplacesAppendsOrLeavesAlone) {
  // The "k=1" here is only the tail of a line that starts with 300 x. A search for "k=" anywhere
  // in the text, or one that took the line in pieces, would mistake it for key k.
  const std::string longLine = std::string(300, 'x') + "k=1\n";
  // Longer than the 255 characters readCFG gives back. A loaded file may still hold such a value,
  // and replacing it has to remove the whole old line, not just its first piece.
  const std::string longValue(300, 'v');
  const std::string value255 = longValue.substr(0, 255);
  const WriteCase cases[] = {
      {"append", "a=1\nb=2\n", "c", "3", 4, "a=1\nb=2\nc=3\n"},
      {"replace in place", "a=1\nb=2\n", "a", "10", 5, "a=10\nb=2\n"},
      {"comment lost with the line", "a=1\nb=2 # x\n", "b", "3", 4, "a=1\nb=3\n"},
      {"same value", "a=1\nb=2\n", "a", "1", 0, "a=1\nb=2\n"},
      {"same value before a carriage return", "a=1\r\nb=2\r\n", "a", "1", 0, "a=1\r\nb=2\r\n"},
      {"same value before a comment", "a=1 # one\n", "a", "1 ", 0, "a=1 # one\n"},
      {"carriage return line replaced", "a=1\r\nb=2\r\n", "a", "5", 4, "a=5\nb=2\r\n"},
      {"empty text", "", "a", "1", 4, "a=1\n"},
      {"append after a last line without line end", "a=1", "b", "2", 4, "a=1\nb=2\n"},
      {"replace a last line without line end", "x=0\na=1", "a", "2", 4, "x=0\na=2\n"},
      {"empty last line without line end replaced", "a=", "a", "2", 4, "a=2\n"},
      {"empty last line without line end given a value", "x=0\na=", "a", "", 3, "x=0\na=\n"},
      {"first occurrence replaced", "k=first\nk=second\n", "k", "x", 4, "k=x\nk=second\n"},
      {"value the readers see kept", "k=#none\nk=v\n", "k", "v", 0, "k=#none\nk=v\n"},
      {"line without value is not the key's", "k=#none\n", "k", "v", 4, "k=#none\nk=v\n"},
      {"comment line never matches", "# k=1\n", "k", "2", 4, "# k=1\nk=2\n"},
      {"longer key is another key", "kk=1\nk=2\n", "k", "3", 4, "kk=1\nk=3\n"},
      {"empty value", "a=1\n", "a", "", 3, "a=\n"},
      {"empty value kept", "a=\n", "a", "", 0, "a=\n"},
      {"no key inside a long line", longLine + "k=2\n", "k", "5", 4, longLine + "k=5\n"},
      {"long line appended to", longLine, "k", "5", 4, longLine + "k=5\n"},
      {"value of 255 characters compared whole", "k=" + value255 + "\n", "k", value255.c_str(), 0,
       "k=" + value255 + "\n"},
      {"value of 255 characters written", "k=1\n", "k", value255.c_str(), 258, "k=" + value255 + "\n"},
      {"key after a long line with the key in its tail", std::string(255, 'x') + "k=1\nk=2\n", "k", "3", 4,
       std::string(255, 'x') + "k=1\nk=3\n"},
      {"long value replaced", "k=" + longValue + "\nz=1\n", "k", "w", 4, "k=w\nz=1\n"},
      {"lines after a NUL byte kept", std::string("a=\0x\nb=2\n", 9), "b", "3", 4, std::string("a=\0x\nb=3\n", 9)},
  };
  ScratchDir dir;
  const std::string path = dir.File("init.conf");
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one path, and destroyCFG may have rewritten it in the case before, so the
    // starting text is put back each time.
    WriteFile(path, c.before);
    KelCFG *cfg = createCFG(path.c_str());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(TextOf(cfg), c.before);
    EXPECT_EQ(writeCFG(cfg, c.key, c.value), c.result);
    EXPECT_EQ(TextOf(cfg), c.after);
    // Whether the text grew, shrank or stayed, the terminator has to sit at index length, because
    // the text is also used as a C string.
    EXPECT_EQ(cfg->text[cfg->length], '\0');
    EXPECT_EQ(cfg->changed, c.result > 0 ? 1 : 0);
    EXPECT_EQ(ReadFile(path), c.before) << "written before destroyCFG";
    // Capturing starts only now, so the count below covers destroyCFG and nothing logged while
    // loading or writing.
    LogCapture log;
    destroyCFG(&cfg);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(log.Count(c.result > 0 ? Updated(path) : NotUpdated(path)), 1);
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST(WriteCFG, SeveralKeysInOneRecord) {
  ScratchDir dir;
  const std::string path = dir.File("init.conf");
  WriteFile(path, "8=1\n10=1.0\nother=x\n");
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  // Keys 8 and 10 exist and are replaced where they stand; 9, 12 and 11 are new and go to the end
  // in the order of the calls, not sorted. The second write of 10 finds its value already there
  // and changes nothing.
  const struct {
    const char *key;
    const char *value;
  } writes[] = {{"8", "8"}, {"9", "8888888888888888888"}, {"10", "8.8"}, {"12", "8.8"}, {"11", "8.8"}, {"10", "8.8"}};
  for (const auto &w : writes) writeCFG(cfg, w.key, w.value);
  EXPECT_EQ(TextOf(cfg), "8=8\n10=8.8\nother=x\n9=8888888888888888888\n12=8.8\n11=8.8\n");
  destroyCFG(&cfg);
  char value[KEL_CFG_LINE_SIZE];
  // readCFG counts the terminator: 19 characters give 20.
  EXPECT_EQ(readCFG(path.c_str(), "9", value), 20);
  EXPECT_STREQ(value, "8888888888888888888");
}

TEST(WriteCFG, RejectsWhatWouldNotReadBack) {
  const std::string tooLong(KEL_CFG_LINE_SIZE, 'v');  // readCFG gives back 255 characters at most
  const struct {
    const char *key;
    const char *value;
  } cases[] = {
      {nullptr, "v"}, {"k", nullptr}, {"a=b", "v"}, {"#k", "v"}, {"k\n", "v"},  {"k\r", "v"},
      {"k", "v#c"},   {"k", "v\nx=1"}, {"k", "v\r"}, {"k", tooLong.c_str()},
  };
  ScratchDir dir;
  const std::string path = dir.File("init.conf");
  WriteFile(path, "k=1\n");
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  for (const auto &c : cases) {
    // Two of the cases hold a null pointer, and streaming a null char pointer is undefined, hence
    // the word "null" in its place.
    EXPECT_EQ(writeCFG(cfg, c.key, c.value), -EINVAL) << (c.key ? c.key : "null") << " " << (c.value ? c.value : "null");
  }
  // All cases ran against this one record, so a single refused write that had touched the text or
  // set changed would show here.
  EXPECT_EQ(TextOf(cfg), "k=1\n");
  EXPECT_EQ(cfg->changed, 0);
  // A null record is not an error like a null key or value: the result is 0, the same as for
  // "nothing to change".
  EXPECT_EQ(writeCFG(nullptr, "k", "v"), 0);
  destroyCFG(&cfg);
}

// Whatever writeCFG accepts, readCFG gives back whole, long lines around it
// or not.
TEST(WriteCFG, ReadersGetBackWhatWasWritten) {
  // Read in pieces of 255 characters, its tail would be the line "k=tail".
  const std::string longLine = "#" + std::string(254, 'x') + "k=tail\n";
  // The longest value accepted. With the 300-character key below, the line is far longer than 255,
  // which shows that the limit holds for the value alone and not for the line.
  const std::string value255(255, 'v');
  const struct {
    const char *what;
    std::string before;
    std::string key;
    std::string value;
  } cases[] = {
      {"value of 255 characters", "a=1\n", "k", value255},
      {"value of 255 characters behind a long key", "a=1\n", std::string(300, 'K'), value255},
      {"key in the tail of a long comment", longLine + "k=1\n", "k", "2"},
      {"key in the tail of a long line", std::string(255, 'x') + "k=1\nk=2\n", "k", "3"},
      {"appended after a long line", longLine, "k", "new"},
  };
  ScratchDir dir;
  const std::string path = dir.File("init.conf");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.before);
    KelCFG *cfg = createCFG(path.c_str());
    ASSERT_NE(cfg, nullptr);
    // Above 0 means that a line was really written. With 0 the read below would only find what the
    // file held before.
    ASSERT_GT(writeCFG(cfg, c.key.c_str(), c.value.c_str()), 0);
    LogCapture quiet;
    destroyCFG(&cfg);
    // Starts empty so that a read which stores nothing is compared as "" and not as leftover stack
    // bytes.
    char value[KEL_CFG_LINE_SIZE] = "";
    EXPECT_EQ(readCFG(path.c_str(), c.key.c_str(), value), static_cast<int>(c.value.size()) + 1);
    EXPECT_EQ(std::string(value), c.value);
  }
}

// A text of `length` bytes: comment lines, then "a=1\n".
std::string TextOfLength(size_t length) {
  std::string text;
  // Exactly 100 bytes: the sign, 98 dashes and the line end.
  const std::string comment = "#" + std::string(98, '-') + "\n";
  while (text.size() + comment.size() + 10 <= length) text += comment;
  // Takes up the remainder. For length 250 the loop stops at 200 bytes; this line adds 1 + 44 + 1
  // = 46 and "a=1\n" adds 4, which makes 250. The 10 bytes kept free by the loop leave room for
  // this line; a length below 6 would wrap the subtraction.
  text += "#" + std::string(length - text.size() - 6, '-') + "\n";
  return text + "a=1\n";
}

// A changed text has to end up shorter than KEL_CFG_TEXT_SIZE, although createCFG loads a file of
// exactly that size. Appending 4 bytes to SIZE - 5 gives SIZE - 1 and passes; to SIZE - 4 it gives
// SIZE and is refused. A full file therefore refuses even a replacement of equal length, but takes
// one that shortens it by a byte.
TEST(WriteCFG, KeepsTheTextWithinItsBuffer) {
  const struct {
    const char *what;
    size_t length;
    const char *key;
    const char *value;
    int result;
  } cases[] = {
      {"append fills the buffer", KEL_CFG_TEXT_SIZE - 5, "b", "2", 4},
      {"append one byte too many", KEL_CFG_TEXT_SIZE - 4, "b", "2", -EINVAL},
      {"replace grows too much", KEL_CFG_TEXT_SIZE - 2, "a", "123", -EINVAL},
      {"replace within the buffer", KEL_CFG_TEXT_SIZE - 3, "a", "12", 5},
      {"full file, no growth", KEL_CFG_TEXT_SIZE, "a", "2", -EINVAL},
      {"full file, shrinking", KEL_CFG_TEXT_SIZE, "a", "", 3},
  };
  ScratchDir dir;
  const std::string path = dir.File("big.conf");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = TextOfLength(c.length);
    // The cases differ by single bytes around the limit, so a helper that was off by one would
    // make them test something else.
    ASSERT_EQ(before.size(), c.length);
    WriteFile(path, before);
    KelCFG *cfg = createCFG(path.c_str());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(writeCFG(cfg, c.key, c.value), c.result);
    if (c.result < 0) {
      EXPECT_EQ(cfg->changed, 0);
      // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of the full buffer
      // size.
      EXPECT_TRUE(TextOf(cfg) == before);
    } else {
      EXPECT_LT(cfg->length, KEL_CFG_TEXT_SIZE);
    }
    destroyCFG(&cfg);
  }
}

TEST(CreateCFG, LoadsFilesUpToTheLimit) {
  ScratchDir dir;
  const std::string path = dir.File("big.conf");
  const std::string full = TextOfLength(KEL_CFG_TEXT_SIZE);
  WriteFile(path, full);
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->length, KEL_CFG_TEXT_SIZE);
  // The terminator of a full text lies one past KEL_CFG_TEXT_SIZE, so the buffer needs that extra
  // byte.
  EXPECT_EQ(cfg->text[KEL_CFG_TEXT_SIZE], '\0');
  EXPECT_TRUE(TextOf(cfg) == full);
  EXPECT_EQ(cfg->path, path.c_str());
  destroyCFG(&cfg);

  WriteFile(path, full + "\n");
  // Counted after the first record is gone, so an equal count later means the refused load closed
  // what it had opened.
  const int fds = OpenFdCount();
  EXPECT_EQ(createCFG(path.c_str()), nullptr);
  EXPECT_EQ(OpenFdCount(), fds);
  // The file that was too large keeps its full size: refusing it must neither cut nor empty it.
  EXPECT_EQ(ReadFile(path).size(), static_cast<size_t>(KEL_CFG_TEXT_SIZE) + 1);
}

TEST(CreateCFG, CreatesAMissingFileEmpty) {
  ScratchDir dir;
  const std::string path = dir.File("new.ini");
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(cfg->length, 0);
  EXPECT_STREQ(cfg->text, "");
  // Creating the file does not count as a change, so destroyCFG has nothing to write and reports
  // it as not updated.
  EXPECT_EQ(cfg->changed, 0);
  LogCapture log;
  destroyCFG(&cfg);
  EXPECT_EQ(log.Count(NotUpdated(path)), 1);
  EXPECT_EQ(log.Count(Updated(path)), 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(CreateCFG, FailsCleanly) {
  ScratchDir dir;
  const std::string inMissingDir = dir.File("missing/a.ini");
  const int fds = OpenFdCount();
  // Three ways to fail: no path, a path whose directory does not exist, and a path that is itself
  // a directory. None of them may leave a descriptor open.
  EXPECT_EQ(createCFG(nullptr), nullptr);
  EXPECT_EQ(createCFG(inMissingDir.c_str()), nullptr);
  EXPECT_EQ(createCFG(dir.path().c_str()), nullptr);
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST(CreateCFG, ReadOnlyFileIsRefused) {
  ScratchDir dir;
  const std::string path = dir.File("ro.ini");
  WriteFile(path, "a=1\n");
  chmod(path.c_str(), 0444);
  // Root passes over the mode bits, so the call has to run without privileges for 0444 to matter.
  // The refusal comes when loading, not later when a change would be written back.
  const int result = RunUnprivileged([&] { return createCFG(path.c_str()) == nullptr ? 0 : 1; });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(path), "a=1\n");
}

TEST(DestroyCFG, WritesOnlyWhenChanged) {
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  WriteFile(path, "cardname=hw:0\n");
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(writeCFG(cfg, "cardname", "hw:0"), 0);
  // Stands for another writer between load and destroy. Since the write above left the record
  // unchanged, destroyCFG must not put its older text over this one.
  WriteFile(path, "cardname=changed meanwhile\n");
  LogCapture log;
  destroyCFG(&cfg);
  EXPECT_EQ(log.Count(NotUpdated(path)), 1);
  EXPECT_EQ(ReadFile(path), "cardname=changed meanwhile\n");
}

TEST(DestroyCFG, NullIsHarmless) {
  LogCapture log;
  // Both levels may be null: the pointer to the record pointer, and the record pointer itself.
  // Neither message is logged then.
  destroyCFG(nullptr);
  KelCFG *cfg = nullptr;
  destroyCFG(&cfg);
  EXPECT_EQ(log.Text(), "");
}

TEST(DestroyCFG, ReadersSeeTheFileNotTheRecord) {
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  WriteFile(path, "cardname=hw:0\n");
  KelCFG *cfg = createCFG(path.c_str());
  ASSERT_NE(cfg, nullptr);
  // "cardname=hw:1" has 13 characters and the line end makes 14. The new value is now in the
  // record only; readCFG goes by the path and still finds hw:0 until destroyCFG writes the file.
  ASSERT_EQ(writeCFG(cfg, "cardname", "hw:1"), 14);
  char value[KEL_CFG_LINE_SIZE];
  EXPECT_EQ(readCFG(path.c_str(), "cardname", value), 5);
  EXPECT_STREQ(value, "hw:0");
  destroyCFG(&cfg);
  EXPECT_EQ(readCFG(path.c_str(), "cardname", value), 5);
  EXPECT_STREQ(value, "hw:1");
}

TEST(DestroyCFG, LeavesNoFileOpenNorAnythingBehind) {
  ScratchDir dir;
  const std::string path = dir.File("audio.ini");
  WriteFile(path, "a=1\n");
  const int fds = OpenFdCount();
  // The value "1" is already in the file and takes the path without writing; "2" takes the one
  // that writes. Both have to close their files.
  for (const char *value : {"1", "2"}) {
    KelCFG *cfg = createCFG(path.c_str());
    ASSERT_NE(cfg, nullptr);
    writeCFG(cfg, "a", value);
    destroyCFG(&cfg);
  }
  EXPECT_EQ(OpenFdCount(), fds);
  // The exact list of names also rules out a temporary or backup file left beside the original.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"audio.ini"});
}

}  // namespace
