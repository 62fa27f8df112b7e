/*
 * Starts helper programs without blocking the caller and without leaving zombies behind. The
 * public functions go through spawn, which reports only whether the program could be started, and
 * a detached thread then waits for the exit. Showing files first asks the file manager over D-Bus
 * and opens the first file's folder when that does not succeed.
 */
#include "shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/text.hpp"

extern char** environ;

namespace mv::shell {

namespace fs = std::filesystem;

namespace {

// argv needs at least one element, since argv[0] is both the program looked up and the name in the
// error. The child gets its own process group, so terminal signals sent to the shell's group do
// not reach it, and an empty signal mask instead of the calling thread's.
Result<pid_t> spawn(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail("Could not start " + argv[0] + ": " + std::strerror(rc) + " (os error " +
                std::to_string(rc) + ").");
  return pid;
}

// Gives the exit code, or -1 when the child was killed by a signal or could not be waited for.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Status launch_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::move(pid).take_error();
  std::thread([p = *pid] { wait_exit(p); }).detach();
  return {};
}

Status open_url_default(const std::string& url) { return launch_detached({"xdg-open", url}); }

Status reveal_default(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("No file was given to show.");
  std::vector<std::string> uris;
  for (const auto& p : paths) {
    const fs::path path(p);
    if (!path.is_absolute()) return fail("The path must be absolute: " + p);
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target can still be shown.
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("That file does not exist: " + p);
    uris.push_back("file://" + percent_encode_path(path.lexically_normal().string()));
  }
  std::string items = "array:string:";
  for (std::size_t i = 0; i < uris.size(); ++i) {
    // dbus-send splits an array at commas, so a URI holding one would arrive as two; empty items
    // sends the thread straight to the folder.
    if (uris[i].find(',') != std::string::npos) {
      items.clear();
      break;
    }
    items += (i ? "," : "") + uris[i];
  }
  const std::string folder = fs::path(paths.front()).parent_path().string();
  std::thread([items, folder] {
    int rc = -1;
    if (!items.empty()) {
      // --print-reply makes dbus-send wait for the answer, so its exit code tells whether the call
      // worked.
      auto pid = spawn({"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                        "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1.ShowItems", items, "string:"},
                       true);
      if (pid) rc = wait_exit(*pid);
    }
    if (rc != 0) {
      if (auto pid = spawn({"xdg-open", folder})) wait_exit(*pid);
    }
  }).detach();
  return {};
}

}  // namespace mv::shell
