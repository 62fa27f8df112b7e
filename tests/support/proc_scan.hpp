#pragma once
// A bounded look at /proc: which processes are in a process group, and whether a pid is gone;
// and the pid a child wrote to its pid file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::testing {

// The pids whose process group is `pgid`, read from /proc/<pid>/stat: live ones, and zombies
// this process has not reaped (killed orphans waiting for init to reap them are left out).
std::vector<pid_t> group_members(pid_t pgid);
// The whole of /proc/<pid>/<file>, or "" when the process is gone (also while it is being
// read: a process can end between the open and the last read).
std::string proc_file(pid_t pid, const char* file);
// The names of the threads of a process (each task's comm); empty when it is gone.
std::vector<std::string> thread_names(pid_t pid);
// The live processes whose command line is exactly `argv` (zombies have none, and are left out).
std::vector<pid_t> processes_running(const std::vector<std::string>& argv);
// Waits up to `limit` for group_members to be empty; true when it is.
bool group_empty_within(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The pid a child wrote to `file` (a stand-in's --pid-file), once the file is there; 0 when it
// is not within `limit`.
pid_t pid_written_within(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The live processes whose command line (its arguments, each ended by a NUL byte; zombies have
// none) `wanted` accepts. A process in the middle of an exec has none for a moment either: one
// look that finds a process is the answer, not the next look.
std::vector<pid_t> processes_whose_cmdline(const std::function<bool(std::string_view)>& wanted);
// Those whose command line holds `text` anywhere.
std::vector<pid_t> processes_mentioning(std::string_view text);

}  // namespace mv::testing
