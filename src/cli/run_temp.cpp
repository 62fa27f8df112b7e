/*
 * Gives a run a private folder whose lifetime is tied to one RunTempFolder object, and clears away
 * folders whose program has died. create puts the process id into the folder's name, and
 * sweep_run_folders reads it back to decide whether the owner still runs. An empty path_ means
 * that nothing is owned, which is the state after a move or remove.
 */
#include "cli/run_temp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/ids.hpp"
#include "base/os_error.hpp"

namespace mv::cli {

namespace fs = std::filesystem;

Result<RunTempFolder> RunTempFolder::create(const fs::path& root) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    fs::path p = root / (std::string(kRunFolderPrefix) + std::to_string(::getpid()) + "-" + uuid_v4());
    if (::mkdir(p.c_str(), 0700) == 0) return RunTempFolder(std::move(p));
    // Only a name clash is worth another attempt with a new uuid; other errors would come back the
    // same.
    if (errno != EEXIST)
      return fail(ErrorCode::io, "Could not make a temporary folder in " + root.string() + ": " + os_error_text(errno));
  }
  return fail(ErrorCode::io, "Could not make a temporary folder in " + root.string() + ".");
}

// A moved-from path has no guaranteed value, so it is cleared to keep the source's destructor from
// removing the folder.
RunTempFolder::RunTempFolder(RunTempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RunTempFolder& RunTempFolder::operator=(RunTempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

RunTempFolder::~RunTempFolder() { remove(); }

void RunTempFolder::remove() {
  if (path_.empty()) return;
  // Errors are dropped because the destructor calls this and has no way to report them.
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<fs::path> RunTempFolder::write_file(std::string_view name, std::string_view bytes) {
  if (path_.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(ErrorCode::invalid, "That is not a file name.");
  fs::path p = path_ / std::string(name);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorCode::io, "Could not write " + p.string() + ": " + os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first, since close and unlink may overwrite it. The partial file is removed
      // so that no tool reads half of it.
      const int e = errno;
      ::close(fd);
      ::unlink(p.c_str());
      return fail(ErrorCode::io, "Could not write " + p.string() + ": " + os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this counts as a write failure too.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(p.c_str());
    return fail(ErrorCode::io, "Could not write " + p.string() + ": " + os_error_text(e));
  }
  return p;
}

namespace {

// The pid in "morrowvane-run-{pid}-{uuid}", or 0.
pid_t owner_pid(std::string_view name) {
  // The caller must have checked the prefix. "morrowvane-run-812-ab" gives 812, while
  // "morrowvane-run-x-ab" gives 0, which running() treats as not running.
  name.remove_prefix(kRunFolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user.
bool running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

void sweep_run_folders(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRunFolderPrefix)) continue;
    struct stat st {};
    // lstat looks at the link itself, so a link to a directory fails S_ISDIR and is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const pid_t pid = owner_pid(name);
    if (pid == ::getpid() || running(pid)) continue;
    // Removal has its own error code, so one folder that cannot be removed does not end the loop
    // through ec.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

}  // namespace mv::cli
