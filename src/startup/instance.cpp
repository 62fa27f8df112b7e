/*
 * Lets one process own a data folder and lets later starts reach it. claim_instance alternates
 * between Instance::acquire, which tries the file lock, and request_show, which talks to the
 * holder's socket, until one succeeds or time runs out. The owner then calls listen, whose thread
 * runs serve and answers one caller at a time. stop_listening ends that thread through a flag and
 * a pipe, and the destructor gives up the lock last.
 */
#include "startup/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <iostream>
#include "base/os_error.hpp"

namespace mv::startup {

namespace fs = std::filesystem;

namespace {

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The path needs room for its ending zero, so one exactly as long as sun_path is refused too:
  // with Linux's 108 bytes, 107 is the longest that fits.
  if (s.size() >= sizeof addr.sun_path) return fail("The data folder's path is too long for the instance socket: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Both ends use this check, and credentials that cannot be read count as a stranger's.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// The limit holds for each single read or write, not for the whole exchange.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

fs::path Instance::lock_path(const fs::path& data_dir) { return data_dir / "morrowvane.lock"; }
fs::path Instance::socket_path(const fs::path& data_dir) { return data_dir / "morrowvane.sock"; }

Instance::Instance(fs::path data_dir, int lock_fd) : data_dir_(std::move(data_dir)), lock_fd_(lock_fd) {}

Result<std::unique_ptr<Instance>> Instance::acquire(const fs::path& data_dir) {
  const fs::path lp = lock_path(data_dir);
  // O_CLOEXEC keeps the lock from passing to programs this one executes, which could hold it after
  // this process ends. O_NOFOLLOW refuses a symbolic link as the last part of the path.
  const int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail("Could not open the lock file " + lp.string() + ": " + os_error_text(errno) + ".");
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Could not open the lock file " + lp.string() + ": it is not a regular file.");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // Being locked elsewhere is an expected outcome, so it is a success holding an empty pointer;
    // callers must test both the result and the pointer.
    if (err == EWOULDBLOCK) return std::unique_ptr<Instance>();
    return fail("Could not lock " + lp.string() + ": " + os_error_text(err) + ".");
  }
  return std::unique_ptr<Instance>(new Instance(data_dir, fd));
}

Status Instance::listen(OnShow on_show) {
  on_show_ = std::move(on_show);
  const fs::path sp = socket_path(data_dir_);
  auto addr = address_of(sp);
  if (!addr) return std::move(addr).take_error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Could not make the instance socket: " + os_error_text(errno) + ".");
  // We hold the lock, so a socket file left here belongs to a run that has ended.
  ::unlink(sp.c_str());
  // bind creates the socket file under the umask, so 0177 keeps other users out from the moment it
  // appears. The umask belongs to the whole process and is put back right after.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Saved because the calls that follow can change errno before the message is built.
  const int bind_err = errno;
  ::umask(old);
  if (rc != 0 || ::chmod(sp.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return fail("Could not listen on " + sp.string() + ": " + os_error_text(rc != 0 ? bind_err : errno) + ".");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail("Could not make a pipe: " + os_error_text(errno) + ".");
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
  return {};
}

void Instance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so a stop wins over a caller that is already waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (!stopping_ && peer_is_us(c)) {
      set_timeouts(c, 2);
      char buf[64];
      std::string got;
      // A stream may deliver the request in pieces, so reading goes on to a line break, 64 bytes,
      // the end of the stream or a timeout.
      while (got.find('\n') == std::string::npos && got.size() < sizeof buf) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // Tested again because a stop may have begun while the read was waiting.
      if (got == "show\n" && !stopping_) {
        const std::string did = on_show_ ? on_show_() : std::string();
        const std::string answer = did.empty() ? "ok\n" : "ok " + did + "\n";
        (void)!::write(c, answer.data(), answer.size());
      }
    }
    ::close(c);
  }
}

void Instance::stop_listening() {
  // The flag is set before the wake byte, so a request still being read goes unanswered. The join
  // waits for a running on_show_ to return, so this must not be called from that callback.
  stopping_ = true;
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path(data_dir_).c_str());
  }
}

Instance::~Instance() {
  stop_listening();
  // The pipe can be closed only now that the thread polling it has been joined.
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

Result<std::string> request_show(const fs::path& data_dir, std::chrono::milliseconds patience) {
  auto addr = address_of(Instance::socket_path(data_dir));
  if (!addr) return std::move(addr).take_error();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int last_err = 0;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("Could not make a socket: " + os_error_text(errno) + ".");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_us(fd)) {
        ::close(fd);
        return fail("The instance socket belongs to another user.");
      }
      set_timeouts(fd, 5);
      bool ok = ::write(fd, "show\n", 5) == 5;
      std::string answer;
      char buf[32];
      while (ok && answer.find('\n') == std::string::npos && answer.size() < 64) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (ok && answer == "ok\n") return std::string();
      // For "ok browser\n", 11 characters, this skips 3 and takes 7: "browser".
      if (ok && answer.starts_with("ok ") && answer.ends_with("\n")) return answer.substr(3, answer.size() - 4);
      return fail("The running Morrowvane did not answer.");
    }
    last_err = errno;
    ::close(fd);
    // Checked after the attempt, so even a patience of zero tries once. Only a failed connect is
    // retried; once connected, the first exchange decides.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("Could not reach the running Morrowvane: " + os_error_text(last_err) + ".");
}

}  // namespace mv::startup

namespace mv::startup {

Result<Claim> claim_instance(const fs::path& data_dir, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto taken = Instance::acquire(data_dir);
    if (!taken) return std::move(taken).take_error();
    if (*taken) return Claim{std::move(*taken), false, {}};
    // Someone holds the lock: it is starting (not listening yet), running, or ending.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Short turns of at most 200 ms bring the loop back to the lock soon after a holder ends, and
    // the lower bound keeps a passed deadline from giving a negative wait.
    auto shown = request_show(data_dir, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(200)));
    if (shown) return Claim{nullptr, true, std::move(*shown)};
    if (std::chrono::steady_clock::now() >= deadline) return std::move(shown).take_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mv::startup
