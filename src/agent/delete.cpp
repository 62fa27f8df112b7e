/*
 * Deletes ended runs with what is kept for them: database rows, the live entry, the screenshots
 * folder and, if asked, the run's git working copy. delete_run makes its checks, removes the copy,
 * deletes the rows in one transaction and only then drops the live entry and the screenshots.
 * clear_finished puts each ended run through delete_run without removing copies and gathers the
 * refusals. Terminals are closed by a separate call, which the delete command makes after a
 * successful delete.
 */
#include "agent/delete.hpp"

#include "preview/registry.hpp"

#include <SQLiteCpp/Transaction.h>

#include "base/files.hpp"
#include "runs/sessions.hpp"
#include "ship/thread_record.hpp"
#include "terminal/sessions.hpp"
#include "threads/copies.hpp"

namespace mv::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStillWorking = "This run is still working. Stop it first.";

// Falls back to the given path when it cannot be resolved, for example because it does not exist.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// The callback holds the preview registry itself, taken now, so it does not need the app handle
// later. Without a registry it does nothing.
CopyFolderCallback stop_copy_previews(app::AppHandle& app) {
  return [previews = app.state<preview::PreviewRegistry>()](const std::string& folder) {
    if (previews) preview::stop_folder_servers(*previews, folder);
  };
}

// before_removal may be empty; it is called with the copy's work folder just before git removes
// the copy.
Status delete_run(runs::LiveRuns& live, app::AppState& st, const std::string& id, bool remove_copy,
                  const CopyFolderCallback& before_removal) {
  std::string state;
  if (auto run = live.find(id)) {
    if (!run->finished.load()) return fail(ErrorCode::refused, kStillWorking);
    state = run->with_state([](runs::RunState& s) { return s.summary.state; });
  } else {
    auto found = st.db.with([&](app::Connection& db) -> std::optional<std::string> {
      try {
        SQLite::Statement q(db, "SELECT state FROM agent_runs WHERE id = ?1");
        q.bind(1, id);
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getString();
      } catch (const std::exception&) { return std::nullopt; }
    });
    if (!found) return fail(ErrorCode::not_found, "That run no longer exists.");
    state = *found;
  }
  // Also covers a run known only from the database, whose stored state may not be final.
  if (!runs::is_final_state(state)) return fail(ErrorCode::refused, kStillWorking);

  // The screenshots folder: only a direct child of the previews folder is ever removed.
  const fs::path shots = screenshots_dir(st.data_dir, id);
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as present and is refused below.
  const bool has_shots = fs::exists(fs::symlink_status(shots, ec));
  if (has_shots) {
    const fs::path root = canonical_or_given(st.data_dir / "previews");
    std::error_code cec;
    // Links are resolved on both sides before comparing. A previews entry that links to a folder
    // elsewhere resolves to that folder, whose parent is not the previews folder, and the delete
    // is refused before anything is removed.
    const fs::path canon = fs::canonical(shots, cec);
    if (cec || canon == root || !files::is_within(root, canon) || canon.parent_path() != root)
      return fail(ErrorCode::outside, "Refusing to remove screenshots: the folder is not inside the previews folder.");
  }

  auto copy = st.db.with([&](app::Connection& db) { return ship::find_thread(db, id); });
  if (copy && !copy->removed()) {
    // Counts the other runs that use the same copy. If there is one, the copy stays on disk and
    // only this run's own data is deleted.
    auto others = st.db.with([&](app::Connection& db) -> std::optional<std::int64_t> {
      try {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM threads WHERE path = ?1 AND run_id <> ?2 AND removed_at IS NULL");
        q.bind(1, copy->path);
        q.bind(2, id);
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getInt64();
      } catch (const std::exception&) { return std::nullopt; }
    });
    if (!others || *others == 0) {
      if (!remove_copy)
        return fail(ErrorCode::refused, "This run still has its own working copy (branch " + copy->branch +
                                            "). Remove the copy too, or use REMOVE COPY first.");
      if (runs::folder_has_active_run(live, copy->path))
        return fail(ErrorCode::refused, "A run is still working in this copy. Stop it first.");
      // Preview servers working in the folder are stopped before git removes it.
      if (before_removal) before_removal(ship::copy_work_folder(*copy).string());
      auto removed = threads::remove_copy("git", st.data_dir, *copy, false);
      if (!removed) return std::move(removed).take_error();
      // The call can succeed without the copy being removed; git's reason is then passed on and
      // the run's rows stay.
      if (!removed->removed)
        return fail(ErrorCode::refused, removed->message.empty() ? "git could not remove the copy." : removed->message);
    }
  }

  Status written = st.db.with([&](app::Connection& db) -> Status {
    try {
      // Leaving the block without commit rolls everything back, so the run loses all of its rows
      // or none.
      SQLite::Transaction tx(db);
      for (const char* sql :
           {"DELETE FROM agent_events WHERE run_id = ?1", "DELETE FROM agent_checkpoints WHERE run_id = ?1",
            "DELETE FROM ship_records WHERE run_key = ?1", "DELETE FROM threads WHERE run_id = ?1",
            "DELETE FROM agent_runs WHERE id = ?1"}) {
        SQLite::Statement q(db, sql);
        q.bind(1, id);
        q.exec();
      }
      tx.commit();
    } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
    return {};
  });
  if (!written) return written;
  // Comes after the commit, so a failed write leaves the live entry in place. The screenshots go
  // last and their result is ignored: the run is already deleted by then.
  live.erase(id);
  if (has_shots) (void)files::remove_tree(shots);
  return {};
}

// The shape the page receives, for example {"deleted": 2, "skipped": [{"id": "a", "reason":
// "..."}]}.
json::Ordered ClearResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["deleted"] = deleted;
  json::Ordered list = json::Ordered::array();
  for (const auto& s : skipped) {
    json::Ordered e = json::Ordered::object();
    e["id"] = s.id;
    e["reason"] = s.reason;
    list.push_back(std::move(e));
  }
  o["skipped"] = std::move(list);
  return o;
}

// Walks the live runs first and then the stored ones. Without a project, the runs of every project
// are taken.
ClearResult clear_finished(runs::LiveRuns& live, app::AppState& st, const std::optional<std::string>& project) {
  std::vector<runs::AgentSessionSummary> walk = runs::live_summaries(live);
  std::set<std::string> live_ids;
  for (const auto& s : walk) live_ids.insert(s.id);
  auto stored = st.db.with([&](app::Connection& db) { return runs::run_store::run_summaries_select(db, live_ids); });
  walk.insert(walk.end(), stored.begin(), stored.end());
  ClearResult out;
  for (const auto& s : walk) {
    // Runs still working, or of another project, are passed over and do not appear among the
    // skipped.
    if (!runs::is_final_state(s.state)) continue;
    if (project && s.project_path != *project) continue;
    // Never removes a working copy: a run that is the only one using its copy is refused and
    // listed as skipped with that reason. The walk goes on after a refusal.
    Status d = delete_run(live, st, s.id, false, nullptr);
    if (d) ++out.deleted;
    else out.skipped.push_back({s.id, d.error()});
  }
  return out;
}

// Closes the run's own terminals and, when a copy folder is given, those opened under that folder
// too.
void close_run_terminals(app::AppState& st, const std::string& run_id, const std::optional<std::string>& copy_folder) {
  auto terms = terminal::terminal_state(st);
  terminal::terminal_close_run(*terms, run_id);
  if (copy_folder) terminal::terminal_close_under(*terms, *copy_folder);
}

}  // namespace mv::agent
