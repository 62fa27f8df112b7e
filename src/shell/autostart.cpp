#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sstream>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace mv::shell::autostart {

namespace fs = std::filesystem;

namespace {

// Our entry is a few hundred bytes; one that grew past this is not ours to read.
constexpr std::size_t kEntryLimit = 64 * 1024;

}  // namespace

fs::path entry_path() {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
    config = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    config = fs::path(h) / ".config";
  } else {
    config = "/nonexistent";
  }
  return config / "autostart" / "morrowvane.desktop";
}

bool is_enabled() {
  // Through the one bounded reader: a FIFO or a device at the entry's place is no entry, and is
  // neither waited on nor read.
  auto text = files::read_file(entry_path(), kEntryLimit);
  if (!text) return false;
  for (const std::string_view line : text::split_lines(*text))
    if (line == "Hidden=true") return false;
  return true;
}

std::string exec_quote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
          c == '-' || c == '_' || c == '+' || c == ',' || c == '@'))
      plain = false;
  }
  std::string out;
  if (plain) {
    out = std::string(arg);
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  // Field codes begin with "%": a literal one is written twice.
  std::string escaped;
  for (char c : out) {
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  // In the desktop-entry value itself a backslash is escaped once more.
  std::string value;
  for (char c : escaped) {
    value.push_back(c);
    if (c == '\\') value.push_back('\\');
  }
  return value;
}

std::string desktop_entry(const fs::path& exe) {
  std::ostringstream s;
  s << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Morrowvane Vesk Edition\n"
    << "Comment=Morrowvane: local models and coding agents\n"
    << "Exec=" << exec_quote(exe.string()) << " --hidden\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return s.str();
}

Status enable(const fs::path& exe) {
  // A line break in the program's path would end the Exec line and start another key.
  for (unsigned char c : exe.string())
    if (c < 0x20 || c == 0x7f)
      return fail("The program's path holds a control character; start at login cannot be set up.");
  const fs::path path = entry_path();
  if (auto made = files::make_dirs(path.parent_path()); !made)
    return fail("Could not create the autostart folder: " + made.error() + ".");
  const std::string text = desktop_entry(exe);
  const fs::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("Could not write the autostart entry: " + os_error_text(errno) + ".");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("Could not write the autostart entry: " + os_error_text(err) + ".");
    }
    done += static_cast<std::size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("Could not write the autostart entry: " + os_error_text(err) + ".");
  }
  return {};
}

Status disable() {
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
    return fail("Could not remove the autostart entry: " + os_error_text(errno) + ".");
  return {};
}

fs::path own_executable() {
  fs::path p = paths::own_program();
  return p.empty() ? fs::path("morrowvane") : p;
}

}  // namespace mv::shell::autostart
