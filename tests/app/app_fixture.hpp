#pragma once
// A test's own application state over a real database file in the test's data folder.

#include <filesystem>

#include "support/app_test.hpp"

namespace mv::app::testing {

namespace fs = std::filesystem;

using AppTest = mv::testing::AppTest;

}  // namespace mv::app::testing
