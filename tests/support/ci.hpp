#pragma once
// Skipping a test for want of a tool. Under CI=true every test runs, so there a missing tool
// is a failure of the test rather than a skip.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace mv::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace mv::testing

// Ends the test with `reason`: as a skip, or as a failure under CI=true.
#define MV_SKIP_UNLESS_CI(reason)                                           \
  do {                                                                      \
    if (::mv::testing::under_ci()) {                                        \
      GTEST_FAIL() << (reason) << " (under CI=true every test runs)";       \
    } else {                                                                \
      GTEST_SKIP() << (reason);                                             \
    }                                                                       \
  } while (0)
