#pragma once
// Two stored eval runs side by side, task by task: A the baseline, B the run under test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evals/runs.hpp"

namespace mv::evals {

// One task of two runs side by side; the deltas are b minus a, absent when either lacks it.
struct TaskComparison {
  std::string task_id;
  std::string title;
  std::optional<std::string> a_status;
  std::optional<std::string> b_status;
  std::string change;  // regressed, error, fixed, only_a, only_b, same_fail, same_pass
  std::optional<std::int64_t> duration_delta_ms;
  std::optional<std::int64_t> tokens_delta;
  std::optional<double> cost_delta;
  json::Ordered to_json() const;
};

// Two eval runs compared, task by task, with the totals' deltas (b minus a).
struct EvalComparison {
  EvalRun a;  // only id, label, model, harness, started_at and totals are written
  EvalRun b;
  std::vector<TaskComparison> tasks;
  std::uint32_t regressions = 0;
  std::uint32_t fixes = 0;
  std::uint32_t shared_tasks = 0;
  double shared_pass_rate_a = 0;
  double shared_pass_rate_b = 0;
  double pass_rate_delta = 0;
  std::uint64_t median_duration_a_ms = 0;
  std::uint64_t median_duration_b_ms = 0;
  std::int64_t median_duration_delta_ms = 0;
  std::int64_t tokens_delta = 0;
  std::optional<double> cost_delta;
  json::Ordered to_json() const;
};

// "regressed" 0, "error" 1, "fixed" 2, "only_a"/"only_b" 3, "same_fail" 4, anything else 5.
int change_rank(const std::string& change);
EvalComparison compare_runs(const EvalRun& a, const EvalRun& b);
// The command: both runs read under the caller's lock; "No eval run with id <id>." (A first).
Result<EvalComparison> compare(app::Connection& db, const std::string& a, const std::string& b);

}  // namespace mv::evals
