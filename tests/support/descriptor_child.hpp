#pragma once
// A server run in a child process of its own with a low descriptor limit, for the tests of what
// a server does when the program has no descriptor left. The child starts the server, then, when
// told, takes every descriptor that is left and, when told again, gives them back; the test
// meanwhile connects and watches the child's CPU time and life from /proc.
//
// Fork from a test that has started no thread of its own yet: the child runs only what `start`
// makes. The two talk over socket pairs written with MSG_NOSIGNAL, so a child that died fails
// the test with what it printed instead of ending the test by SIGPIPE.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mv::testing {

class DescriptorChild {
 public:
  // `start` runs in the child under the limit and gives the port it serves on (0: it failed).
  DescriptorChild(rlim_t limit, std::function<std::uint16_t()> start) {
    int up[2], down[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::close(up[0]);
      ::close(down[1]);
      rlimit low{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &low);
      const std::uint16_t port = start();
      if (::write(up[1], &port, sizeof port) != sizeof port || port == 0) ::_exit(1);
      std::vector<int> taken;
      char c = 0;
      while (::read(down[0], &c, 1) == 1) {
        if (c == 'f') {
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        } else {
          for (int fd : taken) ::close(fd);
          taken.clear();
        }
        if (::write(up[1], &c, 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    if (pid_ > 0 && ::read(up_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~DescriptorChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (up_ >= 0) ::close(up_);
    if (down_ >= 0) ::close(down_);
  }
  DescriptorChild(const DescriptorChild&) = delete;
  DescriptorChild& operator=(const DescriptorChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The child takes every descriptor left (true once it has).
  bool take_all() { return say('f'); }
  // The child gives them back (true once it has).
  bool give_back() { return say('g'); }
  // Still running: not ended, not a zombie.
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The CPU seconds the child uses in `window`, after a moment to settle: a listener that spins
  // while it has no descriptor shows here.
  double cpu_in(std::chrono::milliseconds window) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(window);
    return cpu_seconds() - before;
  }
  // The child's user and system CPU time, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  bool say(char c) {
    char back = 0;
    return ::send(down_, &c, 1, MSG_NOSIGNAL) == 1 && ::read(up_, &back, 1) == 1 && back == c;
  }

  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mv::testing
