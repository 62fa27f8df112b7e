#pragma once
// A test fixture that gives each test a HOME and XDG folders of its own, removed afterwards,
// so no test reads or writes the user's real files or another test's.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace mv::testing {

namespace fs = std::filesystem;

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's private root; HOME is root/home, XDG_DATA_HOME root/home/.local/share, and so on.
  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return home() / ".local" / "share"; }
  // The program's data folder under the test's XDG_DATA_HOME.
  fs::path data_dir() const { return data_home() / "morrowvane"; }
  // A scratch folder for the test's own files (not under HOME).
  fs::path scratch() const { return root_ / "scratch"; }

 private:
  fs::path root_;
  std::string saved_[6];
  bool had_[6] = {};
};

// Small file helpers for tests.
void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// The repository's source folder (set by CTest; falls back to the compile-time path).
fs::path source_dir();

}  // namespace mv::testing
