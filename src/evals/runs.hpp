#pragma once
// Saved eval runs, as far as other subsystems read them (the autopilot's candidate list). The
// runs live as JSON texts in the `eval_runs` table; the eval runner that writes them owns the
// full record.

#include <cstdint>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::evals {

// One task's result; only its duration is read here.
struct TaskResult {
  std::uint64_t duration_ms = 0;
};

struct EvalTotals {
  std::uint32_t passed = 0;
  std::uint32_t total = 0;  // the number of tasks
  double pass_rate = 0;
};

// The fields of a saved run that readers outside the evals use. Unknown members are ignored.
struct EvalRun {
  std::string model;
  std::string suite;
  std::string state;           // "running", "done" or "stopped"
  std::string harness = "wren";  // the built-in agent, or an external agent's id; "wren" when absent
  std::vector<TaskResult> results;
  EvalTotals totals;

  // Throws json::DecodeError when model, suite, state or totals is missing or of the wrong type,
  // or harness is not one of the known agent ids.
  static EvalRun from_json(const json::Ordered& v);
};

// Every saved run, newest first (created_at descending, then the most recently inserted). A row
// whose JSON cannot be read is skipped; a database failure ends the list there. The caller holds
// the database lock.
std::vector<EvalRun> list_runs(app::Connection& db);

}  // namespace mv::evals
