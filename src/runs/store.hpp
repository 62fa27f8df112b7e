#pragma once
// The run store: every agent run kept in the main database (agent_runs, agent_events,
// agent_checkpoints) so that it survives a restart. All writes go through run_store::apply with
// one RunStoreOp; the store keeps the newest 200 runs. A live run hands its operations to the
// store through its store callable (make_store_callable), which applies each run's operations on
// the blocking pool one after the other, in the order they were handed over.
//
// Every function taking a Connection expects the caller to hold the database lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/database.hpp"
#include "base/result.hpp"
#include "runs/meter.hpp"
#include "runs/records.hpp"

namespace mv::runs {

// ---- operations ---------------------------------------------------------------------------------

struct UpsertRun {
  AgentConfig config;
  AgentSessionSummary summary;
};
struct AppendEvent {
  std::string run_id;
  std::string at;
  AgentEvent event;
  std::int64_t seq = 0;
  AgentSessionSummary summary;
};
// Consecutive events of one run already written as the store keeps them (stored_event_text),
// with the run's summary as of the last of them: a burst of events in one operation.
struct AppendEvents {
  std::string run_id;
  std::int64_t first_seq = 0;
  std::string bytes;  // each event's time and then its text, back to back
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // (time, text) byte counts, in order
  AgentSessionSummary summary;

  // Adds the next event's row, its text written straight into `bytes`.
  void add(std::string_view at, const AgentEvent& event);
};
struct SaveCheckpoint {
  std::string run_id;
  Checkpoint checkpoint;
};
struct DeleteCheckpoints {
  std::string run_id;
  std::vector<std::string> abs;
};
struct MarkContinued {
  std::string run_id;  // the continued run
  std::string into;    // the run that continues it
};
using RunStoreOp =
    std::variant<UpsertRun, AppendEvent, AppendEvents, SaveCheckpoint, DeleteCheckpoints, MarkContinued>;

// The run an operation writes to (the summary's id for UpsertRun).
const std::string& op_run_id(const RunStoreOp& op);

// The number of runs the store keeps.
inline constexpr int kKeptRuns = 200;
// The largest original a checkpoint keeps (5 MiB); larger ones are stored as too large.
inline constexpr std::size_t kMaxOriginalBytes = 5 * 1024 * 1024;

namespace run_store {

// Applies one operation; the error is the failing statement's or conversion's text.
Status apply(app::Connection& db, const RunStoreOp& op);

// (configuration, summary) of a stored run; nothing for no row, a failing query or a text that
// does not read.
std::optional<std::pair<AgentConfig, AgentSessionSummary>> load_run(app::Connection& db, const std::string& id);
// The events in seq order; unreadable rows are skipped; a failing query gives an empty list.
std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id);
// The same for the seqs [from, before) only.
std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id, std::int64_t from, std::int64_t before);
// The checkpoints in insertion order; unreadable rows are skipped.
std::vector<Checkpoint> load_checkpoints(app::Connection& db, const std::string& id);

// The meter rebuilt from stored events.
meter::RunMeter meter_of_events(const std::vector<StoredEvent>& events, std::string_view state, Harness harness);
// The changed files of a stored run: file_changed paths in first-seen order, emptied by an
// "Undo: restored" note except for the files it names as left (see undo_left).
std::vector<std::string> changed_files_of_events(const std::vector<StoredEvent>& events);

// An undo note ends with the changed files it could not undo, having no checkpoint:
// "<counts> Not checkpointed, left as they are: a.txt, b.txt." Whether `path` is one of them.
inline constexpr std::string_view kUndoLeftLead = " Not checkpointed, left as they are: ";
bool undo_left(std::string_view note, std::string_view path);

// Appends one event to a stored run whose task has ended: the next seq, the current time, the
// summary's stage re-metered; `summary` is updated in place.
Status append_event(app::Connection& db, const std::string& run_id, AgentSessionSummary& summary,
                    const AgentEvent& event);

// Applies one operation under the database lock. The first failure of the process is written
// to standard error once; the caller is never told.
void persist(app::AppState& app, const RunStoreOp& op);

// Writes the once-per-process save failure line (only the first call writes). Returns true
// when this call wrote it.
bool report_save_failure(const std::string& error);
// Lets the next failure be reported again (tests that look at the line).
void reset_save_failure_report();

// Runs a task somewhere (the run time's blocking pool in the program).
using Executor = std::function<void(std::function<void()>)>;

// The store callable of one live run: every operation goes into the run's own queue; one task at
// a time on `exec` applies the queue in order, so the operations of a run land in the order they
// were handed over whatever the pool does with its tasks. A handing-over waits while the run's
// queue is full (kMaxQueuedBytes). The state is held weakly: once the
// application state is gone the operations are dropped. `stored`, when given, hears the seqs
// [first, end) of each event operation once its write is committed, in order.
//
// An operation that cannot be written because saving fails (the database says so: a full disk)
// is held with everything after it, in order, and written with the next push or once saving
// works again (AppState::when_saving_works). `lost`, when given, is told once when events held
// past kMaxHeldBytes had to be let go.
std::function<void(RunStoreOp)> make_store_callable(
    std::weak_ptr<app::AppState> app, Executor exec,
    std::function<void(std::int64_t first, std::int64_t end)> stored = nullptr, std::function<void()> lost = nullptr);

// What a run's queue of pending operations may hold before its pushers wait (event texts and a
// fixed share per operation): a few seconds of SQLite's writing.
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// What a run holds of what it could not write while saving fails.
inline constexpr std::size_t kMaxHeldBytes = 4 * kMaxQueuedBytes;

// The same over an arbitrary apply function (for tests of the ordering).
std::function<void(RunStoreOp)> ordered_callable(std::function<void(const RunStoreOp&)> apply_one, Executor exec);

}  // namespace run_store

}  // namespace mv::runs
