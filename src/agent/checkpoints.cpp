/*
 * Keeps the earlier state of files a run writes and uses it to reverse those writes. Recording
 * adds a checkpoint to the run's state and then sends the same checkpoint to the store. Both ways
 * of undoing a run share undo_checkpoints, which does the disk work and sorts the checkpoints into
 * undone and kept. Around it they gather the list, delete the stored rows of what was undone and
 * add a note when anything happened. The live path works from the run's memory, the stored path
 * from database rows whose paths it checks first.
 */
#include "agent/checkpoints.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <SQLiteCpp/Transaction.h>

#include "agent/file_tools.hpp"
#include "app/helpers.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "runs/store.hpp"
#include "ship/source.hpp"

namespace mv::agent {

namespace fs = std::filesystem;
using runs::Checkpoint;

namespace {

// The checkpoint of the file, unless it has one (the first checkpoint of a file wins), with
// `also` run under the same lock.
void record_checkpoint(runs::LiveRun& run, WriteSnapshot snapshot, const std::string& rel,
                       const std::function<void(runs::RunState&)>& also) {
  // Filled under the state lock but sent to the store after it is released. It stays empty when
  // the file already has a checkpoint, so nothing is stored twice.
  std::optional<runs::SaveCheckpoint> op;
  run.with_state([&](runs::RunState& st) {
    if (also) also(st);
    // A later snapshot of the same path holds bytes the run itself wrote, so replacing the first
    // would make an undo stop at a halfway state.
    for (const auto& c : st.checkpoints)
      if (c.abs == snapshot.path) return;
    Checkpoint c{rel, snapshot.path, std::move(snapshot.original), false, std::move(snapshot.created_dirs)};
    st.checkpoints.push_back(c);
    op.emplace(runs::SaveCheckpoint{run.id, std::move(c)});
  });
  if (op) runs::store_op(run, std::move(*op));
}

}  // namespace

bool checkpoint_file(runs::LiveRun& run, WriteSnapshot snapshot, const std::string& rel) {
  // Read before the snapshot is moved away on the next line.
  const bool created = !snapshot.original.has_value();
  record_checkpoint(run, std::move(snapshot), rel, [&](runs::RunState& st) {
    // Runs even when the file already has a checkpoint, so a file known only from a failed write
    // is listed once a later write succeeds.
    if (std::find(st.changed_files.begin(), st.changed_files.end(), rel) == st.changed_files.end())
      st.changed_files.push_back(rel);
  });
  return created;
}

void keep_checkpoint(runs::LiveRun& run, WriteSnapshot snapshot, const std::string& rel) {
  record_checkpoint(run, std::move(snapshot), rel, nullptr);
}

namespace {

// Puts the bytes back as the file (created when missing), keeping its mode and links as they
// are; a failed write leaves the file as it was, and what is no regular file by now is refused.
Status write_back(const fs::path& path, const std::string& bytes) {
  if (Status s = write_bytes(path, bytes); !s) return fail(ErrorCode::io, s.error());
  return {};
}

Status remove_created(const fs::path& path) {
  // A file that is already gone counts as removed, so repeating an undo does not fail on it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(ErrorCode::io, os_error_text(errno));
}

}  // namespace

UndoOutcome undo_checkpoints(std::vector<Checkpoint> list) {
  UndoOutcome out;
  std::vector<bool> keep(list.size(), false);
  // Newest first, so nested folders empty from the inside: if a/x.txt created a and later
  // a/b/y.txt created a/b, then a/b goes first and a can follow. The index is unsigned, hence the
  // test before the decrement; an empty list skips the loop.
  for (std::size_t i = list.size(); i-- > 0;) {
    const Checkpoint& c = list[i];
    Status s;
    // Tested before the missing original, because a checkpoint without bytes would otherwise be
    // taken for a file that did not exist, and the file deleted.
    if (c.too_large) {
      s = fail(ErrorCode::io, "the original was too large to keep, so it cannot be restored");
    } else if (!c.original) {
      s = remove_created(c.abs);
      if (s) out.deleted.push_back(c.rel);
    } else {
      s = write_back(c.abs, *c.original);
      if (s) out.restored.push_back(c.rel);
    }
    if (!s) {
      out.errors.push_back(c.rel + ": " + s.error());
      keep[i] = true;
      continue;
    }
    out.undone_abs.push_back(c.abs.string());
    // Innermost folder first. rmdir removes only empty folders, so one that holds other files
    // stays, and that failure is ignored.
    for (auto d = c.created_dirs.rbegin(); d != c.created_dirs.rend(); ++d) (void)::rmdir(d->c_str());
  }
  // A second pass from the front gives the kept checkpoints back in recording order, although the
  // undo ran backwards.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (keep[i]) out.kept.push_back(std::move(list[i]));
  return out;
}

json::Ordered UndoResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["restored"] = restored;
  o["deleted"] = deleted;
  o["errors"] = errors;
  o["not_checkpointed"] = not_checkpointed;
  return o;
}

std::string undo_note(const UndoResult& r) {
  std::string note = std::string(runs::run_store::kUndoNoteLead) + " " + std::to_string(r.restored.size()) +
                     " file(s), deleted " + std::to_string(r.deleted.size()) + ", " + std::to_string(r.errors.size()) +
                     " error(s).";
  if (!r.not_checkpointed.empty()) {
    note += runs::run_store::kUndoLeftLead;
    for (std::size_t i = 0; i < r.not_checkpointed.size(); ++i) note += (i ? ", " : "") + r.not_checkpointed[i];
    note += ".";
  }
  return note;
}

std::vector<std::string> without_checkpoint(const std::vector<std::string>& changed,
                                            const std::vector<runs::Checkpoint>& checkpoints) {
  std::set<std::string> covered;
  for (const auto& c : checkpoints) covered.insert(c.rel);
  std::vector<std::string> out;
  for (const auto& p : changed)
    if (!covered.count(p)) out.push_back(p);
  return out;
}

namespace {

// Files without a checkpoint do not count, so repeating an undo that has nothing left to do adds
// no further note.
bool any(const UndoResult& r) { return !r.restored.empty() || !r.deleted.empty() || !r.errors.empty(); }

// The paths whose checkpoints were undone leave the changed files; those kept after a failure
// stay there, so the page, the ship hints and a follow-up still name them.
void drop_undone(std::vector<std::string>& touched, const UndoOutcome& o) {
  auto undone = [&](const std::string& rel) {
    return std::find(o.restored.begin(), o.restored.end(), rel) != o.restored.end() ||
           std::find(o.deleted.begin(), o.deleted.end(), rel) != o.deleted.end();
  };
  touched.erase(std::remove_if(touched.begin(), touched.end(), undone), touched.end());
}

bool has_dotdot(const fs::path& p) {
  // Compares whole path parts: a/../b matches, a..b does not.
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// One lock per run id for the undo of stored runs; entries go when nobody holds them.
class RunLocks {
 public:
  std::shared_ptr<std::mutex> get(const std::string& id) {
    std::lock_guard lk(m_);
    // Each call first drops the entries of locks nobody holds, so the map does not grow with every
    // run id ever undone.
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second.expired()) it = locks_.erase(it);
      else ++it;
    }
    auto& weak = locks_[id];
    auto lock = weak.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      weak = lock;
    }
    return lock;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

RunLocks& stored_undo_locks() {
  static RunLocks locks;
  return locks;
}

}  // namespace

UndoResult undo_live(runs::LiveRun& run) {
  std::vector<std::string> uncovered;
  std::vector<Checkpoint> list = run.with_state([&](runs::RunState& st) {
    // Must come before the list is emptied, or every changed file would look uncovered.
    uncovered = without_checkpoint(st.changed_files, st.checkpoints);
    return std::exchange(st.checkpoints, {});
  });
  UndoOutcome o = undo_checkpoints(std::move(list));
  if (!o.undone_abs.empty()) runs::store_op(run, runs::DeleteCheckpoints{run.id, o.undone_abs});
  run.with_state([&](runs::RunState& st) {
    // Added to the list instead of assigned, because the run may have recorded new checkpoints
    // while the lock was free.
    st.checkpoints.insert(st.checkpoints.end(), std::make_move_iterator(o.kept.begin()),
                          std::make_move_iterator(o.kept.end()));
    drop_undone(st.changed_files, o);
  });
  UndoResult r{std::move(o.restored), std::move(o.deleted), std::move(o.errors), std::move(uncovered)};
  if (any(r)) runs::push_event(run, runs::event::Note{undo_note(r)});
  return r;
}

Result<UndoResult> undo_stored(app::AppState& st, const std::string& id) {
  auto run_lock = stored_undo_locks().get(id);
  // The guard is declared after the shared pointer, so it unlocks before the mutex can be freed. A
  // second undo of this id waits here and then loads only the rows the first one left.
  std::lock_guard serial(*run_lock);

  struct Loaded {
    fs::path root;
    std::vector<Checkpoint> checkpoints;
    std::vector<std::string> uncovered;
  };
  auto loaded = st.db.with([&](app::Connection& db) -> Result<Loaded> {
    auto run = runs::run_store::load_run(db, id);
    if (!run) return fail(ErrorCode::not_found, runs::no_session_text(id));
    const std::string& project = run->first.project_path;
    std::string root;
    if (auto folder = ship::run_copy_folder(db, id, project)) {
      root = *folder;
    } else if (auto canon = app::canonical_project_path(project)) {
      root = *canon;
    } else {
      root = project;
    }
    auto checkpoints = runs::run_store::load_checkpoints(db, id);
    auto uncovered =
        without_checkpoint(runs::run_store::changed_files_of_events(runs::run_store::load_events(db, id)), checkpoints);
    return Loaded{root, std::move(checkpoints), std::move(uncovered)};
  });
  if (!loaded) return std::move(loaded).take_error();

  std::vector<Checkpoint> inside;
  std::vector<std::string> outside;
  for (auto& c : loaded->checkpoints) {
    const fs::path rel(c.rel);
    // The path must lie under the root and be exactly root plus rel: with root /w/p and rel
    // src/a.c only /w/p/src/a.c passes. Parts of ".." are refused because the comparison does not
    // resolve them.
    if (files::is_within(loaded->root, c.abs) && !has_dotdot(c.abs) && !has_dotdot(rel) &&
        (loaded->root / rel) == c.abs) {
      inside.push_back(std::move(c));
    } else {
      // Reported as an error and never passed to the undo, so its row stays stored.
      outside.push_back(c.rel + ": not inside the project folder, left alone");
    }
  }
  UndoOutcome o = undo_checkpoints(std::move(inside));
  UndoResult r{std::move(o.restored), std::move(o.deleted), std::move(o.errors), std::move(loaded->uncovered)};
  r.errors.insert(r.errors.end(), outside.begin(), outside.end());

  Status written = st.db.with([&](app::Connection& db) -> Status {
    if (!o.undone_abs.empty()) {
      // One transaction for all the rows: a commit per row would cost a disk flush per file.
      try {
        SQLite::Transaction tx(db);
        // Returning before the commit rolls the transaction back, so either all the undone rows go
        // or none.
        if (Status s = runs::run_store::apply(db, runs::DeleteCheckpoints{id, o.undone_abs}); !s) return s;
        tx.commit();
      } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
    }
    if (!any(r)) return {};
    // Loaded again because the database was free during the file work, so the run may have changed
    // or gone since the first read.
    auto run = runs::run_store::load_run(db, id);
    if (!run) return fail(ErrorCode::not_found, runs::no_session_text(id));
    return runs::run_store::append_event(db, id, run->second, runs::event::Note{undo_note(r)});
  });
  if (!written) return std::move(written).take_error();
  return r;
}

Result<UndoResult> undo_all(app::AppState& st, runs::LiveRuns& runs, const std::string& id) {
  if (auto run = runs.find(id)) return undo_live(*run);
  return undo_stored(st, id);
}

}  // namespace mv::agent
