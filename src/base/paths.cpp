/*
 * Works out folders from the environment or the password entry, and the executable's path from
 * /proc; nothing is cached, created or checked for existence.
 */
#include "base/paths.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace mv::paths {

namespace fs = std::filesystem;

namespace {

// The value of an environment variable when it is an absolute path.
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return nullptr;
  return v;
}

}  // namespace

fs::path home_dir() {
  if (const char* h = absolute_env("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry; pw_dir points into buf, so
  // the return copies it.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

fs::path data_dir() {
  if (const char* x = absolute_env("XDG_DATA_HOME")) return fs::path(x) / "morrowvane";
  return home_dir() / ".local" / "share" / "morrowvane";
}

fs::path dot_dir() { return home_dir() / ".morrowvane"; }

fs::path own_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace mv::paths
