#pragma once
// Child processes: started from an argument list (never through a shell), run to completion with
// output caps, a time limit and a cancel token, or kept running and read line by line.
//
// What is guaranteed:
// - A child is started from `argv` alone. A caller who wants a shell passes "/bin/sh", "-c" itself.
//   A program name without a slash is looked up on the PATH the child will have (after the
//   command's environment changes); empty PATH entries are skipped.
// - Every child leads a session and so a process group of its own: its group id is its pid.
//   Everything it starts stays in that group unless it moves itself out (setsid, setpgid);
//   killing the child kills the whole group, grandchildren included.
// - Every pipe this module makes is close-on-exec in the parent, and a child gets no open file
//   descriptor but 0, 1 and 2 and the extra pipes its command asks for (the rest are closed in
//   the child before the program runs).
// - Signal mask and dispositions are reset in the child, so a parent that ignores SIGPIPE does
//   not hand that on.
// - A child is reaped exactly once, by the `Child` that started it. Its end is first seen
//   without reaping it (the zombie keeps its pid, and so its group id, from being reused), so a
//   group kill is only ever sent while the group id still belongs to it. After the reap no
//   signal is sent. This needs the rest of the program not to reap children it did not start
//   (no waitpid(-1), SIGCHLD not ignored).
// - Writing to a child whose input is closed never raises SIGPIPE in this process.
// - Every child is started from one thread that lives as long as the program and gets SIGKILL
//   as its parent-death signal: however the program ends, a kill included, the child ends with
//   it. What the child started lives on in its group; for that, once end_left_children has named
//   a record file, every living child's group is recorded there (with the start time of its
//   leader) until the child is reaped, and the next start ends what is left.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mv::process {

// Timeouts of reads and waits.
using Millis = std::chrono::milliseconds;

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor (-1 when none); release() hands it over, reset() closes it.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  // -1: nothing owned.
  int fd_ = -1;
};

enum class Stdin { null, pipe };          // /dev/null, or a pipe the caller writes to
enum class Stdout { pipe, null };         // a pipe the caller reads, or /dev/null
enum class Stderr { pipe, null, merge };  // merge: into the same place as standard output
// A pipe beyond the standard three: one the child reads (the caller writes to it), or one the
// child writes (the caller reads it). A browser's debugging pipe is such a pair.
enum class ExtraPipe { to_child, from_child };
inline constexpr std::size_t kMaxExtraPipes = 8;

// What to start: Child::start and run take it by reference and copy what they keep.
struct Command {
  std::vector<std::string> argv{};  // argv[0] is the program
  std::optional<std::filesystem::path> cwd{};
  // The environment: the inherited one (or none with `clear_env`), less `unset_env`, plus `env`.
  bool clear_env = false;
  std::map<std::string, std::string> env{};
  std::vector<std::string> unset_env{};
  Stdin in = Stdin::null;
  Stdout out = Stdout::pipe;
  Stderr err = Stderr::pipe;
  // A terminal's device (the slave side of a pseudo-terminal) as the child's standard input,
  // output and error, in place of `in`, `out` and `err`. The child, leading a new session,
  // opens it and so takes it as its controlling terminal.
  std::optional<std::filesystem::path> terminal{};
  // A file that standard output is appended to, in place of `out` (with Stderr::merge standard
  // error lands there too, in the order both are written). The child opens it; it must exist.
  std::optional<std::filesystem::path> out_file{};
  // No parent-death signal: for a watcher that must see the program's end (its input ending)
  // and act on it. Its group is still recorded.
  bool outlives_program = false;
  // More pipes, at descriptors 3, 4, ... of the child in this order (at most kMaxExtraPipes);
  // the caller's ends are Child::take_extra_writer and take_extra_reader.
  std::vector<ExtraPipe> extra_pipes{};
  // The child's umask, for a tool whose files must be the user's alone whatever the program's
  // umask (git making a branch copy: 077); the program's own is kept when unset.
  std::optional<unsigned> umask{};
  // A new, empty kernel session keyring for the child, so a confined command cannot read the
  // keys of the program's session. Where keyctl is refused (a seccomp filter), the child is
  // refused it too, and starts as it is.
  bool new_session_keyring = false;
};

// How a child ended: with an exit code, by a signal, or neither (the end could not be read).
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};

  // A zero exit code; a signal or an unknown end is no success.
  bool success() const { return code == 0; }
  // "exit code 3", "signal 9 (Killed)", "an unknown status".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// One line of output, without its line feed and one carriage return before it.
struct Line {
  std::string text{};
  bool cut = false;  // the line was longer than the reader's cap; the rest was discarded
};

// Why a read returned: a line, the end of the stream, its timeout, or its cancel token.
enum class ReadStatus { line, end, timed_out, cancelled };

// A read's outcome.
struct ReadResult {
  ReadStatus status = ReadStatus::end;
  Line line{};  // set when status is `line`
};

// Reads one output pipe of a child line by line. Bytes are passed through as they are (decoding
// is the caller's business). A last line without a line feed is returned at the end of the
// stream. A read error counts as the end of the stream.
class LineReader {
 public:
  // Lines longer than the cap are cut (Line::cut) and the rest of them discarded.
  static constexpr std::size_t kDefaultMaxLine = 1 << 20;

  // Owns fd. Move-only; one thread reads at a time.
  LineReader(Fd fd, std::size_t max_line = kDefaultMaxLine);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // A new cap for later lines.
  void set_max_line(std::size_t n);
  // Makes every later read return `cancelled` once `token` is cancelled (at once, not at the
  // next line).
  void cancel_on(const CancelToken& token);

  // Waits up to `timeout` (forever when none) for the next line.
  ReadResult read_line(std::optional<Millis> timeout = std::nullopt);
  // The next line; nothing at the end of the stream or when cancelled.
  std::optional<Line> next();
  // Raw bytes for a caller that keeps its own framing (no line splitting): appends at most `max`
  // bytes, what is already buffered first, to `out`, waiting up to `timeout` for some. Gives
  // `line` when bytes were appended. Do not mix with read_line on one reader.
  ReadStatus read_some(std::string& out, std::size_t max, std::optional<Millis> timeout = std::nullopt);

 private:
  struct State;
  // Owns the descriptor and the buffered bytes.
  std::unique_ptr<State> s_;
};

// The write end of a child's standard input.
class StdinPipe {
 public:
  explicit StdinPipe(Fd fd) : fd_(std::move(fd)) {}
  // Writes all of `data`, waiting while the pipe is full. Fails with "The program has closed
  // its input." when the child no longer reads.
  Status write(std::string_view data);
  // Closes the pipe: the child reads the end of its input.
  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }

 private:
  // Closed when this goes, which the child reads as its input's end.
  Fd fd_;
};

// A started child process. Thread-safe: one thread may wait while another kills; readers and the
// input pipe, once taken, are used by their own threads. Dropping a child that was not reaped
// kills its group and reaps it.
class Child {
 public:
  // Starts the command. Fails with "Cannot start `prog`: No such file or directory (os error 2)"
  // and the like; a program that does not exist fails with ErrorCode::not_found.
  static Result<Child> start(const Command& cmd);

  // Move-only: one owner kills and reaps; dropping a running child kills its group and reaps it.
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The child's pid, which is also its process group id.
  pid_t pid() const;

  // The pipes, each handed out once (nothing when not piped or already taken).
  std::optional<LineReader> take_stdout(std::size_t max_line = LineReader::kDefaultMaxLine);
  std::optional<LineReader> take_stderr(std::size_t max_line = LineReader::kDefaultMaxLine);
  std::optional<StdinPipe> take_stdin();
  // The caller's end of extra pipe `index` (Command::extra_pipes), each handed out once:
  // the writer of a to_child pipe, the reader of a from_child one.
  std::optional<StdinPipe> take_extra_writer(std::size_t index);
  std::optional<LineReader> take_extra_reader(std::size_t index, std::size_t max_line = LineReader::kDefaultMaxLine);

  // Waits up to `timeout` (forever when none) for the child to end, or until `cancel` fires.
  // Does not reap it. Nothing when the time ran out or the token was cancelled.
  std::optional<ExitStatus> wait(std::optional<Millis> timeout = std::nullopt, const CancelToken* cancel = nullptr);
  // Whether the child has ended, without waiting and without reaping.
  std::optional<ExitStatus> try_wait();

  // Sends SIGKILL to the whole group. Does nothing once the child was reaped.
  void kill();
  // Sends `sig` to the whole group (SIGTERM for a polite stop). Nothing once reaped.
  void signal(int sig);

  // Waits for the child to end (without limit) and reaps it. Later calls return the same status.
  ExitStatus reap();
  bool reaped() const;

 private:
  struct Impl;
  // Made by start() alone.
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct RunAccess;
};

// ---- tools the user installed ----------------------------------------------------------------

// The folders searched for a program the user installed (an agent's command-line tool, a tool
// server): the entries of PATH, then ~/.local/bin, ~/.npm-global/bin, ~/.cargo/bin and
// /usr/local/bin, without empty entries and repeats (the first keeps its place; a trailing "/"
// makes no difference). Read afresh from the environment on every call.
std::vector<std::string> extended_path();

// The program a name stands for, over the extended search path: a name with a "/" (or "~",
// "~/..." for the home folder) is a path and is not searched for. The answer is the first
// candidate that is a regular file this process may execute; nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The environment variables a tool inherits from the program: what finding files, the locale,
// the desktop session and a proxy need (HOME, USER, LOGNAME, SHELL, LANG, LC_*, TZ, TMPDIR,
// XDG_*, DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and the proxy variables), and no
// other: API keys and the like stay with the program.
bool tool_inherits(std::string_view variable);

// A command for a tool the user installed, not yet started: argv holds the program alone; the
// environment is the allow-listed part of the program's own (above) with PATH set to the
// extended search path. The caller adds arguments, variables, the working folder and streams.
Command spawn_tool(const std::string& program);

// ---- what a killed program left running ------------------------------------------------------

// A group that outlived its leader and was ended (see ended_groups).
struct LeftGroup {
  std::string command;        // the child's command line, redacted and cut to 160 bytes
  std::size_t processes = 0;  // how many of its group were ended
};

// Ends, with SIGKILL, every process still alive in a group that `file` records from an earlier
// run of the program (the program was killed before it could end them), then records this run's
// children there. A group counts only while its leader's pid has not been taken again (start
// time checked) and for processes of its session started no earlier than the leader; each is
// signalled through a pidfd after a second look, so a pid taken again meanwhile is never hit.
// Call once at start, holding the data folder's instance lock, before any child starts.
std::vector<LeftGroup> end_left_children(const std::filesystem::path& file);

// ---- running to completion ------------------------------------------------------------------

// run()'s limits; the defaults suit a short tool.
struct RunLimits {
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t max_output = 16u << 20;
  // Ends the child's group when it has not finished by then.
  std::optional<Millis> timeout{};
  std::optional<CancelToken> cancel{};
  // Written to the child's standard input, which is then closed (overrides `Command::in`).
  std::optional<std::string> input{};
  // Kills what is left of the child's group once the child itself has ended.
  bool kill_group_on_exit = false;
  // How long output is still read after the child has ended, for a grandchild that keeps the
  // pipes open; then the pipes are closed.
  Millis drain_after_exit = Millis(2000);
  // Ends the child's group as soon as standard output passes `max_output`, for a reader that
  // wants only the first bytes of a long output and learns from `out_truncated` that there was
  // more.
  bool kill_at_output_cap = false;
  // When set, standard output is handed here as it arrives, on the calling thread, instead of
  // being kept in `RunOutput::out` (which stays empty): a reader that parses while the child
  // still writes. `max_output` still bounds what is handed over; past it the rest is dropped and
  // `out_truncated` set.
  std::function<void(std::string_view)> on_out{};
};

// What run() saw; `out` and `err` hold at most RunLimits::max_output bytes each.
struct RunOutput {
  ExitStatus status{};
  std::string out{};
  std::string err{};
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool cancelled = false;

  // Some output was dropped past the limit.
  bool truncated() const { return out_truncated || err_truncated; }
};

// Starts the command and waits for it, reading both output pipes at once. Fails only when the
// program cannot be started; a time-out or cancel is reported in the output's flags.
Result<RunOutput> run(const Command& cmd, const RunLimits& limits = {});

}  // namespace mv::process
