/*
 * Compares lines with a stored fixture, or rewrites the fixture when the environment asks for it.
 * expect_golden chooses between the two, and golden_lines does the reading.
 */
#include "support/golden.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::testing {

namespace {

fs::path fixture_path(const std::string& name) { return source_dir() / "tests" / "fixtures" / "records" / name; }

// Only the exact value "1" turns writing on; in that mode expect_golden compares nothing.
bool writing() {
  const char* w = std::getenv("MV_WRITE_FIXTURES");
  return w && std::string(w) == "1";
}

}  // namespace

std::vector<std::string> golden_lines(const std::string& name) {
  std::ifstream f(fixture_path(name), std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "no fixture " << fixture_path(name);
    return {};
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

void expect_golden(const std::string& name, const std::vector<std::string>& now) {
  if (writing()) {
    std::string text;
    for (const auto& l : now) text += l + "\n";
    write_file(fixture_path(name), text);
    return;
  }
  const auto want = golden_lines(name);
  // A fatal check: it leaves the function on a length mismatch, so want[i] below stays in range.
  ASSERT_EQ(now.size(), want.size()) << name;
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], want[i]) << name << " line " << i + 1;
}

}  // namespace mv::testing
