#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/netns.h"

namespace vantrel::testing {

// Puts the whole test binary into a private network namespace before the
// first test runs, while it still has one thread.
class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(EnterPrivateNetns(&why)) << "cannot enter a private network namespace: " << why;
  }
};

}  // namespace vantrel::testing
