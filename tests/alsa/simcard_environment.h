// Points the process at the simulated card once, before any test opens a device.
#pragma once

#include <gtest/gtest.h>

#include "support/simcard.h"

namespace alsa_test {

class SimCardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { simcard::SimCard::Setup("alsa"); }
};

inline const ::testing::Environment *const kSimCardEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimCardEnvironment);

}  // namespace alsa_test
