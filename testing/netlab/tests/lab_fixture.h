// The base of every test that builds a network lab: skipped where this machine cannot build one
// (not root, no iproute2, no TUN device), and failed instead when the real core is required.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lab.h"
#include "real_core.h"

namespace netlab {

class LabFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = Lab::unavailableReason(); !reason.empty()) {
      if (realCoreRequired()) FAIL() << reason;
      GTEST_SKIP() << reason;
    }
  }
};

}  // namespace netlab
