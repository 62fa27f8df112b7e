#pragma once
// Checkpoints and undo: the first change a run makes to a file records the file's state before
// it (its bytes, or that it did not exist, and the folders the write created); undoing a run
// puts every checkpointed file back, newest change first, and drops the checkpoints it undid.
// A checkpoint that cannot be undone stays, so a later undo tries it again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"

namespace mv::agent {

// A file's state taken just before a write.
struct WriteSnapshot {
  std::filesystem::path path;                       // absolute, inside the project
  std::optional<std::string> original;              // absent: the file did not exist
  std::vector<std::filesystem::path> created_dirs;  // parents the write creates, outermost first
};

// Records the file as changed and, the first time only, its checkpoint (stored through the run's
// store). True when the file did not exist before this change.
bool checkpoint_file(runs::LiveRun& run, WriteSnapshot snapshot, const std::string& rel);
// The checkpoint alone, for a write that failed: the file is not listed as changed, but an undo
// still puts back what it held (whatever the failed write may have left).
void keep_checkpoint(runs::LiveRun& run, WriteSnapshot snapshot, const std::string& rel);

// What an undo of checkpoints did, file by file (relative paths); errors are sentences, and a
// failed file does not stop the rest.
struct UndoOutcome {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<std::string> errors;
  std::vector<runs::Checkpoint> kept;   // not undone, in recording order
  std::vector<std::string> undone_abs;  // the abs texts of the checkpoints undone
};

// Undoes the checkpoints from the last recorded to the first.
UndoOutcome undo_checkpoints(std::vector<runs::Checkpoint> list);

// What undoing a run did, with what it could not undo.
struct UndoResult {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<std::string> errors;
  // Files the run changed that have no checkpoint (what a harness or a shell command wrote):
  // an undo leaves them as they are, and says so.
  std::vector<std::string> not_checkpointed;
  json::Ordered to_json() const;  // restored, deleted, errors, not_checkpointed
};

// "Undo: restored {} file(s), deleted {}, {} error(s)." (runs::run_store::kUndoNoteLead, the
// lead every reader of changed files knows an undo by) and, when some changed files had no
// checkpoint, " Not checkpointed, left as they are: a.txt, b.txt." (runs::run_store::undo_left).
std::string undo_note(const UndoResult& r);

// The changed files that no checkpoint covers, in the order of `changed`.
std::vector<std::string> without_checkpoint(const std::vector<std::string>& changed,
                                            const std::vector<runs::Checkpoint>& checkpoints);

// Undoes a live run: its list is taken out, undone without the run's lock, the kept ones put
// back; only the undone files leave the changed files.
UndoResult undo_live(runs::LiveRun& run);
// Undoes a stored run; the database lock is held only to read the rows and to write the result,
// never during the file work. Undos of one run id run one at a time.
Result<UndoResult> undo_stored(app::AppState& st, const std::string& id);
// The live run when there is one, else the stored run.
Result<UndoResult> undo_all(app::AppState& st, runs::LiveRuns& runs, const std::string& id);

}  // namespace mv::agent
