#pragma once
// Golden files under tests/fixtures/records: texts written by an earlier build that every later
// build must read and write back byte for byte. A fixture is one text per line.
//
// Run a test with MV_WRITE_FIXTURES=1 to (re)write its fixtures from what the code writes now;
// without it, expect_golden compares.

#include <string>
#include <vector>

namespace mv::testing {

// The lines of tests/fixtures/records/<name>; a missing file fails the test and gives none.
std::vector<std::string> golden_lines(const std::string& name);

// Expects `now` to equal the fixture's lines, one by one (or writes them when asked to).
void expect_golden(const std::string& name, const std::vector<std::string>& now);

}  // namespace mv::testing
