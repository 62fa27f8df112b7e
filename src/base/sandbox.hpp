#pragma once
// Confinement of a command with bubblewrap (bwrap): only the system folders (programs,
// libraries, /etc without the password hashes) read-only, a private /tmp, fresh /dev and
// /proc, only the named folders writable, no network, its own pid namespace (ending bwrap ends
// everything inside, even what left the process group with setsid) and its own session. Home
// folders, /root, /run/user and the program's data folder are not in the sandbox at all.
//
// Every profile (wrap, task_command, read_only_folder) drops every capability (root's
// included), runs in a user namespace of its own, so that no capability of the host applies
// inside (root in a sandbox cannot open host files by handle, mount, chroot, trace host
// processes or open raw sockets), and has its own IPC and host name. The confining profiles
// (wrap, task_command) also make the command nobody inside its namespace (--uid/--gid 65534) and
// forbid it namespaces of its own (--disable-userns, where bwrap has it: the probe finds out),
// and run as root they show every file of /etc that others may not read as empty (the namespace
// maps nobody to the host's root, whose owner bits would let root-only files through).
// task_command's child gets a new, empty session keyring.
//
// Whether bwrap works here is found out once per process, by running `true` with the same
// system mounts and flags. Where bwrap refuses a user namespace (a kernel or container that
// does not allow them), an ordinary user's sandboxes go without one and still drop every
// capability; run as root they are refused, and the reason says why. Callers then refuse to
// run a command that must be confined, or run one the user asked for unconfined and say so.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace mv::sandbox {

// True when the probe succeeded; the probe runs on the first call only (thread-safe).
bool available();

// Why the probe failed ("bwrap is not installed", "bwrap failed: <its message>"); empty when
// bwrap works.
std::string unavailable_reason();

// The sentence that refuses work which must be confined when bwrap cannot run: "<what> run only
// inside bubblewrap, and it cannot run here (<reason>). Install …".
std::string refusal(std::string_view what);

// Replaces the probe's program (tests: a program that fails, to see the fallback) and forgets
// the earlier answer. An empty value restores "bwrap".
void set_probe_program_for_tests(std::optional<std::string> program);

// How a command is confined: what it may write and read, network, environment.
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

// The environment of a task's command, and nothing else: PATH (the program's), HOME (the task
// folder), TMPDIR, LANG and LC_ALL (en_US.UTF-8) and PYTHONDONTWRITEBYTECODE=1. No key or
// token of the program's own environment reaches a task.
std::vector<std::pair<std::string, std::string>> task_env(const std::filesystem::path& work);

// The command that runs `argv` for a task in `work` (an eval's check, the built-in agent's
// commands in a throwaway folder): under bwrap when it works, with `work` writable, private
// temporary folders (the system's, /tmp and TMPDIR), no network and task_env; otherwise `argv`
// as it is with task_env alone. Callers that must never run unconfined ask available() first.
// Streams are the caller's.
// `reads` are bound read-only (a worktree's git repository) when confined.
process::Command task_command(const std::filesystem::path& work, const std::vector<std::string>& argv,
                              const std::vector<std::filesystem::path>& reads = {});

// The argument list that runs `argv` with the file system as it is (devices included, the
// environment and network kept) and only `folder` bound over itself read-only: for a tool with
// no read-only mode of its own. This is a guard against writes, not a confinement of what the
// tool reads: the tool is one the user installed and needs its own login in the home folder.
// Only the password hashes of /etc are hidden (they matter when the program runs as root).
std::vector<std::string> read_only_folder(const std::filesystem::path& folder, const std::vector<std::string>& argv);

}  // namespace mv::sandbox
