#include <gtest/gtest.h>

#include <string>

#include "kel_version.h"

namespace {

// The macros, the string and the library's answer are the project's one
// version.
TEST(Version, MacrosStringAndQueryAgree) {
  const std::string expected = std::to_string(OSTREL_VERSION_MAJOR) + "." + std::to_string(OSTREL_VERSION_MINOR) +
                               "." + std::to_string(OSTREL_VERSION_PATCH);
  EXPECT_EQ(expected, OSTREL_VERSION_STRING);
  EXPECT_EQ(expected, KelVersion());
  EXPECT_EQ(OSTREL_BUILD_VERSION, expected);
}

}  // namespace
