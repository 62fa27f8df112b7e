#include "terminal/processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace mv::terminal {

namespace {

namespace fs = std::filesystem;

struct Stat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long tty = 0;
  unsigned long long start_time = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name sits in parentheses and may itself hold any character.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  Stat s;
  s.pid = pid;
  rest >> s.state >> s.ppid >> s.pgrp >> s.session >> s.tty;
  std::string skip;
  for (int i = 0; i < 14 && rest; ++i) rest >> skip;  // fields 8 to 21
  rest >> s.start_time;
  if (!rest) return std::nullopt;
  return s;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

bool holds_device(pid_t pid, const fs::path& device) {
  std::error_code ec;
  fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec) == device) return true;
  }
  return false;
}

bool same_process(const ProcessEntry& p) {
  auto s = read_stat(p.pid);
  return s && s->start_time == p.start_time && s->state != 'Z';
}

}  // namespace

std::vector<ProcessEntry> terminal_processes(pid_t shell, const fs::path& device) {
  std::map<pid_t, Stat> stats;
  for (pid_t pid : all_pids())
    if (auto s = read_stat(pid)) stats.emplace(pid, *s);
  struct stat dev {};
  const bool have_dev = ::stat(device.c_str(), &dev) == 0;

  std::set<pid_t> chosen;
  for (const auto& [pid, s] : stats) {
    if (pid == shell || s.state == 'Z') continue;
    if (s.session == shell || s.pgrp == shell || (have_dev && s.tty == dev.st_rdev) || holds_device(pid, device))
      chosen.insert(pid);
  }
  // Descendants of the shell and of everything chosen, whatever session they moved to.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : stats) {
      if (chosen.count(pid) || pid == shell || s.state == 'Z') continue;
      if (s.ppid == shell || chosen.count(s.ppid)) {
        chosen.insert(pid);
        grew = true;
      }
    }
  }
  chosen.erase(::getpid());
  std::vector<ProcessEntry> out;
  for (pid_t pid : chosen) out.push_back({pid, stats[pid].start_time});
  return out;
}

void end_terminal_processes(process::Child& shell, const fs::path& device, std::chrono::milliseconds grace) {
  const pid_t leader = shell.pid();
  const bool shell_ended = shell.try_wait().has_value();
  auto others = terminal_processes(leader, device);
  // A shell that had ended before the look found nothing left of its terminal has nothing that
  // could start more: the second look (a walk of every process's descriptors, tens of
  // milliseconds on a busy machine) would only hold back the session's exit event.
  if (shell_ended && others.empty()) return;
  for (int sig : {SIGHUP, SIGCONT}) {
    shell.signal(sig);
    for (const auto& p : others)
      if (same_process(p)) ::kill(p.pid, sig);
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  auto all_gone = [&] {
    if (!shell.try_wait()) return false;
    for (const auto& p : others)
      if (same_process(p)) return false;
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shell.kill();
  // Again: what the first round let live may have started more.
  for (int round = 0; round < 3; ++round) {
    auto left = terminal_processes(leader, device);
    for (const auto& p : others) left.push_back(p);
    bool any = false;
    for (const auto& p : left)
      if (same_process(p)) {
        ::kill(p.pid, SIGKILL);
        any = true;
      }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mv::terminal
