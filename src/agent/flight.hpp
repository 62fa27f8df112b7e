#pragma once
// The flight record of a run: its events turned into steps (text, tool calls with their results
// and durations, approvals, file changes, notes, errors, the end), each with its time offset, the
// files changed, the tokens and cost used and the meter's stage so far; the first failure and
// the slowest tool step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"
#include "usage/rows.hpp"

namespace mv::agent::flight {

// One step of the record, as the page shows it.
struct FlightStep {
  std::uint64_t index = 0;
  std::uint64_t seq = 0;
  std::string at;
  std::uint64_t offset_ms = 0;
  std::string kind;
  std::string label;
  std::optional<bool> ok;
  std::optional<std::uint64_t> duration_ms;
  std::uint32_t files_so_far = 0;
  std::uint64_t input_tokens_so_far = 0;
  std::uint64_t output_tokens_so_far = 0;
  std::optional<double> cost_so_far;
  std::string stage;
  std::optional<std::string> detail;

  // As the page reads it: every listed member, in order.
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(FlightStep, (),
                      (index, seq, at, offset_ms, kind, label, ok, duration_ms, files_so_far, input_tokens_so_far,
                       output_tokens_so_far, cost_so_far, stage, detail))

// The run's totals; `cost` absent when no price was known, `cost_partial` when some were missing.
struct FlightTotals {
  std::uint32_t tool_calls = 0;
  std::uint32_t failed_tools = 0;
  std::uint32_t files = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;

  // As the page reads it: every listed member, in order.
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(FlightTotals, (),
                      (tool_calls, failed_tools, files, input_tokens, output_tokens, cost, cost_partial))

// The whole record of one run; first_failure and slowest are indexes into steps.
struct FlightRecord {
  std::vector<FlightStep> steps;
  std::string started_at;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> first_failure;
  std::optional<std::uint64_t> slowest;
  FlightTotals totals;

  // As the page reads it: every listed member, in order.
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(FlightRecord, (), (steps, started_at, duration_ms, first_failure, slowest, totals))

// Trimmed; up to the first line feed (a carriage return before it dropped); trimmed; n characters.
std::string first_line(std::string_view text, std::size_t n);
// Ordered by `at`, rows with equal times keeping their order.
std::vector<usage::UsageRow> sort_usage(std::vector<usage::UsageRow> rows);

// `project` is the run's folder: a file a tool's call names by its full path in it and a file
// event by its path in the folder count once.
FlightRecord build(const std::vector<runs::StoredEvent>& events, runs::Harness harness,
                   const std::vector<usage::UsageRow>& usage, const std::string& project = {});

// The record of a live or stored run, or "No agent session with id {}.".
Result<FlightRecord> agent_flight(app::AppState& st, runs::LiveRuns& live, const std::string& id);

}  // namespace mv::agent::flight
