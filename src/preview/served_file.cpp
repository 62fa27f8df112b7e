// What a preview request names: the file beneath the project folder (never outside it, never a
// hidden part) and the byte range asked for.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "preview/serve.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

// ---- resolution ------------------------------------------------------------------------------

namespace {

process::Fd open_beneath(int dir_fd, const std::string& rel, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  return process::Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

// The path the descriptor really names, when it lies inside root with no component below root
// that starts with "." (a link's target counts, not the name it was reached by).
std::optional<fs::path> checked_real_path(const fs::path& root, int fd) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  fs::path real(std::string(buf.data(), static_cast<std::size_t>(n)));
  if (!files::is_within(root, real)) return std::nullopt;
  for (const auto& part : real.lexically_relative(root)) {
    const std::string s = part.string();
    if (s != "." && !s.empty() && s.front() == '.') return std::nullopt;
  }
  return real;
}

// Opens rel beneath root. A link with an absolute target is refused by RESOLVE_BENEATH even when
// it stays inside; such a path is resolved in full, and when that lies inside root it is opened
// again beneath root without links.
process::Fd open_in_root(const fs::path& root, int root_fd, const std::string& rel) {
  process::Fd fd = open_beneath(root_fd, rel, RESOLVE_BENEATH);
  if (fd || errno != EXDEV) return fd;
  std::error_code ec;
  const fs::path real = fs::canonical(root / rel, ec);
  if (ec || !files::is_within(root, real)) return {};
  return open_beneath(root_fd, real.lexically_relative(root).string(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

// Opens rel beneath root and gives its real path, checked. With no link on the way the opened
// file is the path as written, whose components the caller has checked, so its real path needs
// no reading back; only a path through a link takes the longer way.
std::pair<process::Fd, std::optional<fs::path>> open_checked(const fs::path& root, int root_fd,
                                                             const std::string& rel) {
  process::Fd fd = open_beneath(root_fd, rel, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd) return {std::move(fd), rel.empty() ? root : root / rel};
  if (errno != ELOOP) return {};
  fd = open_in_root(root, root_fd, rel);
  if (!fd) return {};
  auto real = checked_real_path(root, fd.get());
  if (!real) return {};
  return {std::move(fd), std::move(real)};
}

}  // namespace

ResolvedTarget resolve_served_file(const fs::path& root, std::string_view token, std::string_view path,
                                   int given_root) {
  ResolvedTarget refused;
  if (path.empty() || path.front() != '/') return refused;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view segment = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (segment != token) return refused;

  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return refused;
    const int hi = text::hex_value(rest[i + 1]);
    const int lo = text::hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return refused;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!unicode::is_valid(decoded)) return refused;
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return refused;

  std::string rel;
  for (std::string_view seg : text::split(decoded, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg.front() == '.' || seg.find(':') != std::string_view::npos) return refused;
    if (!rel.empty()) rel += '/';
    rel += seg;
  }

  process::Fd own_root;
  if (given_root < 0) {
    own_root.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!own_root) return refused;
    given_root = own_root.get();
  }
  auto [fd, real] = open_checked(root, given_root, rel);
  if (!fd || !real) return refused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused;
  if (S_ISDIR(st.st_mode)) {
    const std::string index_rel = rel.empty() ? "index.html" : rel + "/index.html";
    process::Fd index = open_in_root(root, given_root, index_rel);
    const int open_error = errno;
    if (!index) {
      if (open_error == ENOENT && rel.empty()) return {ResolvedTarget::Kind::listing, {}, {}, 0, false, 0};
      return refused;
    }
    struct stat ist {};
    if (::fstat(index.get(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
      if (rel.empty()) return {ResolvedTarget::Kind::listing, {}, {}, 0, false, 0};
      return refused;
    }
    auto index_real = checked_real_path(root, index.get());
    if (!index_real) return refused;
    return {ResolvedTarget::Kind::file,
            std::move(index),
            std::move(*index_real),
            static_cast<std::uint64_t>(ist.st_size),
            true,
            0};
  }
  return {ResolvedTarget::Kind::file, std::move(fd),
          std::move(*real),           static_cast<std::uint64_t>(st.st_size),
          S_ISREG(st.st_mode),        0};
}

// ---- ranges ----------------------------------------------------------------------------------

namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t length) {
  using K = ByteRange::Kind;
  if (!header) return {};
  std::string_view h = trim_ws(*header);
  if (!h.starts_with("bytes=")) return {};
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return {};
  h = trim_ws(h);
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return {K::unsatisfiable};
  const std::string_view a = trim_ws(h.substr(0, dash));
  const std::string_view b = trim_ws(h.substr(dash + 1));
  if (a.empty() && b.empty()) return {K::unsatisfiable};
  std::optional<std::uint64_t> av, bv;
  if (!a.empty() && !(av = digits(a))) return {K::unsatisfiable};
  if (!b.empty() && !(bv = digits(b))) return {K::unsatisfiable};
  if (av && bv) {
    if (*av < length && *av <= *bv) return {K::partial, *av, std::min(*bv, length - 1)};
    return {K::unsatisfiable};
  }
  if (av) {
    if (*av < length) return {K::partial, *av, length - 1};
    return {K::unsatisfiable};
  }
  if (length > 0 && *bv > 0) return {K::partial, length - std::min(*bv, length), length - 1};
  return {K::unsatisfiable};
}

}  // namespace mv::preview
