#include "shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/files.hpp"
#include "webassets/mime.hpp"

namespace mv::shell {

namespace fs = std::filesystem;

namespace {

Error outside() { return fail(ErrorCode::outside, "That file is outside the allowed folder."); }
Error missing() { return fail(ErrorCode::not_found, "That file does not exist."); }
constexpr std::size_t kMaxFile = std::size_t{512} << 20;

bool strictly_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return q != p.end();
}

}  // namespace

Result<fs::path> scoped_path(const fs::path& root, std::string_view requested) {
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return outside();
  std::error_code ec;
  const fs::path root_c = fs::canonical(root, ec);
  if (ec) return missing();
  fs::path p(requested);
  if (p.is_relative()) p = root_c / p;
  // Refuse lexically before touching the file system, then again on the real target.
  if (!strictly_inside(root_c, p.lexically_normal()) && !strictly_inside(root, p.lexically_normal())) return outside();
  const fs::path c = fs::canonical(p, ec);
  if (ec) return missing();
  if (!strictly_inside(root_c, c)) return outside();
  return c;
}

Result<ScopedFile> read_scoped_file(const fs::path& root, std::string_view requested) {
  auto path = scoped_path(root, requested);
  if (!path) return std::move(path).take_error();
  // Non-blocking, so that a FIFO or a device put in the folder cannot hold the open (or a read)
  // until someone writes to it; only a regular file is read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? outside() : missing();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The path may have changed between the check and the open: look at what is really open.
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return missing();
  const fs::path opened(std::string(link, static_cast<std::size_t>(n)));
  std::error_code ec;
  if (!strictly_inside(fs::canonical(root, ec), opened)) return outside();

  auto read = files::read_regular_fd(fd, kMaxFile);
  if (!read) return missing();
  if (read->longer) return fail(ErrorCode::invalid, "That file is too large to show.");
  ScopedFile out;
  out.mime = std::string(webassets::mime_type(path->string()));
  out.bytes = std::move(read->bytes);
  return out;
}

}  // namespace mv::shell
