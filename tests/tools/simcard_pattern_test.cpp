// The capture pattern's checker finds each kind of damage a ring or a
// converter can do to a stream of frames.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/simcard.h"

namespace {

using simcard::CheckPattern;
using simcard::PatternFrames;
using simcard::PatternReport;

std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct DamageCase {
  const char *what;
  unsigned channels;
  // Builds the damaged samples for a channel count; the test passes the case's own channels.
  std::function<std::vector<int16_t>(unsigned)> stream;
  PatternReport expected;  // lost, repeated, reordered, silent, invalid are compared
};

// The arguments are positional and of one type, so their order matters: lost, repeated, reordered,
// silent, invalid. The other fields keep their defaults.
PatternReport Expect(size_t lost, size_t repeated, size_t reordered, size_t silent, size_t invalid) {
  PatternReport r;
  r.lost = lost;
  r.repeated = repeated;
  r.reordered = reordered;
  r.silent = silent;
  r.invalid = invalid;
  return r;
}

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.what << ", " << c.channels << " ch"; }

class PatternDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PatternDamage, IsCountedAsWhatItIs) {
  const DamageCase &c = GetParam();
  // Each count is compared on its own, so damage booked under the wrong kind shows both where it
  // is missing and where it turned up.
  const PatternReport report = CheckPattern(c.stream(c.channels), c.channels);
  EXPECT_EQ(c.expected.lost, report.lost) << report.Describe();
  EXPECT_EQ(c.expected.repeated, report.repeated) << report.Describe();
  EXPECT_EQ(c.expected.reordered, report.reordered) << report.Describe();
  EXPECT_EQ(c.expected.silent, report.silent) << report.Describe();
  EXPECT_EQ(c.expected.invalid, report.invalid) << report.Describe();
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  for (unsigned ch : {1u, 2u}) {
    // Starting at frame 100 shows that a stream need not begin at index 0.
    cases.push_back({"intact", ch, [](unsigned n) { return PatternFrames(100, 5000, n); }, Expect(0, 0, 0, 0, 0)});
    // The index goes from 479 to 960, so frames 480 to 959 are missing: 480 lost.
    cases.push_back({"chunk lost", ch,
                     [](unsigned n) { return Join({PatternFrames(0, 480, n), PatternFrames(960, 480, n)}); },
                     Expect(480, 0, 0, 0, 0)});
    cases.push_back({"chunk repeated", ch,
                     [](unsigned n) {
                       // The second chunk steps back to frames already seen, which makes 480
                       // repeated. The last ten go on at 480, so nothing is lost.
                       return Join({PatternFrames(0, 480, n), PatternFrames(0, 480, n), PatternFrames(480, 10, n)});
                     },
                     Expect(0, 480, 0, 0, 0)});
    cases.push_back({"chunks swapped", ch,
                     [](unsigned n) {
                       // The jump from 479 to 960 first looks like a loss of 480 frames. They
                       // arrive later, so they count as reordered and lost ends at 0.
                       return Join({PatternFrames(0, 480, n), PatternFrames(960, 480, n), PatternFrames(480, 480, n),
                                    PatternFrames(1440, 10, n)});
                     },
                     Expect(0, 0, 480, 0, 0)});
    cases.push_back({"silence inserted", ch,
                     [](unsigned n) {
                       // The pattern goes on at 480 after the zeros, so these 160 frames are extra
                       // and nothing is lost.
                       return Join({PatternFrames(0, 480, n), std::vector<int16_t>(160 * n, 0),
                                    PatternFrames(480, 480, n)});
                     },
                     Expect(0, 0, 0, 160, 0)});
    cases.push_back({"silence replaces a chunk", ch,
                     [](unsigned n) {
                       // Here the index has moved on by the length of the gap, so the same 480
                       // frames count twice: as silent and as lost.
                       return Join({PatternFrames(0, 480, n), std::vector<int16_t>(480 * n, 0),
                                    PatternFrames(960, 480, n)});
                     },
                     Expect(480, 0, 0, 480, 0)});
    cases.push_back({"trailing silence is no gap", ch,
                     [](unsigned n) { return Join({PatternFrames(0, 480, n), std::vector<int16_t>(960 * n, 0)}); },
                     Expect(0, 0, 0, 0, 0)});
    cases.push_back({"leading silence is skipped", ch,
                     [](unsigned n) { return Join({std::vector<int16_t>(1000 * n, 0), PatternFrames(7, 100, n)}); },
                     Expect(0, 0, 0, 0, 0)});
    // 300 frames on each side of the point where the low part starts over, which must not look
    // like a jump.
    cases.push_back({"across the low part's wrap", ch,
                     [](unsigned n) { return PatternFrames(ostrel_sim::kPatternPeriod - 300, 600, n); },
                     Expect(0, 0, 0, 0, 0)});
  }
  // Stereo only: a mono stream has no high part to damage.
  cases.push_back({"a sample that is no pattern", 2,
                   [](unsigned n) {
                     std::vector<int16_t> s = PatternFrames(0, 100, n);
                     // Sample 101 is the second channel of frame 50. That frame can no longer be
                     // identified, so it is invalid and its index is also missing, hence 1 for
                     // both.
                     s[50 * 2 + 1] = 5;  // the high part is always negative
                     return s;
                   },
                   Expect(1, 0, 0, 0, 1)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Damage, PatternDamage, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                           // GoogleTest takes only letters, digits and underscores in a name and
                           // wants each one unique, so "chunk lost" in stereo becomes
                           // "chunk_lost_2ch".
                           std::string name = std::string(info.param.what) + "_" +
                                              std::to_string(info.param.channels) + "ch";
                           for (char &ch : name) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(PatternReport, NamesWhereThePatternBeganAndEnded) {
  const PatternReport report =
      CheckPattern(Join({std::vector<int16_t>(20 * 2, 0), PatternFrames(123456, 1000, 2)}), 2);
  EXPECT_EQ(20u, report.leading_silence);
  EXPECT_EQ(123456, report.first_index);
  EXPECT_EQ(123456 + 999, report.last_index);
  // The 20 silent frames at the start are part of the total, though they do not make the report
  // unclean.
  EXPECT_EQ(1020u, report.frames);
  EXPECT_TRUE(report.Clean());
}

TEST(PatternReport, LeadingSilenceCountsWhenNotSkipped) {
  // The false turns the skipping off, so the same kind of lead-in now counts as silent and the
  // report is no longer clean.
  const PatternReport report = CheckPattern(Join({std::vector<int16_t>(20, 0), PatternFrames(0, 10, 1)}), 1, false);
  EXPECT_EQ(20u, report.silent);
  EXPECT_FALSE(report.Clean());
}

TEST(PatternReport, TrailingSilenceIsCountedApart) {
  const PatternReport report = CheckPattern(Join({PatternFrames(0, 10, 2), std::vector<int16_t>(30 * 2, 0)}), 2);
  // Zeros after the last pattern frame have a count of their own and leave silent at 0, so the
  // report stays clean.
  EXPECT_EQ(30u, report.trailing_silence);
  EXPECT_EQ(0u, report.silent);
  EXPECT_TRUE(report.Clean());
}

TEST(PatternSample, NoFrameIsSilentAndStereoNamesItsIndex) {
  // The values lie at the start, on both sides of a multiple of 32767, and just below its square.
  for (uint64_t frame : {0ull, 1ull, 32766ull, 32767ull, 1000000ull, 32767ull * 32767ull - 1}) {
    const int16_t low = ostrel_sim::PatternSample(frame, 0, 2);
    const int16_t high = ostrel_sim::PatternSample(frame, 1, 2);
    EXPECT_NE(0, low);
    EXPECT_LT(high, 0);
    // Puts the index together again from both channels. Frame 0 is low 1 and high -1, which gives
    // 0 x kPatternPeriod + 0; the offsets of one keep both samples away from zero.
    EXPECT_EQ(frame, static_cast<uint64_t>(-1 - high) * ostrel_sim::kPatternPeriod + static_cast<uint64_t>(low - 1));
  }
  EXPECT_EQ(0, ostrel_sim::PatternSample(5, 1, 1)) << "mono has no second channel";
}

}  // namespace
