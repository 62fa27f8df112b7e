#pragma once
// What the helper programs that write through a full disk share (they run inside a private mount
// namespace over a small tmpfs, without GoogleTest): the checks they print, a bounded wait for a
// state they need, the filling of the disk and their main.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace mv::testing {

// The failed expectations so far; the program ends with status 1 when there are any.
inline int g_disk_failures = 0;

// Prints "FAIL <what>" unless ok.
inline void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++g_disk_failures;
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);
}

// Waits (at most 20 s) until done() holds; false when it never did.
inline bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Fills the disk holding `file`'s folder with that one file; false when the disk never refused
// a write.
inline bool fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'x');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
    // A short write took the last blocks: the next one meets ENOSPC.
  }
  ::close(fd);
  return full;
}

// The program's main: `<program> <phase> <folder>` runs the phase of that name over the folder,
// then prints "<phase> done"; the status is 1 when the phase failed or an expectation did, 2 for
// a call without a known phase.
using DiskPhase = int (*)(const std::filesystem::path& folder);
inline int run_phase(int argc, char** argv, std::initializer_list<std::pair<std::string_view, DiskPhase>> phases) {
  if (argc < 3) return 2;
  const std::string_view name = argv[1];
  for (const auto& [phase, run] : phases) {
    if (phase != name) continue;
    const int rc = run(argv[2]);
    std::printf("%s done\n", argv[1]);
    std::fflush(stdout);
    return rc != 0 || g_disk_failures != 0 ? 1 : 0;
  }
  return 2;
}

}  // namespace mv::testing
