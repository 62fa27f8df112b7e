/*
 * Resolves a folder path through the file system into its canonical form or an errno; the project
 * variant trims first and turns that outcome into a Result.
 */
#include "app/helpers.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::app {

RealDirectory real_directory(const std::string& path) {
  RealDirectory out;
  // A NUL byte would silently cut the path short.
  if (path.find('\0') != std::string::npos) {
    out.error = EINVAL;
    return out;
  }
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    out.error = errno;
    return out;
  }
  out.path = resolved.get();
  struct stat st {};
  // A failing stat leaves error at 0, so callers take it for "not a directory".
  out.is_directory = ::stat(resolved.get(), &st) == 0 && S_ISDIR(st.st_mode);
  return out;
}

Result<std::string> canonical_project_path(const std::string& path) {
  const RealDirectory dir = real_directory(std::string(unicode::trim(path)));
  if (dir.error != 0)
    return fail(ErrorCode::not_found, "Project folder " + path + " is not usable: " + os_error_text(dir.error));
  if (!dir.is_directory) return fail(ErrorCode::invalid, "Project path " + path + " is not a directory.");
  return dir.path;
}

}  // namespace mv::app
