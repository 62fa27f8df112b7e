/*
 * Stores each eval run as one JSON text in a row and adds up the results of its tasks. Rows are
 * read back through a decoder that turns unusable text into nothing, so one bad row does not spoil
 * a listing. Writes report a database failure to the caller, while reads answer with whatever they
 * could get.
 */
#include "evals/runs.hpp"

#include <cmath>
#include <exception>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/time.hpp"

namespace mv::evals {

namespace {

constexpr std::string_view kHarnesses[] = {"wren",   "claude",   "codex", "gemini",
                                           "cursor", "opencode", "grok",  "antigravity"};

std::optional<EvalRun> read_text(const std::string& text) {
  // A repeated key makes the whole text unreadable instead of letting one of its values win
  // silently.
  auto doc = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!doc) return std::nullopt;
  try {
    return EvalRun::from_json(*doc);
  } catch (const json::DecodeError&) { return std::nullopt; }
}

}  // namespace

bool is_harness(const std::string& id) {
  for (auto h : kHarnesses)
    if (h == id) return true;
  return false;
}

json::Ordered TaskResult::to_json() const { return json::write_record(*this); }
TaskResult TaskResult::from_json(const json::Ordered& v) { return json::read_record<TaskResult>(v); }
json::Ordered EvalTotals::to_json() const { return json::write_record(*this); }
EvalTotals EvalTotals::from_json(const json::Ordered& v) { return json::read_record<EvalTotals>(v); }
json::Ordered EvalRun::to_json() const { return json::write_record(*this); }
EvalRun EvalRun::from_json(const json::Ordered& v) { return json::read_record<EvalRun>(v); }

void json_check(const EvalRun& run, std::string_view member) {
  if (member == "harness" && !is_harness(run.harness)) throw json::DecodeError("unknown variant `" + run.harness + "`");
}

// The cost covers the priced results only. One result at 0.02 and a failed one with 500 input
// tokens but no price give cost 0.02 with cost_partial true. An "error" result with no tokens has
// nothing to price, so it does not make the cost partial. When no result has a price, cost stays
// absent and cost_partial false.
EvalTotals compute_totals(const std::vector<TaskResult>& results) {
  EvalTotals t;
  bool some_cost = false, some_missing = false;
  double cost = 0;
  for (const auto& r : results) {
    if (r.status == "pass") ++t.passed;
    ++t.total;
    t.duration_ms += r.duration_ms;
    t.input_tokens += r.input_tokens;
    t.output_tokens += r.output_tokens;
    if (r.cost) {
      some_cost = true;
      cost += *r.cost;
    } else if (!(r.status == "error" && r.input_tokens == 0 && r.output_tokens == 0)) {
      some_missing = true;
    }
  }
  t.pass_rate = t.total ? static_cast<double>(t.passed) / t.total : 0.0;
  if (some_cost) t.cost = cost;
  t.cost_partial = some_cost && some_missing;
  return t;
}

Status save_run(app::Connection& db, const EvalRun& run) {
  try {
    const std::string text = json::write(run.to_json());
    // The update leaves created_at and the rowid alone, so saving a run again does not move it in
    // the order used for pruning and listing.
    SQLite::Statement up(db,
                         "INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3) "
                         "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
    up.bind(1, run.id);
    up.bind(2, text);
    up.bind(3, run.started_at);
    up.exec();
    // LIMIT -1 means no limit, so the inner query yields every row after the newest kKeptRuns:
    // with 103 rows, the three oldest go. The rowid settles equal start times, the later insert
    // counting as newer.
    SQLite::Statement prune(db,
                            "DELETE FROM eval_runs WHERE id IN (SELECT id FROM eval_runs "
                            "ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)");
    prune.bind(1, kKeptRuns);
    prune.exec();
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  return {};
}

std::vector<EvalRun> list_runs(app::Connection& db) {
  std::vector<EvalRun> runs;
  try {
    SQLite::Statement st(db, "SELECT json FROM eval_runs ORDER BY created_at DESC, rowid DESC");
    while (st.executeStep()) {
      std::string text;
      // Caught per row, so an unreadable column skips that row; the outer handler would end the
      // list.
      try {
        text = app::column_text(st, 0);
      } catch (const std::exception&) { continue; }
      if (auto run = read_text(text)) runs.push_back(std::move(*run));
    }
  } catch (const std::exception&) {
    // A database failure ends the list here.
  }
  return runs;
}

std::optional<EvalRun> get_run(app::Connection& db, const std::string& id) {
  try {
    SQLite::Statement st(db, "SELECT json FROM eval_runs WHERE id = ?1");
    st.bind(1, id);
    if (!st.executeStep()) return std::nullopt;
    return read_text(app::column_text(st, 0));
  } catch (const std::exception&) { return std::nullopt; }
}

Status delete_run(app::Connection& db, const std::string& id) {
  try {
    SQLite::Statement st(db, "DELETE FROM eval_runs WHERE id = ?1");
    st.bind(1, id);
    st.exec();
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  return {};
}

// list_runs has read everything into memory before the first save, so no query is open on the
// table while rows change. A run whose save fails is not counted and keeps its stored state.
int stop_left_running(app::Connection& db) {
  int n = 0;
  for (EvalRun run : list_runs(db)) {
    if (run.state != "running") continue;
    run.state = "stopped";
    run.finished_at = time::now_rfc3339();
    if (save_run(db, run)) ++n;
  }
  return n;
}

}  // namespace mv::evals
