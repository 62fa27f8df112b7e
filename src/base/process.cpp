#include "base/process.hpp"
#include "base/internal/process_detail.hpp"
#include "base/internal/process_record.hpp"
#include "base/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace mv::process {

using namespace detail;

namespace {

ExitStatus status_from_siginfo(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED) s.code = si.si_status;
  else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) s.signal = si.si_status;
  return s;
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// ---- starting --------------------------------------------------------------------------------

// What the child does between its creation and the program's start, decided in the parent.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* terminal = nullptr;  // opened as 0, 1 and 2 (after setsid: the controlling terminal)
  int in_fd = -1;                  // else /dev/null
  const char* out_path = nullptr;  // appended to, in place of out_fd
  int out_fd = -1;                 // else /dev/null
  int err_fd = -1;                 // else standard output (err_merge) or /dev/null
  bool err_merge = false;
  const char* cwd = nullptr;
  bool death_signal = true;
  const int* extra_fds = nullptr;  // the child's ends of the extra pipes, placed at 3, 4, ...
  int extra_count = 0;
  int record_fd = -1;  // the record of living children, appended to just before exec
  const char* record_label = nullptr;
  std::size_t record_label_size = 0;
  pid_t parent = -1;
  int umask = -1;  // the child's umask, else the program's
  bool new_keyring = false;
  volatile int error = 0;  // set by the child when it cannot start the program
};

// `from` onto descriptor `to`, which the program keeps (a descriptor already in place loses
// its close-on-exec flag instead).
bool dup_onto(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

bool open_onto(int to, const char* path, int flags) {
  const int fd = ::open(path, flags);
  if (fd < 0) return false;
  if (fd == to) return true;
  const bool ok = ::dup2(fd, to) == to;
  ::close(fd);
  return ok;
}

// The child's side, between vfork and exec: system calls only (it shares the parent's memory
// and the parent's thread waits). Every signal is blocked on entry.
[[noreturn]] void child_gives_up(ChildPlan& p) {
  p.error = errno ? errno : EINVAL;
  ::_exit(127);
}

[[noreturn]] void child_exec(ChildPlan& p) {
  const auto give_up = [&p] { child_gives_up(p); };
  if (::setsid() < 0) give_up();
  // Ends with the program: SIGKILL once the thread that started it (the spawner thread, which
  // lives as long as the program) is gone; a program that ended before this line was never
  // seen by the kernel as the parent, so that is checked after.
  if (p.death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up();
    if (::getppid() != p.parent) {
      errno = ESRCH;
      give_up();
    }
  }
  bool ok = true;
  if (p.terminal) {
    ok = open_onto(0, p.terminal, O_RDWR) && dup_onto(0, 1) && dup_onto(0, 2);
  } else {
    ok = (p.in_fd >= 0 ? dup_onto(p.in_fd, 0) : open_onto(0, "/dev/null", O_RDONLY)) &&
         (p.out_path      ? open_onto(1, p.out_path, O_WRONLY | O_APPEND)
          : p.out_fd >= 0 ? dup_onto(p.out_fd, 1)
                          : open_onto(1, "/dev/null", O_WRONLY)) &&
         (p.err_fd >= 0 ? dup_onto(p.err_fd, 2)
          : p.err_merge ? dup_onto(1, 2)
                        : open_onto(2, "/dev/null", O_WRONLY));
  }
  if (!ok) give_up();
  if (p.cwd && ::chdir(p.cwd) != 0) give_up();
  if (p.umask >= 0) ::umask(static_cast<mode_t>(p.umask));
  // KEYCTL_JOIN_SESSION_KEYRING with no name: a new anonymous session keyring. ENOSYS and
  // EPERM (seccomp) leave the child as unable to reach keys as this call is.
  if (p.new_keyring && ::syscall(SYS_keyctl, 1, nullptr) < 0 && errno != ENOSYS && errno != EPERM) give_up();
  record::child_append(p.record_fd, p.record_label, p.record_label_size);
  // The extra pipes go to 3, 4, ...: first every end out of that range (one may sit where
  // another is bound for), then each onto its place.
  const int first_free = 3 + p.extra_count;
  int moved[kMaxExtraPipes];
  for (int i = 0; i < p.extra_count; ++i) {
    moved[i] = p.extra_fds[i] >= first_free ? p.extra_fds[i] : ::fcntl(p.extra_fds[i], F_DUPFD, first_free);
    if (moved[i] < 0) give_up();
  }
  for (int i = 0; i < p.extra_count; ++i)
    if (!dup_onto(moved[i], 3 + i)) give_up();
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0U, 0U) != 0)
    for (int fd = first_free; fd < 65536; ++fd) ::close(fd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  child_gives_up(p);
}

// Kept apart so that nothing of the caller lives across vfork's second return.
__attribute__((noinline)) pid_t vfork_child(ChildPlan* plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) child_exec(*plan);
  return pid;
}

// The threads every child is started from. The kernel ties a child's parent-death signal to
// the thread that started it, so a child started from a pool or a short-lived thread would be
// killed when that thread ends; these threads live as long as the program, and so the signal
// fires only when the program ends, however it ends (a kill included). There are a few of them
// so that children asked for at once (a review's git calls) start at once: vfork holds its
// thread until the child's exec.
class Spawner {
 public:
  static constexpr int kMaxThreads = 4;

  // Starts the plan's child on a spawner thread: 0 and its pid, or the errno that stopped it.
  int start(ChildPlan& plan, pid_t& pid) {
    std::promise<int> done;
    auto result = done.get_future();
    {
      std::lock_guard lk(m_);
      jobs_.push_back([&] { done.set_value(start_here(plan, pid)); });
      // A thread more only when every one is busy: most programs never start two at once.
      if (idle_ < jobs_.size() && threads_ < kMaxThreads) add_thread();
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  static int start_here(ChildPlan& plan, pid_t& pid) {
    plan.parent = ::getpid();
    plan.error = 0;
    // No signal handler may run in the child while it shares our memory.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = vfork_child(&plan);
    const int err = pid < 0 ? errno : plan.error;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0 && err != 0) {
      // It never ran the program: reaped here, it was never anyone's child.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
      pid = -1;
    }
    return err;
  }

  // Called with m_ held.
  void add_thread() {
    ++threads_;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "mv-spawn");
      std::unique_lock lk(m_);
      for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        --idle_;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
      }
    }).detach();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  int threads_ = 0;
};

Spawner& spawner() {
  static Spawner* s = new Spawner;  // never destroyed: its thread must outlive every child
  return *s;
}

struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd in_w, out_r, err_r;
  std::vector<Fd> extra;  // the caller's ends of the extra pipes
};

std::string shown_name(const std::string& s) { return std::string(s.c_str()); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What the child keeps of the program's process state: the parent-death signal, the umask, the
// session keyring.
void plan_credentials(ChildPlan& plan, const Command& cmd) {
  plan.death_signal = !cmd.outlives_program;
  if (cmd.umask) plan.umask = static_cast<int>(*cmd.umask & 0777);
  plan.new_keyring = cmd.new_session_keyring;
}

Result<Spawned> spawn(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return fail("Cannot start a program: none was given.");
  const std::string name = shown_name(cmd.argv[0]);
  const std::string prefix = "Cannot start `" + name + "`: ";
  for (const auto& a : cmd.argv)
    if (has_nul(a)) return fail(prefix + "an argument contains a NUL character.");
  for (const auto& [k, v] : cmd.env) {
    if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
      return fail(prefix + "the environment variable name `" + shown_name(k) + "` is not valid.");
    if (has_nul(v)) return fail(prefix + "the value of `" + k + "` contains a NUL character.");
  }
  if (cmd.extra_pipes.size() > kMaxExtraPipes) return fail(prefix + "too many extra pipes were asked for.");
  if (cmd.terminal && has_nul(cmd.terminal->string()))
    return fail(prefix + "the terminal's path contains a NUL character.");
  if (cmd.cwd) {
    if (has_nul(cmd.cwd->string())) return fail(prefix + "the working folder contains a NUL character.");
    struct stat st {};
    int err = 0;
    if (::stat(cmd.cwd->c_str(), &st) != 0) err = errno;
    else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
    if (err != 0)
      return fail(prefix + "the working folder " + cmd.cwd->string() + " is not usable: " + os_error_text(err));
  }

  // The child's environment.
  std::vector<std::string> env;
  std::set<std::string> dropped(cmd.unset_env.begin(), cmd.unset_env.end());
  if (!cmd.clear_env && environ) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string key = entry.substr(0, entry.find('='));
      if (dropped.count(key) || cmd.env.count(key)) continue;
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);

  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program, path_value, cmd.cwd);
    if (!found) return fail(found.code(), prefix + found.error());
    program = std::move(*found);
  }

  Spawned sp;
  Fd in_r, out_w, err_w;
  const bool on_terminal = cmd.terminal.has_value();
  if (!on_terminal && cmd.in == Stdin::pipe) {
    auto p = make_pipe();
    if (!p) return fail(prefix + p.error());
    in_r = std::move(p->first);
    sp.in_w = std::move(p->second);
  }
  if (!on_terminal && !cmd.out_file && cmd.out == Stdout::pipe) {
    auto p = make_pipe();
    if (!p) return fail(prefix + p.error());
    sp.out_r = std::move(p->first);
    out_w = std::move(p->second);
  }
  if (!on_terminal && cmd.err == Stderr::pipe) {
    auto p = make_pipe();
    if (!p) return fail(prefix + p.error());
    sp.err_r = std::move(p->first);
    err_w = std::move(p->second);
  }

  std::vector<Fd> extra_child;  // the child's ends, closed here once it has started
  std::vector<int> extra_fds;
  for (const ExtraPipe kind : cmd.extra_pipes) {
    auto p = make_pipe();
    if (!p) return fail(prefix + p.error());
    const bool child_reads = kind == ExtraPipe::to_child;
    extra_fds.push_back(child_reads ? p->first.get() : p->second.get());
    extra_child.push_back(std::move(child_reads ? p->first : p->second));
    sp.extra.push_back(std::move(child_reads ? p->second : p->first));
  }

  ChildPlan plan;
  plan.program = program.c_str();
  plan.extra_fds = extra_fds.data();
  plan.extra_count = static_cast<int>(extra_fds.size());
  if (on_terminal) {
    plan.terminal = cmd.terminal->c_str();
  } else {
    plan.in_fd = in_r ? in_r.get() : -1;
    plan.out_path = cmd.out_file ? cmd.out_file->c_str() : nullptr;
    plan.out_fd = out_w ? out_w.get() : -1;
    plan.err_fd = err_w ? err_w.get() : -1;
    plan.err_merge = cmd.err == Stderr::merge;
  }
  if (cmd.cwd) plan.cwd = cmd.cwd->c_str();
  plan_credentials(plan, cmd);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();

  record::Starting recording(cmd.argv);
  plan.record_fd = recording.fd();
  plan.record_label = recording.label().data();
  plan.record_label_size = recording.label().size();
  const int rc = spawner().start(plan, sp.pid);
  if (rc != 0) return fail(rc == ENOENT ? ErrorCode::not_found : ErrorCode::other, prefix + os_error_text(rc));
  recording.started(sp.pid);

  // A descriptor that becomes readable when the child ends (so waits need no polling loop).
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, sp.pid, 0));
  if (pfd >= 0) sp.pidfd.reset(pfd);
  for (Fd* f : {&sp.in_w, &sp.out_r, &sp.err_r})
    if (*f) set_nonblocking(f->get());
  for (Fd& f : sp.extra) set_nonblocking(f.get());
  return sp;
}

}  // namespace

// ---- Fd --------------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) {
    const char* d = ::sigdescr_np(*signal);
    std::string s = "signal " + std::to_string(*signal);
    if (d) s += std::string(" (") + d + ")";
    return s;
  }
  return "an unknown status";
}

// ---- Child -----------------------------------------------------------------------------------

struct Child::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd in_w, out_r, err_r;
  std::vector<Fd> extra;
  std::vector<ExtraPipe> extra_kinds;

  mutable std::mutex m;
  bool reaped = false;             // guarded by m; once true no signal is sent
  std::optional<ExitStatus> exit;  // guarded by m

  // Whether the child has ended, seen without reaping it.
  std::optional<ExitStatus> peek() {
    std::lock_guard lk(m);
    if (exit) return exit;
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Someone else reaped it (or it was never ours to wait for): its pid may already belong to
      // another process, so it is treated as reaped and never signalled again.
      exit = ExitStatus{};
      reaped = true;
      record::reaped(pid);
      return exit;
    }
    if (si.si_pid == 0) return std::nullopt;
    exit = status_from_siginfo(si);
    return exit;
  }

  void send(int sig) {
    std::lock_guard lk(m);
    if (!reaped) ::kill(-pid, sig);
  }
};

struct RunAccess {
  static Child::Impl& impl(Child& c) { return *c.impl_; }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (impl_ && !reaped()) {
      kill();
      reap();
    }
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (impl_ && !reaped()) {
    kill();
    reap();
  }
}

Result<Child> Child::start(const Command& cmd) {
  auto sp = spawn(cmd);
  if (!sp) return std::move(sp).take_error();
  auto impl = std::make_unique<Impl>();
  impl->pid = sp->pid;
  impl->pidfd = std::move(sp->pidfd);
  impl->in_w = std::move(sp->in_w);
  impl->out_r = std::move(sp->out_r);
  impl->err_r = std::move(sp->err_r);
  impl->extra = std::move(sp->extra);
  impl->extra_kinds = cmd.extra_pipes;
  return Child(std::move(impl));
}

pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }

std::optional<LineReader> Child::take_stdout(std::size_t max_line) {
  if (!impl_ || !impl_->out_r) return std::nullopt;
  return LineReader(std::move(impl_->out_r), max_line);
}

std::optional<LineReader> Child::take_stderr(std::size_t max_line) {
  if (!impl_ || !impl_->err_r) return std::nullopt;
  return LineReader(std::move(impl_->err_r), max_line);
}

std::optional<StdinPipe> Child::take_stdin() {
  if (!impl_ || !impl_->in_w) return std::nullopt;
  return StdinPipe(std::move(impl_->in_w));
}

std::optional<StdinPipe> Child::take_extra_writer(std::size_t index) {
  if (!impl_ || index >= impl_->extra.size() || impl_->extra_kinds[index] != ExtraPipe::to_child ||
      !impl_->extra[index])
    return std::nullopt;
  return StdinPipe(std::move(impl_->extra[index]));
}

std::optional<LineReader> Child::take_extra_reader(std::size_t index, std::size_t max_line) {
  if (!impl_ || index >= impl_->extra.size() || impl_->extra_kinds[index] != ExtraPipe::from_child ||
      !impl_->extra[index])
    return std::nullopt;
  return LineReader(std::move(impl_->extra[index]), max_line);
}

std::optional<ExitStatus> Child::wait(std::optional<Millis> timeout, const CancelToken* cancel) {
  if (!impl_) return ExitStatus{};
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  std::shared_ptr<Waker> waker;
  if (cancel) {
    waker = make_waker();
    wake_on_cancel(*cancel, waker);
  }
  for (;;) {
    if (auto s = impl_->peek()) return s;
    if (cancel && cancel->cancelled()) return std::nullopt;
    int wait_ms = timeout ? ms_until(deadline) : -1;
    if (timeout && wait_ms == 0) return std::nullopt;
    pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 0;
    if (impl_->pidfd) fds[n++] = {impl_->pidfd.get(), POLLIN, 0};
    else wait_ms = min_timeout(wait_ms, kSliceMs);
    if (waker) fds[n++] = {waker->fd.get(), POLLIN, 0};
    else if (cancel) wait_ms = min_timeout(wait_ms, kSliceMs);
    retry_poll(fds, n, wait_ms);
  }
}

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_) return ExitStatus{};
  return impl_->peek();
}

void Child::kill() { signal(SIGKILL); }

void Child::signal(int sig) {
  if (impl_) impl_->send(sig);
}

ExitStatus Child::reap() {
  if (!impl_) return ExitStatus{};
  {
    std::lock_guard lk(impl_->m);
    if (impl_->reaped) return impl_->exit.value_or(ExitStatus{});
  }
  wait();
  std::lock_guard lk(impl_->m);
  if (impl_->reaped) return impl_->exit.value_or(ExitStatus{});
  int st = 0;
  pid_t r;
  do { r = ::waitpid(impl_->pid, &st, 0); } while (r < 0 && errno == EINTR);
  if (r == impl_->pid) impl_->exit = status_from_wait(st);
  else if (!impl_->exit) impl_->exit = ExitStatus{};
  impl_->reaped = true;
  record::reaped(impl_->pid);
  return *impl_->exit;
}

bool Child::reaped() const {
  if (!impl_) return true;
  std::lock_guard lk(impl_->m);
  return impl_->reaped;
}

// ---- run -------------------------------------------------------------------------------------

namespace {

void keep(std::string& dst, bool& truncated, const char* data, std::size_t n, std::size_t cap) {
  std::size_t room = dst.size() < cap ? cap - dst.size() : 0;
  std::size_t take = std::min(room, n);
  dst.append(data, take);
  if (take < n) truncated = true;
}

// Reads what one pipe has; closes it at its end or on an error.
void drain_once(Fd& fd, std::string& dst, bool& truncated, std::size_t cap, char* scratch) {
  ssize_t r = ::read(fd.get(), scratch, kChunk);
  if (r > 0) keep(dst, truncated, scratch, static_cast<std::size_t>(r), cap);
  else if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
}

// The same for a pipe whose bytes go to a reader as they come; `handed` counts what it was given.
void drain_to(Fd& fd, const std::function<void(std::string_view)>& sink, std::size_t& handed, bool& truncated,
              std::size_t cap, char* scratch) {
  ssize_t r = ::read(fd.get(), scratch, kChunk);
  if (r > 0) {
    const auto n = static_cast<std::size_t>(r);
    const std::size_t take = std::min(n, handed < cap ? cap - handed : 0);
    if (take) sink(std::string_view(scratch, take));
    handed += take;
    if (take < n) truncated = true;
  } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
    fd.reset();
  }
}

}  // namespace

Result<RunOutput> run(const Command& cmd, const RunLimits& limits) {
  Command c = cmd;
  if (limits.input) c.in = Stdin::pipe;
  auto started = Child::start(c);
  if (!started) return std::move(started).take_error();
  Child child = std::move(*started);
  auto& im = RunAccess::impl(child);

  Fd in = std::move(im.in_w);
  Fd out = std::move(im.out_r);
  Fd err = std::move(im.err_r);
  std::string_view input = limits.input ? std::string_view(*limits.input) : std::string_view();
  std::size_t input_off = 0;
  if (in && input.empty()) in.reset();

  std::shared_ptr<Waker> waker;
  if (limits.cancel) {
    waker = make_waker();
    wake_on_cancel(*limits.cancel, waker);
  }
  const auto deadline = limits.timeout ? Clock::now() + *limits.timeout : Clock::time_point::max();
  std::optional<Clock::time_point> drain_until;

  RunOutput result;
  std::size_t handed = 0;  // bytes of standard output given to `on_out`
  std::string scratch(kChunk, '\0');
  for (;;) {
    if (!drain_until && im.peek()) {
      if (limits.kill_group_on_exit) child.kill();
      drain_until = std::min(Clock::now() + limits.drain_after_exit, deadline);
      in.reset();
    }
    if (drain_until) {
      if ((!out && !err) || Clock::now() >= *drain_until) break;
    } else {
      if (limits.cancel && limits.cancel->cancelled()) {
        result.cancelled = true;
        child.kill();
        break;
      }
      if (limits.timeout && Clock::now() >= deadline) {
        result.timed_out = true;
        child.kill();
        break;
      }
    }

    pollfd fds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out) i_out = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) i_err = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (in) i_in = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    int wait_ms = -1;
    if (drain_until) {
      wait_ms = ms_until(*drain_until);
    } else {
      if (im.pidfd) fds[n++] = {im.pidfd.get(), POLLIN, 0};
      else wait_ms = kSliceMs;
      if (waker) fds[n++] = {waker->fd.get(), POLLIN, 0};
      else if (limits.cancel) wait_ms = min_timeout(wait_ms, kSliceMs);
      if (limits.timeout) wait_ms = min_timeout(wait_ms, ms_until(deadline));
    }
    if (retry_poll(fds, n, wait_ms) <= 0) continue;

    const short ready = POLLIN | POLLHUP | POLLERR;
    if (i_out >= 0 && (fds[i_out].revents & ready)) {
      if (limits.on_out) drain_to(out, limits.on_out, handed, result.out_truncated, limits.max_output, scratch.data());
      else drain_once(out, result.out, result.out_truncated, limits.max_output, scratch.data());
    }
    if (limits.kill_at_output_cap && result.out_truncated) {
      child.kill();
      break;
    }
    if (i_err >= 0 && (fds[i_err].revents & ready))
      drain_once(err, result.err, result.err_truncated, limits.max_output, scratch.data());
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLHUP | POLLERR))) {
      std::size_t n_write = std::min<std::size_t>(input.size() - input_off, kChunk);
      ssize_t r = write_no_sigpipe(in.get(), input.data() + input_off, n_write);
      if (r > 0) input_off += static_cast<std::size_t>(r);
      else if (r < 0 && errno != EAGAIN && errno != EINTR) in.reset();  // the child stopped reading
      if (input_off >= input.size()) in.reset();
    }
  }
  in.reset();
  out.reset();
  err.reset();
  result.status = child.reap();
  return result;
}

}  // namespace mv::process
