// The crash hook: when the program dies of a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, stack overflow included, on an alternate stack) or of std::terminate, a plain-text
// report goes to "crashes" of the data folder, and the program then dies as it would have.
//
// The signal path is async-signal-safe: everything it needs (the folder, the home folder and
// user name to hide, the version line) is prepared at installation, it allocates nothing, writes
// with raw system calls, names its file O_EXCL ("crash-<seconds>-<pid>.txt", then "-<n>"), keeps
// the 10 newest reports (getdents64), and re-raises. One descriptor is kept in reserve from
// installation and closed just before the report is written, so a program that ran out of
// descriptors still gets its report. The fuller cleaning (keys and tokens) is
// applied when a report is shown.
#pragma once

#include <filesystem>
#include <string>

namespace mv::platform::crash {

// What the crash hook writes into a report and where.
struct HookConfig {
  std::string version;             // "0.2.8"
  std::filesystem::path data_dir;  // reports go to <data_dir>/crashes
};

// Installs the hook for the whole process (again: the new folder replaces the old one).
void install(const HookConfig& config);

// Creates <dir>/<stem>.txt exclusively (0600), else <stem>-1.txt, <stem>-2.txt, ...; writes
// `bytes` and closes it. Async-signal-safe. Returns the length of the name written into `name`
// (at most `cap` - 1 bytes and a NUL), or -1.
int write_exclusive(const char* dir, const char* stem, const char* bytes, std::size_t len, char* name, std::size_t cap);

}  // namespace mv::platform::crash
