/*
 * Marks unfinished runs as interrupted, at exit through the live runs' events and at start
 * directly in the database. Either way a note comes first and the final status last.
 */
#include "runs/interrupted.hpp"

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "runs/internal/store.hpp"

namespace mv::runs {

namespace {

Status mark_all(app::Connection& db) {
  std::vector<std::string> ids;
  try {
    SQLite::Statement st(db, "SELECT id FROM agent_runs WHERE state NOT IN ('done','failed','stopped','interrupted')");
    while (st.executeStep()) {
      // An unreadable id skips only its row; a failing step ends the repair.
      try {
        ids.push_back(app::column_text(st, 0));
      } catch (const SQLite::Exception&) {}
    }
  } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
  // The statement is already gone here, so no read is open while the appends write.
  for (const auto& id : ids) {
    auto run = run_store::load_run(db, id);
    if (!run) continue;
    AgentSessionSummary& summary = run->second;
    summary.state = kInterrupted;
    if (Status s = run_store::append_event(db, id, summary, event::Note{kInterruptedNote}); !s) return s;
    if (Status s = run_store::append_event(db, id, summary, event::Status{kInterrupted}); !s) return s;
  }
  return {};
}

}  // namespace

void interrupt_live_runs(LiveRuns& runs) {
  for (const LiveRunPtr& run : runs.all()) {
    // A stop cancels this token before it records "stopped", so the state alone could still look
    // unfinished.
    if (run->stop.cancelled()) continue;
    const bool open = run->with_state([](RunState& st) { return !is_final_state(st.summary.state); });
    if (!open) continue;
    std::vector<AgentEvent> marks;
    marks.emplace_back(event::Note{kInterruptedNote});
    marks.emplace_back(event::Status{kInterrupted});
    // Both events are added under one hold of the state lock, so no other event falls between
    // them.
    push_events(*run, std::move(marks));
  }
}

Status mark_interrupted_runs(app::AppState& app) {
  Status s = app.db.with([](app::Connection& db) { return mark_all(db); });
  if (!s) run_store::save_failure_report(app).report(s.error());
  return s;
}

}  // namespace mv::runs
