#include "app/helpers.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::app {

Result<std::string> canonical_project_path(const std::string& path) {
  const std::string trimmed(unicode::trim(path));
  // A NUL byte would silently cut the path short.
  if (trimmed.find('\0') != std::string::npos)
    return fail("Project folder " + path + " is not usable: " + os_error_text(EINVAL));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(trimmed.c_str(), nullptr), &std::free);
  if (!resolved) {
    const int err = errno;
    return fail("Project folder " + path + " is not usable: " + os_error_text(err));
  }
  struct stat st{};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Project path " + path + " is not a directory.");
  return std::string(resolved.get());
}

std::string truncate_chars(const std::string& text, std::size_t max) { return unicode::truncate(text, max); }

}  // namespace mv::app
