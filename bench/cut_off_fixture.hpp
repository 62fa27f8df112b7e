#pragma once
// The cut-off list's benchmark runs, shared by bench_platform.cpp (in process) and
// bench/programs/cut_off_fixture.cpp (for bench/cut_off_vs_sqlite3.sh), with the statement the
// `sqlite3` program runs as the list's peer.
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "app/app_state.hpp"
#include "base/time.hpp"
#include "runs/interrupted.hpp"
#include "runs/records.hpp"

namespace mv::bench {

// 200 interrupted runs of 10 000 events each, the last two the start-up repair's marks.
inline void fill_cut_off_200x10k(app::AppState& state) {
  const std::string now = time::now_rfc3339();
  const std::string text = runs::AgentEvent(runs::event::AssistantText{"Reading src/main.rs"}).serialize();
  const std::string note = runs::AgentEvent(runs::event::Note{runs::kInterruptedNote}).serialize();
  const std::string status = runs::AgentEvent(runs::event::Status{runs::kInterrupted}).serialize();
  state.db.with([&](app::Connection& db) {
    SQLite::Transaction tx(db);
    SQLite::Statement run(db,
                          "INSERT INTO agent_runs (id, config, summary, state, created_at, updated_at, last_seq) "
                          "VALUES (?1, ?2, ?3, 'interrupted', ?4, ?4, 9999)");
    SQLite::Statement ev(db, "INSERT INTO agent_events (run_id, seq, at, event) VALUES (?1, ?2, ?3, ?4)");
    for (int r = 0; r < 200; ++r) {
      const std::string id = "run-" + std::to_string(r);
      runs::AgentConfig c;
      c.project_path = "/p";
      c.objective = "objective " + id;
      runs::AgentSessionSummary sm;
      sm.id = id;
      sm.objective = c.objective;
      sm.project_path = c.project_path;
      sm.state = runs::kInterrupted;
      sm.started_at = now;
      run.bind(1, id);
      run.bind(2, c.serialize());
      run.bind(3, sm.serialize());
      run.bind(4, now);
      run.exec();
      run.reset();
      for (int i = 0; i < 10000; ++i) {
        ev.bind(1, id);
        ev.bind(2, i);
        ev.bind(3, now);
        ev.bind(4, i == 9998 ? note : i == 9999 ? status : text);
        ev.exec();
        ev.reset();
      }
    }
    tx.commit();
    // The rows moved from the write-ahead log into the database file, so that every benchmark
    // reading them (whichever runs first) finds the same steady state.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
}

inline std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The list's statement as the `sqlite3` program runs it: each interrupted run's newest event
// that is not a mark, with the columns the list answers, the marks written in as SQL literals.
inline std::string cut_off_sqlite3_statement() {
  const std::string note = runs::AgentEvent(runs::event::Note{runs::kInterruptedNote}).serialize();
  const std::string status = runs::AgentEvent(runs::event::Status{runs::kInterrupted}).serialize();
  return "SELECT r.summary, r.config, (SELECT e.at FROM agent_events e WHERE e.run_id = r.id AND e.event <> " +
         sql_literal(status) + " AND e.event <> " + sql_literal(note) +
         " ORDER BY e.seq DESC LIMIT 1), r.created_at, r.id FROM agent_runs r WHERE r.state = 'interrupted'";
}

}  // namespace mv::bench
