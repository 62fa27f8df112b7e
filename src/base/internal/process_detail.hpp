#pragma once
// What the files of the process module share: poll and pipe helpers, and the wake-up
// descriptor a cancel token fires. Not for use outside src/base/process*.cpp.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace mv::process::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kChunk = 64 * 1024;
// Poll slices where no descriptor can tell us of an event (no pidfd, no wake-up descriptor).
inline constexpr int kSliceMs = 20;

// poll(2), with an interrupted call counted as nothing ready.
int retry_poll(pollfd* fds, nfds_t n, int timeout_ms);
// Milliseconds left until `deadline`, rounded up so a wait never ends just short of it.
int ms_until(Clock::time_point deadline);
// The smaller of two poll time-outs, where -1 means "no limit".
int min_timeout(int a, int b);
void set_nonblocking(int fd);
// A pipe whose both ends are close-on-exec and above the standard descriptors, so that placing
// an end on 0, 1 or 2 in the child never meets an end that already sits there.
Result<std::pair<Fd, Fd>> make_pipe();
// write(2) that turns a closed reader into EPIPE without raising SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n);

// Looks `name` (no slash in it) up on `path_value`; relative entries from the child's working
// folder, empty entries skipped.
Result<std::string> find_program(const std::string& name, const std::string& path_value,
                                 const std::optional<std::filesystem::path>& cwd);

// A wake-up descriptor that a cancel token makes readable. The token holds it weakly, so a
// finished wait leaves nothing behind but an empty callback.
struct Waker {
  Fd fd;
  void wake() const;
};
std::shared_ptr<Waker> make_waker();
void wake_on_cancel(const CancelToken& token, const std::shared_ptr<Waker>& w);

}  // namespace mv::process::detail
