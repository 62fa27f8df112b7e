// Reading a child's output and writing its input: the line reader, the input pipe, and the poll
// and pipe helpers every file of the process module uses.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/internal/process_detail.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"

namespace mv::process {

namespace detail {

int retry_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int r = ::poll(fds, n, timeout_ms);
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

// Milliseconds left until `deadline`, rounded up so a wait never ends just short of it.
int ms_until(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<Millis>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// The smaller of two poll time-outs, where -1 means "no limit".
int min_timeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A pipe whose both ends are close-on-exec and above the standard descriptors, so that placing
// an end on 0, 1 or 2 in the child never meets an end that already sits there.
Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& e : ends) {
    if (e.get() > 2) continue;
    int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno));
    e.reset(moved);
  }
  return std::pair<Fd, Fd>(std::move(ends[0]), std::move(ends[1]));
}

// write(2) that turns a closed reader into EPIPE without raising SIGPIPE in this process: the
// signal is blocked on this thread for the call, and one it raised is taken off again.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t r = ::write(fd, data, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return r;
}

void Waker::wake() const {
  std::uint64_t one = 1;
  ssize_t r = ::write(fd.get(), &one, sizeof one);
  (void)r;
}

std::shared_ptr<Waker> make_waker() {
  int f = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f < 0) return nullptr;
  auto w = std::make_shared<Waker>();
  w->fd.reset(f);
  return w;
}

void wake_on_cancel(const CancelToken& token, const std::shared_ptr<Waker>& w) {
  if (!w) return;
  token.on_cancel([weak = std::weak_ptr<Waker>(w)] {
    if (auto s = weak.lock()) s->wake();
  });
}

}  // namespace detail

using namespace detail;

// ---- LineReader ------------------------------------------------------------------------------

struct LineReader::State {
  Fd fd;
  std::size_t max_line;
  std::string buf;
  std::size_t start = 0;
  std::size_t scanned = 0;  // buf[start, scanned) holds no line feed: a long line is searched once
  bool eof = false;
  bool discarding = false;  // dropping the rest of a line that was cut
  std::shared_ptr<Waker> waker;
  std::vector<CancelToken> tokens;

  bool cancelled() const {
    return std::any_of(tokens.begin(), tokens.end(), [](const CancelToken& t) { return t.cancelled(); });
  }

  // A whole line from the buffer, if one is there (or the rest, at the end of the stream).
  std::optional<Line> take_line() {
    if (discarding) {
      std::size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) {
        buf.clear();
        start = 0;
        scanned = 0;
        return std::nullopt;
      }
      start = nl + 1;
      discarding = false;
    }
    std::size_t nl = buf.find('\n', std::max(start, scanned));
    if (nl == std::string::npos) scanned = buf.size();
    if (nl != std::string::npos) {
      Line line;
      line.text.assign(buf, start, nl - start);
      start = nl + 1;
      scanned = start;
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      if (line.text.size() > max_line) {
        line.text.resize(max_line);
        line.cut = true;
      }
      return line;
    }
    // No line feed yet: a line that can no longer fit is cut now, so the buffer stays bounded.
    // (One byte more than the cap is allowed for a carriage return before the line feed.)
    if (buf.size() - start > max_line + 1) {
      Line line{buf.substr(start, max_line), true};
      buf.clear();
      start = 0;
      scanned = 0;
      discarding = true;
      return line;
    }
    if (eof && start < buf.size()) {
      Line line{buf.substr(start), false};
      if (line.text.size() > max_line) {
        line.text.resize(max_line);
        line.cut = true;
      }
      buf.clear();
      start = 0;
      scanned = 0;
      return line;
    }
    return std::nullopt;
  }

  void compact() {
    if (start == 0) return;
    if (start >= buf.size()) {
      buf.clear();
      start = 0;
      scanned = 0;
    } else if (start > buf.size() / 2) {
      buf.erase(0, start);
      scanned = scanned > start ? scanned - start : 0;
      start = 0;
    }
  }
};

LineReader::LineReader(Fd fd, std::size_t max_line) : s_(std::make_unique<State>()) {
  s_->fd = std::move(fd);
  s_->max_line = max_line;
  if (s_->fd) set_nonblocking(s_->fd.get());
  else s_->eof = true;
}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

void LineReader::set_max_line(std::size_t n) { s_->max_line = n; }

void LineReader::cancel_on(const CancelToken& token) {
  if (!s_->waker) s_->waker = make_waker();
  s_->tokens.push_back(token);
  wake_on_cancel(token, s_->waker);
}

ReadResult LineReader::read_line(std::optional<Millis> timeout) {
  State& s = *s_;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (s.cancelled()) return {ReadStatus::cancelled, {}};
    if (auto line = s.take_line()) return {ReadStatus::line, std::move(*line)};
    if (s.eof) return {ReadStatus::end, {}};
    s.compact();

    int wait_ms = timeout ? ms_until(deadline) : -1;
    if (timeout && wait_ms == 0) {
      // One look without waiting before giving up, so a zero time-out still reads what is there.
      pollfd p{s.fd.get(), POLLIN, 0};
      if (retry_poll(&p, 1, 0) <= 0) return {ReadStatus::timed_out, {}};
    } else {
      pollfd fds[2] = {{s.fd.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t n = 1;
      if (s.waker) fds[n++] = {s.waker->fd.get(), POLLIN, 0};
      else if (!s.tokens.empty()) wait_ms = min_timeout(wait_ms, kSliceMs);
      if (retry_poll(fds, n, wait_ms) == 0) continue;
    }

    std::size_t old = s.buf.size();
    s.buf.resize(old + kChunk);
    ssize_t r = ::read(s.fd.get(), s.buf.data() + old, kChunk);
    int err = errno;
    s.buf.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
    if (r == 0 || (r < 0 && err != EAGAIN && err != EINTR)) {
      s.eof = true;
      s.fd.reset();
    }
  }
}

ReadStatus LineReader::read_some(std::string& out, std::size_t max, std::optional<Millis> timeout) {
  State& s = *s_;
  if (s.start < s.buf.size()) {
    const std::size_t n = std::min(max, s.buf.size() - s.start);
    out.append(s.buf, s.start, n);
    s.start += n;
    s.compact();
    return ReadStatus::line;
  }
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (s.cancelled()) return ReadStatus::cancelled;
    if (s.eof) return ReadStatus::end;
    int wait_ms = timeout ? ms_until(deadline) : -1;
    pollfd fds[2] = {{s.fd.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (s.waker) fds[n++] = {s.waker->fd.get(), POLLIN, 0};
    else if (!s.tokens.empty()) wait_ms = min_timeout(wait_ms, kSliceMs);
    if (retry_poll(fds, n, wait_ms) == 0) {
      if (timeout && ms_until(deadline) == 0) return ReadStatus::timed_out;
      continue;
    }
    if (s.cancelled()) return ReadStatus::cancelled;
    const std::size_t old = out.size();
    out.resize(old + max);
    ssize_t r = ::read(s.fd.get(), out.data() + old, max);
    int err = errno;
    out.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
    if (r > 0) return ReadStatus::line;
    if (r == 0 || (err != EAGAIN && err != EINTR)) {
      s.eof = true;
      s.fd.reset();
    }
  }
}

std::optional<Line> LineReader::next() {
  ReadResult r = read_line();
  if (r.status == ReadStatus::line) return std::move(r.line);
  return std::nullopt;
}

// ---- StdinPipe -------------------------------------------------------------------------------

Status StdinPipe::write(std::string_view data) {
  if (!fd_) return fail("The program's input is already closed.");
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t r = write_no_sigpipe(fd_.get(), data.data() + off, data.size() - off);
    if (r > 0) {
      off += static_cast<std::size_t>(r);
      continue;
    }
    int err = errno;
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && err == EAGAIN) {
      pollfd p{fd_.get(), POLLOUT, 0};
      retry_poll(&p, 1, -1);
      continue;
    }
    if (err == EPIPE) return fail("The program has closed its input.");
    return fail("Cannot write to the program: " + os_error_text(err));
  }
  return {};
}

}  // namespace mv::process
