#pragma once
// Terminal sessions: an interactive shell on a pseudo-terminal in a project folder or a run's
// copy, its output streamed to the page that opened it, what the page types written to it.
//
// Each session has four threads of its own: the output thread (reads the terminal, batches
// what it read for at most 16 ms or 32,767 bytes, and finally sends the "exit" event), its
// sender (sends each batch as a "data" event while the next one is read), the writer (writes queued input in arrival
// order, joining what queued up while a write was under way) and the exit waiter (sees the shell end, ends what it left
// behind, reaps it). A close adds one short thread that ends the shell and all it started (terminal/processes.hpp).
//
// Output waits for the page: while more than kHeldBytes of what was sent on the channel has not
// been taken by the page, the output thread stops reading, so the programs in the terminal
// block as they would on a terminal that scrolls no further. After the shell has been reaped,
// output is still read until the terminal reports its end (all its users gone), or at most
// kDrainAfterExit, so the last lines are never cut off.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app_state.hpp"
#include "app/invoke.hpp"
#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace mv::terminal {

// The sessions' limits: how many at once, the paste and queued input caps, the output's
// batching, the bytes held before the page takes them, and the waits of an exit and a hangup.
inline constexpr std::size_t kMaxSessions = 12;
inline constexpr std::size_t kMaxPaste = 1'048'576;
inline constexpr std::size_t kMaxQueuedInput = 4'194'304;
inline constexpr std::size_t kBatchBytes = 32'767;
inline constexpr std::chrono::milliseconds kBatchTime{16};
inline constexpr std::size_t kHeldBytes = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDrainAfterExit{500};
inline constexpr std::chrono::milliseconds kHangupGrace{500};

// The sentences of a terminal that cannot take the call.
inline constexpr const char* kClosedId = "That terminal is closed.";
inline constexpr const char* kClosed = "The terminal is closed.";
inline constexpr const char* kTooMuch = "That is too much to paste into the terminal at once.";
inline constexpr const char* kNotReading = "The program in the terminal is not reading its input right now.";

class TerminalSession;
// Shared by the registry, the calls and the session's own threads.
using SessionPtr = std::shared_ptr<TerminalSession>;

// The registry of live sessions: at most kMaxSessions.
//
// It also keeps a watcher: a small shell process (a child of its own group) told of every
// terminal that opens and finishes. When its input ends without the program having closed a
// terminal, because the program was killed, it ends what is left of that terminal's session
// and whatever still has the terminal open.
class TerminalState {
 public:
  ~TerminalState();
  SessionPtr get(const std::string& id) const;
  SessionPtr remove(const std::string& id);
  std::vector<SessionPtr> remove_if(const std::function<bool(const TerminalSession&)>& pick);
  std::size_t size() const;

 private:
  friend Result<json::Ordered> terminal_spawn(const std::shared_ptr<TerminalState>&, const std::filesystem::path&,
                                              const std::optional<std::string>&, std::uint16_t, std::uint16_t,
                                              const app::ChannelPtr&);
  friend class TerminalSession;
  // Writes one line to the watcher, under watcher_m_.
  void tell_watcher(const std::string& line);

  // Guards sessions_.
  mutable std::mutex m_;
  std::unordered_map<std::string, SessionPtr> sessions_;

  // Guards the watcher and its input.
  std::mutex watcher_m_;
  std::optional<process::Child> watcher_;         // watcher lock
  std::optional<process::StdinPipe> watcher_in_;  // watcher lock
};

// The one registry of a program (kept in the application state's parts).
std::shared_ptr<TerminalState> terminal_state(app::AppState& st);

// One terminal: a shell on a pseudo-terminal, with an output thread, a writer thread and an exit
// waiter. Its public methods may be called from any thread.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  ~TerminalSession();
  const std::string& id() const { return id_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  const std::optional<std::string>& run_id() const { return run_id_; }
  pid_t shell_pid() const { return child_.pid(); }
  const std::filesystem::path& device() const { return device_; }

  // Hands input to the writer (fails with ErrorCode::refused: kClosed, kTooMuch or
  // kNotReading); resize fails with the system's reason.
  Status write(const std::string& data);
  Status resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the shell and all it started; returns at once.
  void close();
  // Set once the "exit" event was sent and the terminal released.
  const CancelToken& finished() const { return finished_; }

 private:
  friend Result<json::Ordered> terminal_spawn(const std::shared_ptr<TerminalState>&, const std::filesystem::path&,
                                              const std::optional<std::string>&, std::uint16_t, std::uint16_t,
                                              const app::ChannelPtr&);
  // Made by terminal_spawn alone; the loops run on the session's own threads.
  explicit TerminalSession(process::Child child);
  void output_loop();
  void writer_loop();
  void exit_wait();
  void wake(int fd);

  // Fixed at construction.
  std::string id_;
  std::filesystem::path cwd_;
  std::optional<std::string> run_id_;
  std::filesystem::path device_;
  app::ChannelPtr channel_;
  std::weak_ptr<TerminalState> registry_;
  process::Child child_;
  std::shared_ptr<process::Fd> master_;  // released when the output thread and the writer are done

  // Guards console_open_.
  std::mutex console_m_;
  bool console_open_ = true;  // console lock

  // The wake-up descriptors are fixed; the flags and the exit code are atomic.
  process::Fd output_wake_, writer_wake_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> reaped_{false};
  std::atomic<int> exit_code_{-1};

  // Guards in_q_ and writer_done_; in_cv_ wakes the writer.
  std::mutex in_m_;
  std::condition_variable in_cv_;
  std::deque<std::string> in_q_;  // input lock
  bool writer_done_ = false;      // input lock
  std::atomic<std::size_t> queued_{0};

  // Raised once the session is over; the other once a close has ended its processes.
  CancelToken finished_;
  CancelToken closed_processes_;  // set when a close has ended the session's processes
};

// Clamps a size to 2..1000.
std::uint16_t clamp_size(std::uint16_t v);
// $SHELL when it names an absolute, executable regular file, else /bin/sh.
std::string choose_shell();
// The shell's end as the exit code of the "exit" event: the code, 128 + the signal's number, or
// -1 when the end could not be read.
int exit_code_of(const process::ExitStatus& s);

// Opens a session in `cwd` (already resolved) and registers it; {id, cwd}.
Result<json::Ordered> terminal_spawn(const std::shared_ptr<TerminalState>& state, const std::filesystem::path& cwd,
                                     const std::optional<std::string>& run_id, std::uint16_t cols, std::uint16_t rows,
                                     const app::ChannelPtr& channel);

// Closing from other subsystems: sessions whose folder is `folder` or lies inside it (by whole
// components), those opened for a run, and all of them (at exit). Each returns the sessions it
// closed, which end on their own.
std::vector<SessionPtr> terminal_close_under(TerminalState& state, const std::filesystem::path& folder);
std::vector<SessionPtr> terminal_close_run(TerminalState& state, const std::string& run_id);
std::vector<SessionPtr> terminal_close_all(TerminalState& state);
// Waits until the sessions have finished or `limit` has passed; true when they all did.
bool wait_finished(const std::vector<SessionPtr>& sessions, std::chrono::milliseconds limit);

}  // namespace mv::terminal
