#pragma once
// The outside programs the tests run against, installed once from tests/peers/package.json
// (pinned, npm ci by scripts/setup) and started from their installed bin, never downloaded
// while tests run.

#include <filesystem>
#include <optional>
#include <string>

#include "support/ci.hpp"
#include "support/temp_home.hpp"

namespace mv::testing {

// tests/peers/node_modules/.bin/<name>, when installed.
inline std::optional<std::filesystem::path> peer_program(const std::string& name) {
  auto p = source_dir() / "tests" / "peers" / "node_modules" / ".bin" / name;
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) return p;
  return std::nullopt;
}

// Links the installed peer into `dir` (made when missing) under its own name, as where a tool is
// looked for; false when it is not installed.
inline bool link_peer(const std::string& name, const std::filesystem::path& dir) {
  const auto found = peer_program(name);
  if (!found) return false;
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::create_symlink(*found, dir / name, ec);
  return !ec || std::filesystem::exists(dir / name);
}

}  // namespace mv::testing

// Sets `var` to the peer's path, or ends the test (a skip, a failure under CI=true).
#define MV_NEED_PEER(var, name)                                                              \
  const auto var##_found = ::mv::testing::peer_program(name);                                \
  if (!var##_found) {                                                                        \
    MV_SKIP_UNLESS_CI(std::string(name) + " is not installed (scripts/setup installs tests/peers)"); \
    return;                                                                                  \
  }                                                                                          \
  const std::filesystem::path var = *var##_found
