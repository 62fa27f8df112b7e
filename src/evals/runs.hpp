#pragma once
// Eval run records and their store. A run lives as one compact JSON text in the `eval_runs`
// table (created at start-up); the newest 100 are kept. The autopilot's candidate list reads
// `model`, `state`, `harness`, `totals.total` and the results' `duration_ms`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/version.hpp"

namespace mv::evals {

// The version an eval run records, and how many runs the history keeps.
inline const char* const kAppVersion = mv::kVersion;
inline constexpr int kKeptRuns = 100;

// True for the eight agent ids ("wren", "claude", "codex", "gemini", "cursor", "opencode",
// "grok", "antigravity").
bool is_harness(const std::string& id);

// One task's result in an eval run.
struct TaskResult {
  std::string task_id;
  std::string title;
  std::string status = "error";  // "pass", "fail", "timeout" or "error"
  std::optional<std::string> run_id;
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  std::string stage = "planned";
  std::string check_output;
  std::optional<std::string> error;
  std::optional<std::string> workspace;
  // from_json throws json::DecodeError; to_json writes the listed members.
  json::Ordered to_json() const;
  static TaskResult from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(TaskResult, (),
                      (task_id, title, status, run_id, duration_ms, steps, tool_calls, input_tokens, output_tokens,
                       cost, stage, check_output, error, workspace))

// An eval run's totals; `cost` absent when no price was known, `cost_partial` when some were.
struct EvalTotals {
  std::uint32_t passed = 0;
  std::uint32_t total = 0;  // the number of results
  double pass_rate = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;
  // from_json throws json::DecodeError; to_json writes the listed members.
  json::Ordered to_json() const;
  static EvalTotals from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(EvalTotals, (),
                      (passed, total, pass_rate, duration_ms, input_tokens, output_tokens, cost, cost_partial))

// One eval run as stored and as the history lists it.
struct EvalRun {
  std::string id;
  std::string suite;
  std::uint32_t suite_version = 0;
  std::string model;
  std::string harness = "wren";
  std::string label;
  std::string app_version = kAppVersion;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string state = "running";  // "running", "done" or "stopped"
  std::vector<TaskResult> results;
  EvalTotals totals;
  json::Ordered to_json() const;
  // Throws json::DecodeError when a required field is missing or null, a value has the wrong
  // kind, or harness is not one of the eight ids. Unknown keys are ignored.
  static EvalRun from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(EvalRun, (),
                      (id, suite, suite_version, model, harness, label, app_version, started_at, finished_at, state,
                       results, totals))
// The harness is checked as soon as it is read, before the members after it.
void json_check(const EvalRun& run, std::string_view member);

// The totals over a list of results.
EvalTotals compute_totals(const std::vector<TaskResult>& results);

// The store; the caller holds the database lock.
// Inserts or replaces the run's JSON (created_at stays the first started_at), then keeps the
// newest 100 rows. Fails with "Database error: ...".
Status save_run(app::Connection& db, const EvalRun& run);
// Every readable run, newest first (created_at descending, then the latest inserted); rows
// that cannot be read are left out; never fails.
std::vector<EvalRun> list_runs(app::Connection& db);
// The readable run with that id, or nothing.
std::optional<EvalRun> get_run(app::Connection& db, const std::string& id);
Status delete_run(app::Connection& db, const std::string& id);

// Start-up: every stored run still "running" becomes "stopped" with finished_at now; results
// stay as they are. Returns how many were changed.
int stop_left_running(app::Connection& db);

}  // namespace mv::evals
