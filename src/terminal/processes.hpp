#pragma once
// Ending everything a terminal's shell started. A shell's jobs live in process groups of their
// own, a job may ignore SIGHUP, and one may leave the session (setsid); killing the shell's
// group alone leaves them running and holding the terminal. So the processes of a terminal are
// collected from /proc first: the shell's session, every descendant of the shell, and every
// process that has the terminal's device open. Each gets SIGHUP (and SIGCONT, so a stopped job
// sees it), the rest SIGKILL after a grace time.
//
// A daemon that left the session, closed the terminal and whose parent ended (re-parented to
// init) is none of these and escapes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/process.hpp"

namespace mv::terminal {

// A process as found in /proc.
struct ProcessEntry {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // field 22 of /proc/<pid>/stat: tells a reused pid apart
};

// The processes of the terminal whose shell is `shell` (its pid, session and group id) and
// whose device is `device` (as /dev/pts/N); the shell itself is left out.
std::vector<ProcessEntry> terminal_processes(pid_t shell, const std::filesystem::path& device);

// SIGHUP and SIGCONT to the shell's group and every collected process, then, after `grace` or
// once they have all gone, SIGKILL to whatever is left (collected again, so late forks are
// caught; not when the shell had already ended and nothing else was found, as nothing is left that
// could have started more). The shell is signalled only through its Child, never once it is reaped; the others
// only while their pid still names the process collected.
void end_terminal_processes(process::Child& shell, const std::filesystem::path& device,
                            std::chrono::milliseconds grace);

}  // namespace mv::terminal
