/*
 * Gives a test a private directory tree and points the process's environment at it, then undoes
 * both. SetUp saves each variable's old value before overwriting it, and TearDown restores the
 * values and deletes the tree. kVars, the local values array, saved_ and had_ are matched by index
 * alone, so a variable must hold the same position in all four. The free functions below work
 * without the fixture.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace mv::testing {

namespace {
const char* const kVars[6] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                              "XDG_STATE_HOME", "TMPDIR"};
}

void TempHomeTest::SetUp() {
  // Resolved before TMPDIR is changed below. mkdtemp fills in the X's in place, so it needs this
  // writable string, which then holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "mv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(home() / ".local" / "share");
  fs::create_directories(home() / ".config");
  fs::create_directories(home() / ".cache");
  fs::create_directories(home() / ".local" / "state");
  fs::create_directories(root_ / "tmp");
  fs::create_directories(scratch());
  const std::string values[6] = {home().string(),
                                 data_home().string(),
                                 (home() / ".config").string(),
                                 (home() / ".cache").string(),
                                 (home() / ".local" / "state").string(),
                                 (root_ / "tmp").string()};
  for (int i = 0; i < 6; ++i) {
    if (const char* v = std::getenv(kVars[i])) {
      had_[i] = true;
      saved_[i] = v;
    }
    setenv(kVars[i], values[i].c_str(), 1);
  }
}

void TempHomeTest::TearDown() {
  for (int i = 0; i < 6; ++i) {
    // A variable that was unset must become unset again, since an empty value is not the same
    // thing.
    if (had_[i]) setenv(kVars[i], saved_[i].c_str(), 1);
    else unsetenv(kVars[i]);
  }
  std::error_code ec;
  // With an error_code, a failed deletion does not throw out of the teardown.
  fs::remove_all(root_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << f.rdbuf();
  return ss.str();
}

fs::path source_dir() {
  if (const char* s = std::getenv("MV_SOURCE_DIR")) return s;
  return MV_SOURCE_DIR_FALLBACK;
}

}  // namespace mv::testing
