#include "evals/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "base/sandbox.hpp"
#include "base/unicode.hpp"

namespace mv::evals {

namespace fs = std::filesystem;

json::Ordered CheckOutcome::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["passed"] = passed;
  o["exit"] = json::or_null(exit);
  o["output"] = output;
  return o;
}

namespace sandbox {

namespace {

// White space off both ends, then the last 2048 characters.
std::string tail(std::string_view text) {
  text = unicode::trim(text);
  const std::size_t n = unicode::count(text);
  if (n <= kKeptChars) return std::string(text);
  std::size_t pos = 0;
  for (std::size_t skip = n - kKeptChars; skip > 0; --skip) (void)unicode::next(text, pos);
  return std::string(text.substr(pos));
}

std::string read_back(const fs::path& file) {
  auto opened = files::open_regular(file);
  if (!opened) return {};
  const int fd = *opened;
  struct stat st {};
  off_t from = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kReadBack))
    from = st.st_size - static_cast<off_t>(kReadBack);
  std::string bytes(kReadBack, '\0');
  std::size_t got = 0;
  while (got < kReadBack) {
    ssize_t n = ::pread(fd, bytes.data() + got, kReadBack - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return unicode::lossy(bytes);
}

}  // namespace

bool confined() { return mv::sandbox::available(); }

CheckOutcome run_check(const std::string& work, const std::string& command, std::chrono::milliseconds limit,
                       const CancelToken* stop) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const fs::path log = temp / (std::string(kCheckLogPrefix) + uuid_v4() + ".log");
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {false, std::nullopt, os_error_text(errno)};
    ::close(fd);
  }
  struct RemoveLog {
    fs::path p;
    ~RemoveLog() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_log{log};

  process::Command cmd = mv::sandbox::task_command(work, {"sh", "-c", command},
                                                   app::work_dir_reads(work).value_or(std::vector<fs::path>{}));
  cmd.in = process::Stdin::null;
  cmd.out_file = log;
  cmd.err = process::Stderr::merge;

  auto started = process::Child::start(cmd);
  if (!started) {
    std::string reason = started.error();
    if (auto colon = reason.find("`: "); reason.starts_with("Cannot start `") && colon != std::string::npos)
      reason = reason.substr(colon + 3);
    return {false, std::nullopt, "could not start the check: " + reason};
  }
  process::Child child = std::move(*started);
  const auto start = std::chrono::steady_clock::now();
  std::optional<process::ExitStatus> status;
  std::optional<std::string> note;
  for (;;) {
    if ((status = child.try_wait())) break;
    if (stop && stop->cancelled()) {
      child.kill();
      child.reap();
      note = kStoppedNote;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      child.kill();
      child.reap();
      note = "[the check ran longer than " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s and was stopped]";
      break;
    }
    std::error_code size_ec;
    const auto size = fs::file_size(log, size_ec);
    if (!size_ec && size > kOutputCap) {
      child.kill();
      child.reap();
      note = kCapNote;
      break;
    }
    (void)child.wait(kPoll, stop);
  }
  // Whatever the check left in its group goes too (under bwrap the namespace is gone already).
  child.kill();
  child.reap();

  // The one redaction of command output, before anything is cut: a check's output is shown,
  // stored and handed to models like any command's.
  const std::string text = redact::secrets(read_back(log));
  if (note) return {false, std::nullopt, tail(tail(text) + "\n" + *note)};
  if (!status->code) return {false, std::nullopt, tail(text)};
  return {*status->code == 0, status->code, tail(text)};
}

}  // namespace sandbox

namespace {

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status write_file_creating_dirs(const fs::path& folder, const std::string& name, const std::string& content) {
  std::vector<std::string> parts;
  for (const auto& c : fs::path(name)) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    parts.push_back(s);
  }
  if (parts.empty()) return fail(ErrorCode::invalid, "empty path");
  // Every step goes through the descriptor of the folder above it and never follows a link, so
  // a folder swapped for a link between two steps (by a task's own commands, or by another
  // user where the folder lies in a shared /tmp) cannot lead a write elsewhere.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(ErrorCode::io, os_error_text(errno));
  fs::path at = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    const char* part = parts[i].c_str();
    if (::mkdirat(dir.fd, part, 0700) == 0) {
      (void)::fchmodat(dir.fd, part, 0700, 0);
    } else if (errno != EEXIST) {
      return fail(ErrorCode::io, os_error_text(errno));
    }
    const int next = ::openat(dir.fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return fail(ErrorCode::invalid, at.string() + " is not a plain folder");
      return fail(ErrorCode::io, os_error_text(errno));
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  const std::string& last = parts.back();
  struct stat st {};
  if (::fstatat(dir.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      (void)files::remove_tree_beneath(fs::path("/proc/self/fd") / std::to_string(dir.fd), last);
    } else {
      (void)::unlinkat(dir.fd, last.c_str(), 0);
    }
  }
  // Made new: whatever appears at the name since the removal is refused, not written through.
  // Non-blocking, so nothing there is ever waited on.
  Fd out{::openat(dir.fd, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
  if (out.fd < 0) return fail(ErrorCode::io, os_error_text(errno));
  if (::fchmod(out.fd, 0600) != 0) return fail(ErrorCode::io, os_error_text(errno));
  if (const int err = files::write_all_fd(out.fd, content); err != 0) return fail(ErrorCode::io, os_error_text(err));
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return fail(ErrorCode::io, os_error_text(errno));
  return {};
}

Status write_task_files(const fs::path& folder, const Task& task) {
  if (auto made = files::make_dirs(folder); !made) return made;
  for (const auto& [name, content] : task.files)
    if (auto st = write_file_creating_dirs(folder, name, content); !st) return st;
  return {};
}

}  // namespace mv::evals
