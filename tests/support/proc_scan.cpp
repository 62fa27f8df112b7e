/*
 * Answers questions about processes by reading /proc directly. One scan takes the process group
 * from each stat line; the other hands each command line to a predicate, and the exact and
 * substring searches are small predicates over it. The two waiting functions look every 20 ms
 * until a steady-clock deadline. A process can vanish in the middle of a scan, and is then passed
 * over or read as empty.
 */
#include "support/proc_scan.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace mv::testing {

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only process directories have names made of digits alone; this drops entries such as "self"
    // and "meminfo" and keeps std::stol from throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses: read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 1 42 ..." the text after the last ')' gives state S, parent 1 and group 42.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A killed orphan waits as a zombie for init (or a subreaper) to reap it: dead, and no
    // longer ours. A zombie whose parent is this process is one we failed to reap.
    if (state == 'Z' && ppid != ::getpid()) continue;
    if (pgrp == pgid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string proc_file(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  // Read to end of file: files in /proc commonly report size 0, so the length cannot be asked for
  // first.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();  // gone while being read
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  // Same layout as /proc/<pid>/cmdline: {"sleep", "5"} becomes sleep, NUL, 5, NUL. The boundaries
  // count, so {"sleep 5"} does not match it.
  for (const auto& a : argv) wanted += a + '\0';
  return processes_whose_cmdline([&](std::string_view c) { return c == wanted; });
}

bool group_empty_within(pid_t pgid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!group_members(pgid).empty()) {
    // The clock is read after the group, so even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t pid_written_within(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream f(file);
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<pid_t> processes_whose_cmdline(const std::function<bool(std::string_view)>& wanted) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const std::string cmdline = proc_file(pid, "cmdline");
    // Empty means a zombie, a kernel thread or a process already gone; the predicate never sees
    // those.
    if (!cmdline.empty() && wanted(cmdline)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> processes_mentioning(std::string_view text) {
  return processes_whose_cmdline([&](std::string_view c) { return c.find(text) != std::string_view::npos; });
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The kernel ends comm with a newline, which is cut off so that names compare plainly.
    std::string name = proc_file(static_cast<pid_t>(std::stol(t.path().filename())), "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

}  // namespace mv::testing
