#pragma once
// Confinement of a command with bubblewrap (bwrap): the whole file system read-only, a private
// /tmp, fresh /dev and /proc, only the named folders writable, no network, its own pid namespace
// (ending bwrap ends everything inside, even what left the process group with setsid) and its
// own session.
//
// Whether bwrap works here is found out once per process, by running
// `bwrap --ro-bind / / --unshare-net --unshare-pid true`; a kernel without unprivileged user
// namespaces, or a container that refuses them, fails it, and callers then run the command
// unconfined and say so.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mv::sandbox {

// True when the probe succeeded; the probe runs on the first call only (thread-safe).
bool available();

// Replaces the probe's program (tests: a program that fails, to see the fallback) and forgets
// the earlier answer. An empty value restores "bwrap".
void set_probe_program_for_tests(std::optional<std::string> program);

struct Profile {
  // The folder the command works in: bound read-write at its own path, and the working folder.
  std::filesystem::path work;
  // Folders mounted as empty private tmpfs (the system's temporary folder, /tmp). They are
  // mounted before the binds, so a work folder inside one of them is still reachable.
  std::vector<std::filesystem::path> private_tmp{};
  // More folders bound read-write, and folders bound read-only over a writable bind (a git top
  // inside the work folder, say). Read-only binds go last so they win.
  std::vector<std::filesystem::path> writable{};
  std::vector<std::filesystem::path> read_only{};
  bool network = false;
  // With clear_env the command sees exactly `env`, set in its order; without it, bwrap passes on
  // the environment it was started with and `env` is added.
  bool clear_env = true;
  std::vector<std::pair<std::string, std::string>> env{};
};

// The argument list that runs `argv` under the profile: "bwrap", the options, "--", then argv.
std::vector<std::string> wrap(const Profile& profile, const std::vector<std::string>& argv);

// The argument list that runs `argv` with the file system as it is (devices included, the
// environment and network kept) and only `folder` bound over itself read-only: for a tool with
// no read-only mode of its own.
std::vector<std::string> read_only_folder(const std::filesystem::path& folder, const std::vector<std::string>& argv);

}  // namespace mv::sandbox
