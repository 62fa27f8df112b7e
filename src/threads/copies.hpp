#pragma once
// Branch copies: a run started with OWN BRANCH works in a git worktree of the project's
// repository, on a branch of its own ("mv/<slug>-<suffix>"), in <data>/threads/<run id>, so the
// user's own folder stays untouched. This module makes, records, removes and sweeps them; the
// branch always outlives its copy.
//
// Locks: the database lock is held only around single statements, never while git runs and
// never together with a repository lock. Worktree creation of one repository is serialised by
// that repository's lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "ship/thread_record.hpp"

namespace mv::threads {

// The stored record of a run's copy.
using ship::ThreadRecord;

// A copy for a run, and whether it was made now (false: an earlier run's copy handed on).
struct RunCopy {
  ThreadRecord record;
  bool created = false;
};

// What thread_info answers.
struct ThreadInfo {
  ThreadRecord record;
  std::string root;  // where the run works in the copy
  json::Ordered to_json() const;
};

// The outcome of a removal attempt.
struct CopyRemoval {
  bool removed = false;  // the copy's folder is gone now
  bool dirty = false;    // git refused (or would refuse) because the copy holds changes
  std::string message;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(CopyRemoval, (), (removed, dirty, message))

// What thread_probe answers: whether a copy can be made of the project.
struct ThreadProbe {
  bool allowed = false;
  bool dirty = false;  // uncommitted changes or untracked files
  std::optional<std::string> reason;
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(ThreadProbe, (), (allowed, dirty, reason))

// Whether a run still works in, below or above a folder.
using FolderBusy = std::function<bool(const std::string& folder)>;

// The folder that holds every copy: <data>/threads.
std::filesystem::path copies_folder(const std::filesystem::path& data_dir);

// Makes the run's copy (or hands on the copy of `earlier_run`), not yet recorded.
Result<RunCopy> make_run_copy(const std::string& git, app::Database& db, const std::filesystem::path& data_dir,
                              const std::string& run_id, const std::string& project_folder, const std::string& task,
                              const std::optional<std::string>& earlier_run = {});

// Writes the copy's row (replacing one of the same run). The caller holds the database lock.
Status record_copy(app::Connection& db, const ThreadRecord& rec);
// Throws away a copy a failed start left behind (only one made now) and marks it removed.
void discard_copy(app::AppState& st, const ThreadRecord& rec, bool created);

// The copy's canonical folder when `path` is a direct child of the copies folder, else "Refusing
// to remove {path}: it is not a copy made by Morrowvane.". Guards every deletion of a copy.
Result<std::filesystem::path> checked_copy_path(const std::filesystem::path& data_dir, const std::string& path);

// Sets removed_at of the live row with this path (errors ignored). The caller holds the lock.
void mark_copy_removed(app::Connection& db, const std::string& path);

// Removes the copy's worktree (never its branch). Without force a copy with changes is kept.
Result<CopyRemoval> remove_copy(const std::string& git, const std::filesystem::path& data_dir, const ThreadRecord& rec,
                                bool force);

// Stops what serves a copy's folder (its static preview and dev server) before it goes.
using StopServers = std::function<void(const std::string& folder)>;

// Removes a run's copy unless a run still works in it, and marks it removed.
Result<CopyRemoval> remove_thread_copy(app::AppState& st, const std::string& run_id, bool force, const FolderBusy& busy,
                                       const StopServers& stop_servers = {});

// The copy of a run, or nothing for a run without one.
std::optional<ThreadInfo> thread_info_for_run(app::AppState& st, const std::string& run_id);

// Whether the project can get a copy (a repository with a first commit), and whether it is dirty.
ThreadProbe probe_project(const std::string& git, const std::string& project_path);

// Start-up: every live copy whose folder no longer exists is marked removed.
void mark_gone_copies(app::AppState& st);

}  // namespace mv::threads
