/*
 * Reports what the first-run setup needs to know and starts a local Ollama server. The status
 * gathers the server's state, the executable found on disk, the cloud providers and the machine's
 * memory into one JSON object, with model picks chosen by that memory. Starting the server uses
 * the same search for the executable, then a double fork that cuts the new process loose from this
 * program. A pipe brings the pid or the error back, so a failed exec is reported to the caller.
 */
#include "platform/setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "base/os_error.hpp"
#include "ollama/local_runtime.hpp"
#include "providers/commands.hpp"

namespace mv::platform::setup {

namespace fs = std::filesystem;

json::Ordered SetupPick::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["size"] = size;
  o["why"] = why;
  return o;
}

// The order and the choice depend on memory: 32 GiB gives big, mid, small; 15.6 gives mid, small,
// big; 8 gives small, mid and leaves the big one out. An unknown size, passed as 0, falls in the
// last case.
std::vector<SetupPick> picks_for(double gib) {
  const SetupPick big{"gemma4:12b", "8 GB", "best all-rounder \u00b7 drives agents well"};
  const SetupPick mid{"gemma4:e4b", "6.6 GB", "fast \u00b7 good agents \u00b7 great for chat"};
  const SetupPick small{"qwen3.5:4b", "3.3 GB", "light \u00b7 fine for chat, basic agents"};
  if (gib >= 22) return {big, mid, small};
  if (gib >= 14) return {mid, small, big};
  return {small, mid};
}

double ram_rounded(double gib) { return std::round(gib * 10.0) / 10.0; }

double total_memory_gib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemTotal:") return static_cast<double>(kib) * 1024.0 / 1073741824.0;
  return 0;
}

// The folders of PATH come first, in their order, so the copy a shell would run wins over the two
// fixed folders. Empty parts of PATH are skipped.
std::optional<fs::path> ollama_find_exe(const std::optional<std::string>& path_env) {
  std::vector<fs::path> folders;
  if (path_env) {
    std::stringstream ss(*path_env);
    std::string part;
    while (std::getline(ss, part, ':'))
      if (!part.empty()) folders.emplace_back(part);
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/usr/bin");
  for (const auto& f : folders) {
    const fs::path p = f / "ollama";
    struct stat sb {};
    // The regular-file test is needed because a directory also passes X_OK. stat follows links, so
    // a link to the program is accepted.
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> ollama_find_exe() {
  const char* path = std::getenv("PATH");
  return ollama_find_exe(path ? std::optional<std::string>(path) : std::nullopt);
}

json::Ordered setup_status(app::AppState& state) {
  const ollama::OllamaStatus status = ollama::status(state);
  const auto exe = ollama_find_exe();
  std::int64_t models = 0;
  // The models are asked for only from a server that answered; a failed list leaves the count at
  // 0.
  if (status.connected)
    if (auto tags = ollama::list_tags(state)) models = static_cast<std::int64_t>(tags->size());
  bool cloud = false;
  for (const auto& p : providers::list_with_keys(state)) cloud = cloud || (p.config.enabled && p.has_key);
  const double gib = total_memory_gib();
  const auto done = state.settings_get("setup_done");
  const std::string site = kOllamaSite;

  json::Ordered o = json::Ordered::object();
  o["os"] = "linux";
  // A server that answers counts as installed even when no executable was found here; install_path
  // is then null.
  o["installed"] = exe.has_value() || status.connected;
  o["install_path"] = exe ? json::Ordered(exe->string()) : json::Ordered(nullptr);
  o["running"] = status.connected;
  o["version"] = status.version ? json::Ordered(*status.version) : json::Ordered(nullptr);
  o["endpoint"] = status.endpoint;
  o["model_count"] = models;
  o["ram_gb"] = ram_rounded(gib);
  json::Ordered picks = json::Ordered::array();
  // Picks use the unrounded size: 13.96 GiB is shown as 14.0 but still gets the list for less than
  // 14.
  for (const auto& p : picks_for(gib)) picks.push_back(p.to_json());
  o["picks"] = std::move(picks);
  o["cloud_configured"] = cloud;
  // Any stored value other than the boolean true reads as not done.
  o["setup_done"] = done && done->is_boolean() && done->get<bool>();
  o["can_auto_install"] = false;
  o["install_command"] = "curl -fsSL " + site + "/install.sh | sh";
  o["download_page"] = site + "/download";
  return o;
}

// Returns the pid of a process that is neither our child nor in our session. argv[0] has to be a
// path, because execv does not search PATH.
Result<int> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(ErrorCode::invalid, "Nothing to start.");
  // Everything the children use is made before the fork: they only call async-signal-safe
  // functions.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];  // the grandchild's pid, then errno if its exec failed
  // Close-on-exec makes the pipe tell success from failure: a successful exec closes the last
  // write end and the parent reads end of file, while a failed one leaves time to write errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(ErrorCode::io, os_error_text(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(ErrorCode::io, os_error_text(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();  // out of our session and process group, with no terminal
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      int e = grandchild < 0 ? errno : 0;
      // A failed second fork sends -1 in the pid's place and then errno, so the parent reads the
      // same two values in the same order.
      if (grandchild < 0)
        (void)!::write(report[1], &grandchild, sizeof grandchild), (void)!::write(report[1], &e, sizeof e);
      ::_exit(0);  // the grandchild is re-parented: not ours to reap
    }
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across an exec, so each is put back to its default for the new
    // program.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // No descriptor of ours goes with it (the report pipe closes on exec by itself).
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execv(args[0], args.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int wst = 0;
  // The middle child exits right after its fork, so this wait is short. The few bytes reported fit
  // in the pipe, so no writer depends on the parent reading first.
  while (::waitpid(child, &wst, 0) < 0 && errno == EINTR) {}
  pid_t started = -1;
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &started, sizeof started)) < 0 && errno == EINTR) {}
  const bool have_pid = n == static_cast<ssize_t>(sizeof started);
  // Blocks until the exec has succeeded or failed. Zero bytes mean it succeeded; a whole int is
  // the errno of the failed fork or exec.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  // ECHILD stands in when the children ended without reporting any error.
  if (!have_pid || started < 0) return fail(ErrorCode::io, os_error_text(n == sizeof err ? err : ECHILD));
  if (n == static_cast<ssize_t>(sizeof err)) return fail(ErrorCode::io, os_error_text(err));
  return static_cast<int>(started);
}

// Success means that the program was started, not that the server answers yet; setup_status shows
// that as "running".
Status setup_start_ollama(app::AppState& state) {
  const auto exe = ollama_find_exe();
  if (!exe) return fail(ErrorCode::not_found, "Ollama is not installed yet.");
  auto started = start_detached({exe->string(), "serve"});
  if (!started) return fail(started.code(), "Could not start " + exe->string() + ": " + started.error());
  state.activity_log("info", "setup", "Starting Ollama (" + exe->string() + ")");
  return {};
}

// Always refuses, in step with "can_auto_install" being false in the status, which offers a
// command and a download page instead.
Status setup_install_ollama() { return fail(ErrorCode::refused, kNoInstallerText); }

}  // namespace mv::platform::setup
