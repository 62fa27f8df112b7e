#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"

namespace mv::files {

namespace {

std::string quote_os(const fs::path& p, int err) { return p.string() + ": " + os_error_text(err); }

fs::path temp_root() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return "/tmp";
  return p;
}

}  // namespace

// ---- TempDir -------------------------------------------------------------------------------------

Result<TempDir> TempDir::create(std::string_view prefix, const fs::path& parent) {
  const fs::path base = parent.empty() ? temp_root() : parent;
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) {
    const int err = errno;
    return fail("Cannot create a temporary folder in " + quote_os(base, err) + ".");
  }
  ::chmod(tmpl.c_str(), 0700);
  return TempDir(fs::path(tmpl));
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::exchange(o.path_, fs::path());
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

fs::path TempDir::release() { return std::exchange(path_, fs::path()); }

// ---- TempFile ------------------------------------------------------------------------------------

namespace {

// A new file under a random name in dir, open for writing: its descriptor, or -1 with errno in err.
int create_new_file(const fs::path& dir, std::string_view prefix, std::string_view suffix, mode_t mode, fs::path& out,
                    int& err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    out = dir / (std::string(prefix) + random_hex(8) + std::string(suffix));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  fs::path p;
  int err = 0;
  const int fd = create_new_file(d, prefix, suffix, 0600, p, err);
  if (fd < 0) return fail("Cannot create a temporary file in " + quote_os(d, err) + ".");
  return TempFile(std::move(p), fd);
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, fs::path())), fd_(std::exchange(o.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::exchange(o.path_, fs::path());
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status TempFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("Cannot write " + path_.string() + ": the file is closed.");
  if (const int err = write_all_fd(fd_, bytes); err != 0) return fail("Cannot write " + quote_os(path_, err) + ".");
  return {};
}

Status TempFile::sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) {
    const int err = errno;
    return fail("Cannot write " + quote_os(path_, err) + ".");
  }
  return {};
}

Status TempFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    return fail("Cannot write " + quote_os(path_, err) + ".");
  }
  return {};
}

fs::path TempFile::release() {
  (void)close();
  return std::exchange(path_, fs::path());
}

// ---- whole files -----------------------------------------------------------------------------------

Status write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_atomic_steps(target, bytes, mode).status;
}

namespace {

void sync_folder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Where a replacement by rename stopped: the step that failed and its errno.
struct RenameSteps {
  enum Step { done, create, owner, write, rename } failed = done;
  int err = 0;
};

// The new bytes go whole to a new file beside `at` (made with `create_mode`, then given `mode`
// when set and, with `owner`, that file's user and group), are flushed to the disk and renamed
// over `at`; the folder is flushed too. A failure removes the new file and leaves `at` as it was.
RenameSteps rename_over(const fs::path& at, std::string_view bytes, mode_t create_mode, std::optional<mode_t> mode,
                        const struct stat* owner) {
  const fs::path dir = at.has_parent_path() ? at.parent_path() : fs::path(".");
  fs::path tmp;
  int err = 0;
  process::Fd fd(create_new_file(dir, "." + at.filename().string() + ".tmp-", {}, create_mode, tmp, err));
  if (!fd) return {RenameSteps::create, err};
  auto failed = [&](RenameSteps::Step step, int e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return RenameSteps{step, e};
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return failed(RenameSteps::write, errno);
  if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()) &&
      ::fchown(fd.get(), owner->st_uid, owner->st_gid) != 0)
    return failed(RenameSteps::owner, errno);
  if (const int e = write_all_fd(fd.get(), bytes); e != 0) return failed(RenameSteps::write, e);
  if (::fsync(fd.get()) != 0) return failed(RenameSteps::write, errno);
  if (::close(fd.release()) != 0 && errno != EINTR) return failed(RenameSteps::write, errno);
  if (::rename(tmp.c_str(), at.c_str()) != 0) return failed(RenameSteps::rename, errno);
  sync_folder(dir);
  return {};
}

}  // namespace

AtomicWrite write_atomic_steps(const fs::path& target, std::string_view bytes, mode_t mode) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  const RenameSteps r = rename_over(target, bytes, 0600, mode, nullptr);
  switch (r.failed) {
    case RenameSteps::done: return {Status{}};
    case RenameSteps::create: {
      const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
      return {fail("Cannot write " + target.string() + ": Cannot create a temporary file in " + quote_os(dir, r.err) +
                   ".")};
    }
    case RenameSteps::rename: return {fail("Cannot write " + quote_os(target, r.err) + "."), true, r.err};
    default: return {fail("Cannot write " + quote_os(target, r.err) + ".")};
  }
}

std::string write_failure_cause(const std::string& error, const fs::path& target) {
  const std::string said = "Cannot write " + target.string() + ": ";
  return error.starts_with(said) ? error.substr(said.size()) : error;
}

Status write_new(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto tmp = TempFile::create(dir, "." + target.filename().string() + ".tmp-");
  if (!tmp) return fail(ErrorCode::io, tmp.error());
  if (auto w = tmp->write(bytes); !w) return w;
  if (::fchmod(tmp->fd(), mode) != 0) return fail(ErrorCode::io, os_error_text(errno));
  if (auto s = tmp->sync(); !s) return s;
  if (auto c = tmp->close(); !c) return c;
  if (::link(tmp->path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    return fail(err == EEXIST ? ErrorCode::refused : ErrorCode::io, os_error_text(err));
  }
  // The temporary name goes with `tmp`; the file stays under target's name.
  sync_folder(dir);
  return {};
}

namespace {

constexpr char kNotRegular[] = "it is not a regular file";
constexpr char kHoldsNul[] = "the path holds a NUL character";

// open_regular with errno kept (0 when the file was refused for its type), and its size.
Result<int> open_regular_at(const fs::path& path, int& err, off_t* size = nullptr) {
  err = 0;
  // Non-blocking, so opening a FIFO returns at once; no terminal is ever taken as ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno;
    // A Unix socket cannot be opened at all: it is refused as what it is.
    if (err == ENXIO) {
      err = 0;
      return fail(ErrorCode::invalid, kNotRegular);
    }
    return fail(err == ENOENT ? ErrorCode::not_found : ErrorCode::io, os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return fail(ErrorCode::invalid, dir ? os_error_text(EISDIR) : std::string(kNotRegular));
  }
  if (size) *size = st.st_size;
  return fd;
}

// Reads at most limit + 1 bytes of the regular file open as fd (of `size` bytes, as it says),
// leaving fd open. With `whole`, a file that says it is longer than limit is refused (`longer`)
// without a byte read. `err` gets errno when a read failed.
Result<FilePrefix> read_open(int fd, off_t size, std::size_t limit, int& err, bool whole) {
  FilePrefix out;
  if (whole && size > 0 && static_cast<std::uint64_t>(size) > limit) {
    out.longer = true;
    return out;
  }
  // Room for what the file says it holds and one byte more (to see that it grew), growing when
  // it holds more than it said (files of /proc say 0): a small file never costs the whole limit.
  const std::size_t want = limit + 1;
  const std::size_t told = size > 0 ? static_cast<std::size_t>(size) + 1 : 4096;
  out.bytes.resize(std::min(want, told));
  std::size_t got = 0;
  while (got < want) {
    if (got == out.bytes.size()) out.bytes.resize(std::min(want, out.bytes.size() * 2));
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return fail(ErrorCode::io, os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.longer = got > limit;
  out.bytes.resize(std::min(got, limit));
  return out;
}

// Reads at most limit + 1 bytes of a regular file. `err` gets errno when the open or a read
// failed (0 when the file was refused for its type).
Result<FilePrefix> read_bounded(const fs::path& path, std::size_t limit, int& err, bool whole) {
  off_t size = 0;
  auto opened = open_regular_at(path, err, &size);
  if (!opened) return std::move(opened).take_error();
  auto r = read_open(*opened, size, limit, err, whole);
  ::close(*opened);
  return r;
}

}  // namespace

std::string limit_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Result<std::string> read_whole(const fs::path& path, std::size_t limit) {
  int err = 0;
  auto r = read_bounded(path, limit, err, true);
  if (!r) return std::move(r).take_error();
  if (r->longer) return fail(ErrorCode::invalid, "it is larger than " + limit_text(limit));
  return std::move(r->bytes);
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  int err = 0;
  auto r = read_bounded(path, limit, err, true);
  if (!r) {
    if (err != 0) return fail(r.code(), "Cannot read " + quote_os(path, err) + ".");
    return fail(ErrorCode::invalid, path.string() + " is not a regular file.");
  }
  if (r->longer) return fail(ErrorCode::invalid, path.string() + " is larger than " + limit_text(limit) + ".");
  return std::move(r->bytes);
}

Result<int> open_regular(const fs::path& path) {
  int err = 0;
  return open_regular_at(path, err);
}

Result<FilePrefix> read_regular_fd(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::io, os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorCode::invalid, S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegular));
  int err = 0;
  return read_open(fd, st.st_size, limit, err, true);
}

Result<FilePrefix> read_regular_prefix(const fs::path& path, std::size_t limit) {
  int err = 0;
  return read_bounded(path, limit, err, false);
}

Result<BlocksRead> read_blocks(const fs::path& path, std::uint64_t limit, std::size_t block,
                               const std::function<bool(std::string_view)>& on_block) {
  int err = 0;
  auto opened = open_regular_at(path, err);
  if (!opened) return std::move(opened).take_error();
  const int fd = *opened;
  std::vector<char> buf(std::max<std::size_t>(block, 1));
  BlocksRead out;
  while (out.bytes < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.bytes));
    const ssize_t r = ::read(fd, buf.data(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(ErrorCode::io, os_error_text(e));
    }
    if (r == 0) {
      out.at_end = true;
      break;
    }
    out.bytes += static_cast<std::uint64_t>(r);
    if (!on_block(std::string_view(buf.data(), static_cast<std::size_t>(r)))) break;
  }
  ::close(fd);
  return out;
}

namespace {

// What a replacement found at its path, once the links at its end were followed (the folders
// on the way are the kernel's to follow): `at` the file itself, `st` its lstat (st_mode 0 when
// nothing is there yet). The error is errno's.
int follow_links(fs::path& at, struct stat& st) {
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(at.c_str(), &st) != 0) {
      st = {};
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(st.st_mode)) return 0;
    std::string to(4096, '\0');
    const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) == to.size()) return ENAMETOOLONG;
    to.resize(static_cast<std::size_t>(n));
    at = fs::path(to).is_absolute() ? fs::path(to) : at.parent_path() / to;
  }
  return ELOOP;
}

Status io_failure(int err) { return fail(err == ENOENT ? ErrorCode::not_found : ErrorCode::io, os_error_text(err)); }

// The answer of a replacement by rename: done, failed (the target untouched), or not possible
// here (the folder cannot take a new file, or the file's owner cannot be kept), so the caller
// writes in place instead.
struct Renamed {
  Status status;
  bool in_place = false;
};

// The new bytes go whole to a file beside `at` with the old file's mode and owner (`st`; a new
// file gets 0666 less the umask), renamed over it.
Renamed replace_by_rename(const fs::path& at, const struct stat& st, std::string_view bytes) {
  const bool exists = st.st_mode != 0;
  const RenameSteps r =
      rename_over(at, bytes, exists ? 0600 : 0666, exists ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt,
                  exists ? &st : nullptr);
  if (r.failed == RenameSteps::done) return {};
  const bool no_new_file = r.failed == RenameSteps::create && (r.err == EACCES || r.err == EPERM);
  return {io_failure(r.err), exists && (no_new_file || r.failed == RenameSteps::owner)};
}

// Writes the new bytes over the file's own blocks (a hard-linked file, or one in a folder that
// takes no new file), so its links, owner and mode stay. The room is reserved first, and the old
// bytes the write covers are held and put back if it fails: a failed write leaves the old file.
Status replace_in_place(const fs::path& at, std::string_view bytes) {
  process::Fd fd(::open(at.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return errno == ENXIO ? fail(ErrorCode::invalid, kNotRegular) : io_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::invalid, kNotRegular);
  const auto old_size = static_cast<std::size_t>(st.st_size);
  if (!bytes.empty() && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return io_failure(errno);
  int read_err = 0;
  auto held = read_open(fd.get(), st.st_size, std::min(old_size, bytes.size()), read_err, false);
  if (!held) return std::move(held).take_error();
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    // The blocks written over are the file's own: putting the old bytes back needs no new room.
    const std::string& old = held->bytes;
    for (std::size_t put = 0; put < std::min(done, old.size());) {
      const ssize_t n = ::pwrite(fd.get(), old.data() + put, std::min(done, old.size()) - put, static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd.get(), st.st_size);
    return io_failure(err);
  }
  if (::close(fd.release()) != 0 && errno != EINTR) return io_failure(errno);
  return {};
}

}  // namespace

Status write_over(const fs::path& path, std::string_view bytes) {
  if (path.empty()) return fail(ErrorCode::invalid, "the path is empty");
  if (path.native().find('\0') != std::string::npos) return fail(ErrorCode::invalid, kHoldsNul);
  fs::path at = path;
  struct stat st {};
  if (const int e = follow_links(at, st); e != 0) return io_failure(e);
  if (st.st_mode != 0 && !S_ISREG(st.st_mode))
    return fail(ErrorCode::invalid, S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegular));
  // A rename needs only the folder's permission: a file the user may not write stays unwritten.
  if (st.st_mode != 0 && ::faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) != 0) return io_failure(errno);
  if (st.st_mode != 0 && st.st_nlink > 1) return replace_in_place(at, bytes);
  Renamed r = replace_by_rename(at, st, bytes);
  if (r.in_place) return replace_in_place(at, bytes);
  return r.status;
}

int write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// ---- removal ---------------------------------------------------------------------------------------

namespace {

struct Remover {
  int first_err = 0;
  fs::path first_path;

  void note(const fs::path& p, int err) {
    if (first_err == 0) {
      first_err = err;
      first_path = p;
    }
  }

  // Empties the folder open as dirfd (which it closes). Works through descriptors, so a
  // folder swapped for a link while we work is never entered.
  void empty(int dirfd, const fs::path& shown) {
    const int listfd = ::dup(dirfd);
    DIR* d = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
    if (!d) {
      if (listfd >= 0) ::close(listfd);
      note(shown, errno);
      ::close(dirfd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      struct stat st {};
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(shown / n, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          empty(sub, shown / n);
          if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(shown / n, errno);
          continue;
        }
        if (errno != ELOOP && errno != ENOTDIR) {
          note(shown / n, errno);
          continue;
        }
        // Replaced by a link or a file since we looked: remove that as it is now.
      }
      if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) note(shown / n, errno);
    }
    ::close(dirfd);
  }
};

}  // namespace

Status remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    const int err = errno;
    return fail("Cannot remove " + quote_os(path, err) + ".");
  }
  Remover r;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      r.empty(fd, path);
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) r.note(path, errno);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) r.note(path, errno);
    } else {
      r.note(path, errno);
    }
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    r.note(path, errno);
  }
  if (r.first_err != 0) return fail("Cannot remove " + quote_os(r.first_path, r.first_err) + ".");
  return {};
}

Status remove_tree_beneath(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& c : relative) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == ".." || s == "/")
      return fail(ErrorCode::invalid, "Cannot remove " + relative.string() + ": not a plain relative path.");
    parts.push_back(s);
  }
  if (parts.empty()) return fail(ErrorCode::invalid, "Cannot remove " + root.string() + " itself.");
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ENOENT) return {};
    return fail("Cannot remove " + quote_os(root / relative, errno) + ".");
  }
  fs::path shown = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dirfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dirfd);
    shown /= parts[i];
    if (next < 0) {
      if (err == ENOENT) return {};
      return fail("Cannot remove " + quote_os(shown, err == ENOTDIR ? ELOOP : err) + ".");
    }
    dirfd = next;
  }
  const std::string& last = parts.back();
  shown /= last;
  Remover r;
  struct stat st {};
  if (::fstatat(dirfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::close(dirfd);
    if (err == ENOENT) return {};
    return fail("Cannot remove " + quote_os(shown, err) + ".");
  }
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(dirfd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      r.empty(sub, shown);
      if (::unlinkat(dirfd, last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) r.note(shown, errno);
    } else if (::unlinkat(dirfd, last.c_str(), 0) != 0 && errno != ENOENT) {
      r.note(shown, errno);
    }
  } else if (::unlinkat(dirfd, last.c_str(), 0) != 0 && errno != ENOENT) {
    r.note(shown, errno);
  }
  ::close(dirfd);
  if (r.first_err != 0) return fail("Cannot remove " + quote_os(r.first_path, r.first_err) + ".");
  return {};
}

// ---- staying inside a root -----------------------------------------------------------------------

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Resolves an absolute path component by component, following links (dangling ones too) and
// keeping missing components as written.
Result<fs::path> resolve_links(const fs::path& abs) {
  std::deque<std::string> pending;
  for (auto& c : components(abs)) pending.push_back(std::move(c));
  fs::path cur = "/";
  bool missing = false;
  int hops = 0;
  while (!pending.empty()) {
    const std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / comp;
    if (missing) {
      cur = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        const int err = errno;
        return fail("Cannot open " + quote_os(next, err) + ".");
      }
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++hops > 40) return fail("Cannot open " + quote_os(next, ELOOP) + ".");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) {
        const int err = errno;
        return fail("Cannot open " + quote_os(next, err) + ".");
      }
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    const auto parts = components(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (!target.empty() && target[0] == '/') cur = "/";
  }
  return cur;
}

}  // namespace

bool is_within(const fs::path& root, const fs::path& path) {
  const auto r = components(root.lexically_normal());
  const auto p = components(path.lexically_normal());
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

Result<fs::path> resolve_within(const fs::path& root, const fs::path& path) {
  // The system's calls end a path at its first NUL: "a.txt\0.x" would name a.txt.
  if (path.native().find('\0') != std::string::npos) return fail(ErrorCode::invalid, "The path holds a NUL character.");
  std::error_code ec;
  const fs::path croot = fs::canonical(root, ec);
  if (ec) return fail("The folder " + root.string() + " cannot be opened: " + os_error_text(ec) + ".");
  const fs::path joined = path.is_absolute() ? path : croot / path;
  auto resolved = resolve_links(joined);
  if (!resolved) return resolved;
  if (!is_within(croot, *resolved)) return fail("The path " + path.string() + " is outside " + croot.string() + ".");
  return resolved;
}

Result<bool> make_private(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(quote_os(path, errno));
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(quote_os(path, errno));
  return true;
}

bool out_of_inodes(const fs::path& folder) {
  struct statvfs fs {};
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0 || fs.f_files == 0) return false;
  // The superuser may take the inodes kept back from others.
  return (::geteuid() == 0 ? fs.f_ffree : fs.f_favail) == 0;
}

std::size_t make_tree_private(const fs::path& root, const std::vector<std::string>& skipped) {
  std::size_t changed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && std::find(skipped.begin(), skipped.end(), it->path().filename().string()) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code e2;
    const auto type = it->symlink_status(e2).type();
    if (e2 || (type != fs::file_type::regular && type != fs::file_type::directory)) continue;
    if (auto r = make_private(it->path()); r && *r) ++changed;
  }
  return changed;
}

Status make_dirs(const fs::path& path, mode_t mode) {
  fs::path at;
  for (const auto& part : path) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), mode) == 0) {
      // mkdir takes the umask off `mode`; the folder gets exactly what was asked.
      if (::chmod(at.c_str(), mode) != 0) return fail(ErrorCode::io, os_error_text(errno));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(ErrorCode::io, at.string() + " is not a folder");
      continue;
    }
    return fail(ErrorCode::io, os_error_text(err));
  }
  return {};
}

namespace {

// Why a file or folder with this status may not decide what runs, with what to do about it;
// nothing when it may.
std::optional<std::string> untrusted_because(const struct stat& st, const fs::path& p) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "is owned by another user (uid " + std::to_string(st.st_uid) +
           "), and what decides what Morrowvane runs must be yours";
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("can be changed by other users (mode ") + mode +
           "); make it writable by you alone (chmod go-w " + p.string() + ")";
  }
  return std::nullopt;
}

}  // namespace

Status check_trusted(const fs::path& path, std::string_view what) {
  const std::string named = std::string(what) + (what.empty() ? "" : " ") + path.string() + " is not used: ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // What is neither a file nor a folder (a device, a pipe) is refused unread by the bounded
  // reader, with its own sentence; /dev/zero's 0666 says nothing about who chose it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  if (auto why = untrusted_because(st, path)) return fail(ErrorCode::refused, named + "it " + *why + ".");
  // The folder it is named in, and the one it really lies in when a link leads elsewhere: who
  // can write there can put another file in its place.
  std::vector<fs::path> folders = {path.has_parent_path() ? path.parent_path() : fs::path(".")};
  std::error_code ec;
  if (const fs::path real = fs::canonical(path, ec); !ec && real.parent_path() != fs::absolute(folders[0], ec))
    folders.push_back(real.parent_path());
  for (const auto& dir : folders) {
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (auto why = untrusted_because(st, dir))
      return fail(ErrorCode::refused, named + "its folder " + dir.string() + " " + *why + ".");
  }
  return {};
}

Status prepare_private_database(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return fail(quote_os(file, errno));
  for (const char* end : {"", "-wal", "-shm", "-journal"}) {
    auto r = make_private(fs::path(file.string() + end));
    if (!r) return std::move(r).take_error();
  }
  return {};
}

}  // namespace mv::files
