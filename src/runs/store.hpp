#pragma once
// The run store: every agent run kept in the main database (agent_runs, agent_events,
// agent_checkpoints) so that it survives a restart. All writes go through run_store::apply with
// one RunStoreOp; the store keeps the newest 200 runs. A live run hands its operations to the
// store through its store callable (attach_store), which applies each run's operations on the
// blocking pool one after the other, in the order they were handed over.
//
// Every function taking a Connection expects the caller to hold the database lock.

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
#include "runs/records.hpp"

namespace mv::runs {

// ---- operations ---------------------------------------------------------------------------------

// Writes the run's row (configuration and summary); the store then keeps the newest 200 runs.
struct UpsertRun {
  AgentConfig config;
  AgentSessionSummary summary;
};
// One event of a run at its seq (a seq written again replaces the row), and the run's summary
// as of that event (written only when no later event has been).
struct AppendEvent {
  std::string run_id;
  std::string at;  // RFC 3339
  AgentEvent event;
  std::int64_t seq = 0;
  AgentSessionSummary summary;
};
// Consecutive events of one run already written as the store keeps them (stored_event_text),
// with the run's summary as of the last of them: a burst of events in one operation.
struct AppendEvents {
  std::string run_id;
  std::int64_t first_seq = 0;                                  // the seq of the first row; the rest follow one by one
  std::string bytes;                                           // each event's time and then its text, back to back
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // (time, text) byte counts, in order
  AgentSessionSummary summary;

  // Adds the next event's row, its text written straight into `bytes`.
  void add(std::string_view at, const AgentEvent& event);
};
// A file's first state for the run: a second checkpoint of the same file keeps the first.
struct SaveCheckpoint {
  std::string run_id;
  Checkpoint checkpoint;
};
// Removes the run's checkpoints of these full paths (an undo put them back).
struct DeleteCheckpoints {
  std::string run_id;
  std::vector<std::string> abs;
};
// Marks a run as continued by another (its summary's resumed_into) and drops its checkpoints,
// which the continuing run took over.
struct MarkContinued {
  std::string run_id;  // the continued run
  std::string into;    // the run that continues it
};
// A row of another module's table that belongs with the run's writes (a model call's usage row):
// written in its place among the run's operations, under the same lock and commit, so the run's
// thread never waits on the database for it. `write` runs under the database lock and must leave
// nothing half done when it fails (one statement, or a savepoint of its own); a failure of its own
// is dropped without the store's report (the writer says what it needs to), while a failure of
// saving holds it like any other operation. `then`, when set, runs once the lock is let go after
// a write that landed (apply alone leaves that to its caller; persist and the program's store
// call it).
struct ForeignRow {
  std::string run_id;
  std::function<Status(app::Connection&)> write;
  std::function<void()> then;
};
// One write of the store; every write is one of these.
using RunStoreOp =
    std::variant<UpsertRun, AppendEvent, AppendEvents, SaveCheckpoint, DeleteCheckpoints, MarkContinued, ForeignRow>;

namespace run_store {

// Applies one operation; the error is the failing statement's or conversion's text (io).
Status apply(app::Connection& db, const RunStoreOp& op);

// (configuration, summary) of a stored run; nothing for no row, a failing query or a text that
// does not read.
std::optional<std::pair<AgentConfig, AgentSessionSummary>> load_run(app::Connection& db, const std::string& id);
// The events in seq order; unreadable rows are skipped; a failing query gives an empty list.
std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id);
// The same for the seqs [from, before) only.
std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id, std::int64_t from,
                                     std::int64_t before);
// One page of a stored run's events: those of seqs [from, before), in seq order, at most
// `max_events` of them, and none past the one whose stored text takes the page over `max_bytes` (so a page
// holds one event at least when it may hold any). `next` is the seq to ask for next, nothing
// when no event follows. Unreadable rows are skipped; a failing query gives an empty page.
struct EventPage {
  std::vector<StoredEvent> events;
  std::optional<std::int64_t> next;
  std::size_t bytes = 0;  // the stored text of `events`
};
EventPage load_event_page(app::Connection& db, const std::string& id, std::int64_t from, std::int64_t before,
                          std::size_t max_events, std::size_t max_bytes);
// Hands each readable event of the run to `each` in seq order, one row at a time: what reckons
// over a whole run (its meter, its changed files) never holds all of it. A failing query ends it.
void each_event(app::Connection& db, const std::string& id, const std::function<void(const StoredEvent&)>& each);
// The seq after the run's last stored event (0 for none or a failing query).
std::int64_t events_end(app::Connection& db, const std::string& id);
// The checkpoints in insertion order; unreadable rows are skipped.
std::vector<Checkpoint> load_checkpoints(app::Connection& db, const std::string& id);

// The note an undo leaves in its run starts with this ("Undo: restored 2 file(s), ..."): every
// reader of a run's changed files takes such a note as the end of the changes before it. The
// undo writes it; nothing else may start a note so.
inline constexpr std::string_view kUndoNoteLead = "Undo: restored";
// Whether an event's note is an undo's.
bool is_undo_note(std::string_view note);

// The one reckoning of a run's changed files from its events: file_changed paths in first-seen
// order, emptied by an undo note except for the files it names as left (see undo_left). The
// stored sessions, the undo and the follow-up prompt all take it.
std::vector<std::string> changed_files_of_events(const std::vector<StoredEvent>& events);
// The same reckoning one event at a time: `files` as changed_files_of_events gives it for the
// events fed so far.
void add_changed_file(std::vector<std::string>& files, const StoredEvent& event);

// An undo note ends with the changed files it could not undo, having no checkpoint:
// "<counts> Not checkpointed, left as they are: a.txt, b.txt." Whether `path` is one of them.
inline constexpr std::string_view kUndoLeftLead = " Not checkpointed, left as they are: ";
bool undo_left(std::string_view note, std::string_view path);

// Appends one event to a stored run whose task has ended: the next seq, the current time, the
// summary's stage re-metered; `summary` is updated in place. Errors: the query's (io) or
// apply's.
Status append_event(app::Connection& db, const std::string& run_id, AgentSessionSummary& summary,
                    const AgentEvent& event);

// Applies one operation under the database lock (and a ForeignRow's `then` after it). The
// state's first failure is written to standard error once; the caller is never told.
void persist(app::AppState& app, const RunStoreOp& op);

// What a run's store still holds unwritten because saving fails: its events (each row of an
// AppendEvents counts), and its other operations (the run's record, checkpoints, usage rows).
struct Unsaved {
  std::size_t events = 0;
  std::size_t other = 0;
  bool empty() const { return events == 0 && other == 0; }
};

// Runs a task somewhere: the run time's blocking pool in the program; a test may run it at once
// or hold it for later.
using Executor = std::function<void(std::function<void()>)>;

}  // namespace run_store

}  // namespace mv::runs
