/*
 * Saves text inside the home folder and passes a path on to the file manager. save_text resolves
 * the path once and uses the resolved form for its later checks, the write and the returned value,
 * so the result may differ from the path given.
 */
#include "platform/files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "platform/opener.hpp"

namespace mv::platform {

namespace fs = std::filesystem;

namespace {

// The caller adds its own period, so "Disk full." does not end in two.
std::string without_period(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> save_text(const fs::path& home, std::string_view path, std::string_view text) {
  const std::string shown(path);
  auto refuse = [&](const std::string& why) { return fail("Could not save " + shown + ": " + why); };
  // System calls stop at a NUL, so they would see a shorter path than the one checked.
  if (path.find('\0') != std::string_view::npos) return refuse("the path holds a NUL character.");
  const fs::path p(shown);
  if (!p.is_absolute()) return refuse("the path is not absolute.");
  if (!p.has_filename()) return refuse("the path names no file.");
  auto inside = files::resolve_within(home, p);
  if (!inside) return refuse("choose a place inside your home folder (" + home.string() + ").");
  struct stat st {};
  const fs::path dir = inside->parent_path();
  // The parent folder must already exist; it is not created here.
  if (::stat(dir.c_str(), &st) != 0) return refuse(os_error_text(errno) + ".");
  if (!S_ISDIR(st.st_mode)) return refuse(os_error_text(ENOTDIR) + ".");
  if (::stat(inside->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refuse(os_error_text(EISDIR) + ".");
  if (auto w = files::write_atomic(*inside, text, 0644); !w)
    return refuse(without_period(files::write_failure_cause(w.error(), *inside)) + ".");
  return inside->string();
}

Status reveal(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return fail("That file does not exist: " + std::string(path));
  std::error_code ec;
  // Normalizing is textual: from "/home/ann", "docs/../a.txt" becomes "/home/ann/a.txt".
  const fs::path absolute = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return fail("That file does not exist: " + std::string(path));
  return reveal_default({absolute.lexically_normal().string()});
}

}  // namespace mv::platform
