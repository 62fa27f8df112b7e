#include "terminal/sessions.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "terminal/processes.hpp"

namespace mv::terminal {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

void drain_eventfd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {}
}

template <class F>
void detached(F fn) {
  std::thread t(std::move(fn));
  t.detach();
}

process::Fd make_eventfd() { return process::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

struct Pty {
  process::Fd master;
  fs::path device;
};

Result<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
  auto failed = [](int err) { return fail("Could not open a terminal: " + os_error_text(err)); };
  process::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failed(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failed(errno);
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return failed(e);
  winsize ws{};
  ws.ws_col = clamp_size(cols);
  ws.ws_row = clamp_size(rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return failed(errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return Pty{std::move(master), fs::path(name)};
}

std::string new_session_id() {
  std::string id = uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Whether `path` is `folder` or lies inside it, by whole components.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

std::uint16_t clamp_size(std::uint16_t v) { return std::clamp<std::uint16_t>(v, 2, 1000); }

std::string choose_shell() {
  const char* s = std::getenv("SHELL");
  if (s && s[0] == '/') {
    struct stat st {};
    if (::stat(s, &st) == 0 && S_ISREG(st.st_mode) && ::access(s, X_OK) == 0) return s;
  }
  return "/bin/sh";
}

int exit_code_of(const process::ExitStatus& s) {
  if (s.code) return *s.code;
  if (s.signal) return 128 + *s.signal;
  return -1;
}

// ---- registry --------------------------------------------------------------------------------

SessionPtr TerminalState::get(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionPtr TerminalState::remove(const std::string& id) {
  std::lock_guard lk(m_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  SessionPtr s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::vector<SessionPtr> TerminalState::remove_if(const std::function<bool(const TerminalSession&)>& pick) {
  std::vector<SessionPtr> out;
  std::lock_guard lk(m_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (pick(*it->second)) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::size_t TerminalState::size() const {
  std::lock_guard lk(m_);
  return sessions_.size();
}

// Reads "open <session id> <device>" and "done <session id>"; once its input ends, SIGKILL to
// every process of a session still open and to every process holding its device. By then the
// program's end has closed the terminal, so its device shows as "<device> (deleted)": a new
// terminal that took the same number is not touched.
constexpr const char* kWatcherScript = R"sh(open=""
while read -r what sid dev; do
  case $what in
    open) open="$open $sid:$dev" ;;
    done) rest=""; for e in $open; do [ "${e%%:*}" = "$sid" ] || rest="$rest $e"; done; open=$rest ;;
  esac
done
for e in $open; do
  sid=${e%%:*}; dev=${e#*:}
  for p in /proc/[0-9]*; do
    read -r stat 2>/dev/null < "$p/stat" || continue
    set -- ${stat##*) }
    [ "$4" = "$sid" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$dev (deleted)" 2>/dev/null | while IFS=/ read -r _ _ pid _; do
    kill -KILL "$pid" 2>/dev/null
  done
done
)sh";

TerminalState::~TerminalState() {
  std::lock_guard lk(watcher_m_);
  watcher_in_.reset();  // the watcher reads the end; every terminal was closed or reported done
  if (watcher_) watcher_->wait(std::chrono::milliseconds(2000));
}

void TerminalState::tell_watcher(const std::string& line) {
  std::lock_guard lk(watcher_m_);
  if (!watcher_) {
    process::Command cmd;
    cmd.argv = {"/bin/sh", "-c", kWatcherScript};
    cmd.in = process::Stdin::pipe;
    cmd.out = process::Stdout::null;
    cmd.err = process::Stderr::null;
    cmd.outlives_program = true;  // its work begins when the program is gone
    auto started = process::Child::start(cmd);
    if (!started) return;
    watcher_ = std::move(*started);
    watcher_in_ = watcher_->take_stdin();
  }
  if (watcher_in_) (void)watcher_in_->write(line + "\n");
}

std::shared_ptr<TerminalState> terminal_state(app::AppState& st) {
  return st.parts.get_or_manage<TerminalState>([] { return std::make_shared<TerminalState>(); });
}

// ---- opening ---------------------------------------------------------------------------------

Result<json::Ordered> terminal_spawn(const std::shared_ptr<TerminalState>& state, const fs::path& cwd,
                                     const std::optional<std::string>& run_id, std::uint16_t cols, std::uint16_t rows,
                                     const app::ChannelPtr& channel) {
  std::lock_guard lk(state->m_);
  if (state->sessions_.size() >= kMaxSessions)
    return fail(ErrorCode::refused, std::to_string(kMaxSessions) + " terminals are open. Close one first.");
  auto pty = open_pty(cols, rows);
  if (!pty) return std::move(pty).take_error();

  const std::string shell = choose_shell();
  process::Command cmd;
  cmd.argv = {shell};
  cmd.cwd = cwd;
  cmd.terminal = pty->device;
  cmd.env["TERM"] = "xterm-256color";
  cmd.env["COLORTERM"] = "truecolor";
  auto child = process::Child::start(cmd);
  if (!child) {
    // "Cannot start `x`: reason" becomes "Could not start x: reason".
    std::string why = child.error();
    if (auto colon = why.find("`: "); colon != std::string::npos) why = why.substr(colon + 3);
    return fail(child.code(), "Could not start " + shell + ": " + why);
  }

  auto session = std::shared_ptr<TerminalSession>(new TerminalSession(std::move(*child)));
  session->id_ = new_session_id();
  session->cwd_ = cwd;
  session->run_id_ = run_id;
  session->device_ = pty->device;
  session->channel_ = channel;
  session->registry_ = state;
  session->master_ = std::make_shared<process::Fd>(std::move(pty->master));
  session->output_wake_ = make_eventfd();
  session->writer_wake_ = make_eventfd();
  if (!session->output_wake_ || !session->writer_wake_)
    return fail("Could not open a terminal: " + os_error_text(errno));

  detached([s = session] { s->output_loop(); });
  detached([s = session] { s->writer_loop(); });
  detached([s = session] { s->exit_wait(); });
  state->sessions_.emplace(session->id_, session);
  state->tell_watcher("open " + std::to_string(session->child_.pid()) + " " + session->device_.string());

  json::Ordered out = json::Ordered::object();
  out["id"] = session->id_;
  out["cwd"] = cwd.string();
  return out;
}

// ---- the session's threads -------------------------------------------------------------------

TerminalSession::TerminalSession(process::Child child) : child_(std::move(child)) {}
TerminalSession::~TerminalSession() = default;

void TerminalSession::wake(int fd) {
  std::uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

void TerminalSession::exit_wait() {
  child_.wait();
  // The shell has ended (not reaped yet, so its descendants can still be told apart): what it
  // left running on this terminal goes with it, unless a close is already doing that.
  if (!closing_.load()) end_terminal_processes(child_, device_, kHangupGrace);
  exit_code_.store(exit_code_of(child_.reap()));
  reaped_.store(true);
  wake(output_wake_.get());
}

namespace {

// Sends the output thread's batches, so the terminal is read again while batches are written:
// a pseudo-terminal holds only a few KiB, and the program writing to it waits whenever its
// reader is busy. Up to kInFlight batches wait or are being sent while the next one fills, so a
// sender the machine schedules late does not stop the reading at once; they go in order.
class BatchSender {
 public:
  static constexpr std::size_t kInFlight = 3;

  BatchSender(app::ChannelPtr channel, std::size_t capacity) : channel_(std::move(channel)), capacity_(capacity) {
    // Byte for byte what json::write makes of {"type":"data","data":<base64>}.
    event_.reserve(4 * ((capacity + 2) / 3) + 64);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "mv-term-send");
      run();
    });
  }
  ~BatchSender() {
    {
      std::lock_guard lk(m_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Hands over the caller's batch (its first `used` bytes), which comes back as an empty one,
  // once fewer than kInFlight batches are waiting or being sent.
  void send(std::vector<char>& batch, std::size_t used) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return due_.size() + sending_ < kInFlight; });
    due_.push_back({std::move(batch), used});
    if (spare_.empty()) {
      batch.assign(capacity_, '\0');
    } else {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    lk.unlock();
    cv_.notify_all();
  }

 private:
  struct Due {
    std::vector<char> bytes;
    std::size_t used;
  };

  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !due_.empty() || ending_; });
      if (due_.empty()) return;
      Due d = std::move(due_.front());
      due_.pop_front();
      sending_ = 1;
      lk.unlock();
      event_.assign(R"({"type":"data","data":")");
      text::base64_append(event_, reinterpret_cast<const std::uint8_t*>(d.bytes.data()), d.used);
      event_ += "\"}";
      channel_->send_written(event_);
      lk.lock();
      sending_ = 0;
      spare_.push_back(std::move(d.bytes));
      cv_.notify_all();
    }
  }

  app::ChannelPtr channel_;
  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Due> due_;                   // lock
  std::vector<std::vector<char>> spare_;  // lock
  std::size_t sending_ = 0;               // lock
  bool ending_ = false;                   // lock
  std::string event_;
  std::thread thread_;
};

// What the terminal has is read into the batch until it has no more or the batch is full, not
// one read per poll. The first bytes of a batch set when it is due; at_end is set once nothing
// has the terminal open (EIO) or it ended.
void read_batch(int master, std::vector<char>& batch, std::size_t& used, Clock::time_point& batch_due, bool& at_end) {
  while (used <= kBatchBytes) {
    ssize_t got = ::read(master, batch.data() + used, kReadChunk);
    if (got > 0) {
      if (used == 0) batch_due = Clock::now() + kBatchTime;
      used += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) at_end = true;
    return;
  }
}

}  // namespace

void TerminalSession::output_loop() {
  pthread_setname_np(pthread_self(), "mv-term-out");
  std::shared_ptr<process::Fd> master = master_;
  // Reads land in the batch, which goes to the sender whole and comes back empty.
  std::vector<char> batch(kBatchBytes + kReadChunk);
  std::size_t used = 0;
  std::optional<BatchSender> sender;
  sender.emplace(channel_, batch.size());
  Clock::time_point batch_due{};  // when what is batched goes, once something is
  std::optional<Clock::time_point> drain_until;
  bool at_end = false;
  bool more = false;  // the last reads stopped at a full batch, not at an empty terminal

  // What the page has not taken is looked at once per batch handed over (and while held),
  // not once per read: it takes the page's lock, which the sender holds while it frames a batch.
  bool held = channel_->waiting() > kHeldBytes;
  auto emit = [&] {
    if (used == 0) return;
    sender->send(batch, used);
    used = 0;
    held = channel_->waiting() > kHeldBytes;
  };

  for (;;) {
    if (!drain_until && reaped_.load()) drain_until = Clock::now() + kDrainAfterExit;
    if (used > 0 && (used > kBatchBytes || Clock::now() >= batch_due)) emit();
    if (at_end && reaped_.load()) break;
    if (drain_until && Clock::now() >= *drain_until) break;

    if (held) held = channel_->waiting() > kHeldBytes;
    // Reads that stopped at a full batch go on at once, without a poll: like a read that finds
    // the terminal empty, each poll waits for the kernel's worker to move the terminal's input
    // across, and a stream of output had more waiting all along. Only an empty terminal is polled.
    bool readable = more && !held && !at_end;
    if (!readable) {
      pollfd fds[2] = {{output_wake_.get(), POLLIN, 0}, {master->get(), POLLIN, 0}};
      const nfds_t n = (held || at_end) ? 1 : 2;
      int timeout = -1;
      auto sooner = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
      if (used > 0) sooner(ms_until(batch_due));
      if (drain_until) sooner(ms_until(*drain_until));
      if (held) sooner(5);
      int r = ::poll(fds, n, timeout);
      if (r <= 0) continue;
      if (fds[0].revents & POLLIN) drain_eventfd(output_wake_.get());
      readable = n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
    }
    if (readable) read_batch(master->get(), batch, used, batch_due, at_end);
    more = used > kBatchBytes;
  }
  emit();
  sender.reset();  // every batch sent before the exit event
  // A close is done only once what ignored its hangup has been killed too.
  if (closing_.load()) closed_processes_.wait_for(kHangupGrace + std::chrono::milliseconds(500));
  {
    std::lock_guard lk(console_m_);
    console_open_ = false;
  }
  {
    std::lock_guard lk(in_m_);
    writer_done_ = true;
  }
  in_cv_.notify_all();
  wake(writer_wake_.get());
  json::Ordered ev = json::Ordered::object();
  ev["type"] = "exit";
  ev["code"] = exit_code_.load();
  channel_->send(ev);
  if (auto reg = registry_.lock()) {
    auto mine = reg->get(id_);
    if (mine.get() == this) reg->remove(id_);
    reg->tell_watcher("done " + std::to_string(child_.pid()));
  }
  master.reset();
  master_.reset();
  // A long output passed through this thread's and the server's heaps in pieces too small to be
  // given back one by one; what is free now goes back to the system.
  ::malloc_trim(0);
  finished_.cancel();
}

void TerminalSession::writer_loop() {
  std::shared_ptr<process::Fd> master = master_;
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lk(in_m_);
      in_cv_.wait(lk, [&] { return writer_done_ || !in_q_.empty(); });
      if (writer_done_) break;
      // What was typed while the last write was under way goes out as one write.
      while (!in_q_.empty()) {
        chunk += in_q_.front();
        in_q_.pop_front();
      }
    }
    std::size_t off = 0;
    while (off < chunk.size()) {
      ssize_t w = ::write(master->get(), chunk.data() + off, chunk.size() - off);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) break;  // the terminal is gone: the rest is dropped
      pollfd fds[2] = {{writer_wake_.get(), POLLIN, 0}, {master->get(), POLLOUT, 0}};
      if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
        drain_eventfd(writer_wake_.get());
        std::lock_guard lk(in_m_);
        if (writer_done_) break;
      }
    }
    queued_.fetch_sub(chunk.size());
  }
  std::lock_guard lk(in_m_);
  in_q_.clear();
  queued_.store(0);
}

// ---- commands on a session -------------------------------------------------------------------

Status TerminalSession::write(const std::string& data) {
  if (data.size() > kMaxPaste) return fail(ErrorCode::refused, kTooMuch);
  std::size_t now = queued_.load();
  do {
    if (now + data.size() > kMaxQueuedInput) return fail(ErrorCode::refused, kNotReading);
  } while (!queued_.compare_exchange_weak(now, now + data.size()));
  {
    std::lock_guard lk(in_m_);
    if (writer_done_) {
      queued_.fetch_sub(data.size());
      return fail(ErrorCode::refused, kClosed);
    }
    if (!data.empty()) in_q_.push_back(data);
  }
  in_cv_.notify_one();
  return {};
}

Status TerminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(console_m_);
  if (!console_open_ || !master_) return fail(ErrorCode::refused, kClosed);
  winsize ws{};
  ws.ws_col = clamp_size(cols);
  ws.ws_row = clamp_size(rows);
  if (::ioctl(master_->get(), TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
  return {};
}

void TerminalSession::close() {
  if (closing_.exchange(true)) return;
  {
    std::lock_guard lk(in_m_);
    writer_done_ = true;
  }
  in_cv_.notify_all();
  wake(writer_wake_.get());
  detached([s = shared_from_this()] {
    end_terminal_processes(s->child_, s->device_, kHangupGrace);
    s->closed_processes_.cancel();
  });
}

// ---- closing many ----------------------------------------------------------------------------

namespace {
std::vector<SessionPtr> close_each(std::vector<SessionPtr> list) {
  for (auto& s : list) s->close();
  return list;
}
}  // namespace

std::vector<SessionPtr> terminal_close_under(TerminalState& state, const fs::path& folder) {
  return close_each(state.remove_if([&](const TerminalSession& s) { return inside(s.cwd(), folder); }));
}

std::vector<SessionPtr> terminal_close_run(TerminalState& state, const std::string& run_id) {
  return close_each(state.remove_if([&](const TerminalSession& s) { return s.run_id() == run_id; }));
}

std::vector<SessionPtr> terminal_close_all(TerminalState& state) {
  return close_each(state.remove_if([](const TerminalSession&) { return true; }));
}

bool wait_finished(const std::vector<SessionPtr>& sessions, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (const auto& s : sessions) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero() || !s->finished().wait_for(left)) return false;
  }
  return true;
}

}  // namespace mv::terminal
