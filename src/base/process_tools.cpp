// Finding the tools the user installed and the environment they start with.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/process_detail.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"

extern char** environ;

namespace mv::process {

namespace detail {

// Looks `name` (no slash in it) up on `path_value`. Relative entries are taken from the child's
// working folder, as the child itself would. Empty entries are skipped: they would mean "the
// current folder", which is no place to find programs in.
Result<std::string> find_program(const std::string& name, const std::string& path_value,
                                 const std::optional<std::filesystem::path>& cwd) {
  int missing = ENOENT;
  std::size_t from = 0;
  while (from <= path_value.size()) {
    std::size_t colon = path_value.find(':', from);
    if (colon == std::string::npos) colon = path_value.size();
    std::string dir = path_value.substr(from, colon - from);
    from = colon + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (candidate.is_relative() && cwd) candidate = *cwd / candidate;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    missing = EACCES;
  }
  return fail(missing == ENOENT ? ErrorCode::not_found : ErrorCode::other, os_error_text(missing));
}

}  // namespace detail

using namespace detail;

// ---- tools the user installed ----------------------------------------------------------------

std::vector<std::string> extended_path() {
  std::vector<std::string> dirs;
  if (const char* p = std::getenv("PATH")) {
    std::string_view rest(p);
    for (;;) {
      auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    const std::filesystem::path h(home);
    for (const char* sub : {".local/bin", ".npm-global/bin", ".cargo/bin"}) dirs.push_back((h / sub).string());
  }
  dirs.emplace_back("/usr/local/bin");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& d : dirs) {
    if (d.empty()) continue;
    std::string key = d;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

std::string joined_path(const std::vector<std::string>& dirs) {
  std::string s;
  for (const auto& d : dirs) s += (s.empty() ? "" : ":") + d;
  return s;
}

bool regular_executable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name_in) {
  std::string_view name = name_in;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '~' && (name.size() == 1 || name[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) {
      std::string_view rest = name.substr(1);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      std::filesystem::path p = std::filesystem::path(home) / std::string(rest);
      if (regular_executable(p)) return p;
      return std::nullopt;
    }
  }
  if (name.find('/') != std::string_view::npos || name.front() == '~') {
    std::filesystem::path p{std::string(name)};
    if (regular_executable(p)) return p;
    return std::nullopt;
  }
  auto found = find_program(std::string(name), joined_path(extended_path()), std::nullopt);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

bool tool_inherits(std::string_view v) {
  static constexpr std::string_view kExact[] = {"HOME",
                                                "USER",
                                                "LOGNAME",
                                                "SHELL",
                                                "LANG",
                                                "LANGUAGE",
                                                "TZ",
                                                "TMPDIR",
                                                "DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "http_proxy",
                                                "https_proxy",
                                                "no_proxy",
                                                "all_proxy",
                                                "HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "NO_PROXY",
                                                "ALL_PROXY"};
  for (auto e : kExact)
    if (v == e) return true;
  return v.rfind("LC_", 0) == 0 || v.rfind("XDG_", 0) == 0;
}

Command spawn_tool(const std::string& program) {
  Command cmd;
  cmd.argv = {program};
  cmd.clear_env = true;
  if (environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view key = entry.substr(0, eq);
      if (tool_inherits(key)) cmd.env[std::string(key)] = std::string(entry.substr(eq + 1));
    }
  }
  cmd.env["PATH"] = joined_path(extended_path());
  return cmd;
}

}  // namespace mv::process
