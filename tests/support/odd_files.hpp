#pragma once
// Files that are not what a reader expects, for the tests of every reader of a named path: a
// FIFO nobody writes to, a link to /dev/zero, a Unix socket, and a file one byte longer than a
// limit (sparse, so it costs no disk).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace mv::testing {

enum class OddFile { fifo, dev_zero, socket, oversized };
inline constexpr OddFile kOddFiles[] = {OddFile::fifo, OddFile::dev_zero, OddFile::socket, OddFile::oversized};

inline const char* odd_file_name(OddFile k) {
  switch (k) {
    case OddFile::fifo: return "a FIFO";
    case OddFile::dev_zero: return "a link to /dev/zero";
    case OddFile::socket: return "a Unix socket";
    case OddFile::oversized: return "an oversized file";
  }
  return "?";
}

// Replaces whatever is at `path` (its folder must exist) by that kind of file; an oversized one
// is `limit` + 1 bytes long.
inline void make_odd_file(const std::filesystem::path& path, OddFile kind, std::uintmax_t limit) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  switch (kind) {
    case OddFile::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
      return;
    case OddFile::dev_zero:
      std::filesystem::create_symlink("/dev/zero", path, ec);
      if (ec) ADD_FAILURE() << "symlink " << path << ": " << ec.message();
      return;
    case OddFile::socket: {
      // A socket's name must be short: bound in /tmp, then moved into place (the name moves,
      // the socket stays one).
      const std::string tmp = "/tmp/mv-odd-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
      ::unlink(tmp.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, tmp.c_str(), sizeof addr.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::rename(tmp.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "socket " << path << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    case OddFile::oversized: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(limit + 1)) != 0)
        ADD_FAILURE() << "oversized " << path << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
  }
}

}  // namespace mv::testing
