#include "evals/runs.hpp"

#include <cmath>
#include <exception>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/time.hpp"

namespace mv::evals {

namespace {

constexpr std::string_view kHarnesses[] = {"wren", "claude", "codex", "gemini", "cursor", "opencode", "grok",
                                           "antigravity"};

std::optional<EvalRun> read_text(const std::string& text) {
  auto doc = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!doc) return std::nullopt;
  try {
    return EvalRun::from_json(*doc);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_harness(const std::string& id) {
  for (auto h : kHarnesses)
    if (h == id) return true;
  return false;
}

json::Ordered TaskResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["task_id"] = task_id;
  o["title"] = title;
  o["status"] = status;
  o["run_id"] = json::or_null(run_id);
  o["duration_ms"] = duration_ms;
  o["steps"] = steps;
  o["tool_calls"] = tool_calls;
  o["input_tokens"] = input_tokens;
  o["output_tokens"] = output_tokens;
  o["cost"] = json::or_null(cost);
  o["stage"] = stage;
  o["check_output"] = check_output;
  o["error"] = json::or_null(error);
  o["workspace"] = json::or_null(workspace);
  return o;
}

TaskResult TaskResult::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  TaskResult r;
  r.task_id = f.req<std::string>("task_id");
  r.title = f.req<std::string>("title");
  r.status = f.req<std::string>("status");
  r.run_id = f.opt<std::string>("run_id");
  r.duration_ms = f.req<std::uint64_t>("duration_ms");
  r.steps = f.req<std::uint32_t>("steps");
  r.tool_calls = f.req<std::uint32_t>("tool_calls");
  r.input_tokens = f.req<std::uint64_t>("input_tokens");
  r.output_tokens = f.req<std::uint64_t>("output_tokens");
  r.cost = f.opt<double>("cost");
  r.stage = f.req<std::string>("stage");
  r.check_output = f.req<std::string>("check_output");
  r.error = f.opt<std::string>("error");
  r.workspace = f.opt<std::string>("workspace");
  return r;
}

json::Ordered EvalTotals::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["passed"] = passed;
  o["total"] = total;
  o["pass_rate"] = pass_rate;
  o["duration_ms"] = duration_ms;
  o["input_tokens"] = input_tokens;
  o["output_tokens"] = output_tokens;
  o["cost"] = json::or_null(cost);
  o["cost_partial"] = cost_partial;
  return o;
}

EvalTotals EvalTotals::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  EvalTotals t;
  t.passed = f.req<std::uint32_t>("passed");
  t.total = f.req<std::uint32_t>("total");
  t.pass_rate = f.req<double>("pass_rate");
  t.duration_ms = f.req<std::uint64_t>("duration_ms");
  t.input_tokens = f.req<std::uint64_t>("input_tokens");
  t.output_tokens = f.req<std::uint64_t>("output_tokens");
  t.cost = f.opt<double>("cost");
  t.cost_partial = f.req<bool>("cost_partial");
  return t;
}

json::Ordered EvalRun::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["suite"] = suite;
  o["suite_version"] = suite_version;
  o["model"] = model;
  o["harness"] = harness;
  o["label"] = label;
  o["app_version"] = app_version;
  o["started_at"] = started_at;
  o["finished_at"] = json::or_null(finished_at);
  o["state"] = state;
  json::Ordered r = json::Ordered::array();
  for (const auto& x : results) r.push_back(x.to_json());
  o["results"] = std::move(r);
  o["totals"] = totals.to_json();
  return o;
}

EvalRun EvalRun::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  EvalRun run;
  run.id = f.req<std::string>("id");
  run.suite = f.req<std::string>("suite");
  run.suite_version = f.req<std::uint32_t>("suite_version");
  run.model = f.req<std::string>("model");
  run.harness = f.req<std::string>("harness");
  if (!is_harness(run.harness)) throw json::DecodeError("unknown variant `" + run.harness + "`");
  run.label = f.req<std::string>("label");
  run.app_version = f.req<std::string>("app_version");
  run.started_at = f.req<std::string>("started_at");
  run.finished_at = f.opt<std::string>("finished_at");
  run.state = f.req<std::string>("state");
  run.results = f.req<std::vector<TaskResult>>("results");
  run.totals = f.req<EvalTotals>("totals");
  return run;
}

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
    SQLite::Statement up(db,
                         "INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3) "
                         "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
    up.bind(1, run.id);
    up.bind(2, text);
    up.bind(3, run.started_at);
    up.exec();
    SQLite::Statement prune(db,
                            "DELETE FROM eval_runs WHERE id IN (SELECT id FROM eval_runs "
                            "ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)");
    prune.bind(1, kKeptRuns);
    prune.exec();
  } catch (const std::exception& e) {
    return app::db_failure(e.what());
  }
  return {};
}

std::vector<EvalRun> list_runs(app::Connection& db) {
  std::vector<EvalRun> runs;
  try {
    SQLite::Statement st(db, "SELECT json FROM eval_runs ORDER BY created_at DESC, rowid DESC");
    while (st.executeStep()) {
      std::string text;
      try {
        text = app::column_text(st, 0);
      } catch (const std::exception&) {
        continue;
      }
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
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status delete_run(app::Connection& db, const std::string& id) {
  try {
    SQLite::Statement st(db, "DELETE FROM eval_runs WHERE id = ?1");
    st.bind(1, id);
    st.exec();
  } catch (const std::exception& e) {
    return app::db_failure(e.what());
  }
  return {};
}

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
