#pragma once
// The lab's probe results: the latest result of every model probed (setting "lab_results") and
// the newest 300 results in order (setting "lab_history"). The automatic model choice, the flow
// host and agent runs read the results; the lab's probes write them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::lab {

// The history keeps this many results.
inline constexpr std::size_t kHistoryCap = 300;
// A native call at this speed or faster grades "A".
inline constexpr double kGradeASpeed = 20.0;

// A probe's result, stored per model.
struct LabResult {
  std::string tool_call;  // "native", "text" or "none"
  double tokens_per_second = 0;
  double first_token = 0;     // seconds until the first generated token
  std::uint64_t context = 0;  // the context length reported; 0 when none
  std::string tested;         // local time of the probe, RFC 3339
  std::string grade;          // "A", "B", "C", "F"

  // A result of now, graded: native at kGradeASpeed or more "A", native "B", text "C", else "F".
  static LabResult make(std::string tool_call, double tokens_per_second, double first_token, std::uint64_t context);
  static std::string grade_of(const std::string& tool_call, double tokens_per_second);

  // All six members of their kinds (integers count as numbers; context a non-negative integer),
  // other members ignored; anything less throws json::DecodeError.
  static LabResult from_json(const json::Ordered& v);
  // The six members in the order above.
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(LabResult, (), (tool_call, tokens_per_second, first_token, context, tested, grade))

// One result of the history.
struct HistoryEntry {
  std::string model;
  LabResult result;
  static HistoryEntry from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(HistoryEntry, (), (model, result))

// All or nothing: the empty map when the value is not an object or any entry is unreadable.
std::map<std::string, LabResult> results_from_setting(const json::Value& value);
// All or nothing: the empty list when the value is not an array or any element is unreadable.
std::vector<HistoryEntry> history_from_setting(const json::Value& value);

// The stored results and history; missing or unreadable settings read as empty.
std::map<std::string, LabResult> load_results(app::AppState& state);
std::vector<HistoryEntry> load_history(app::AppState& state);

// Puts the result under the model and at the front of the history (cut to kHistoryCap), then
// stores the results, then the history. Merges of the whole program are serialised, so two runs
// storing at once keep both. The error is the store's sentence.
Status record_result(app::AppState& state, const std::string& model, const LabResult& result);

// {"results": {...by model id ascending}, "history": [...]}.
json::Ordered snapshot(app::AppState& state);
// Stores {} under "lab_results", then [] under "lab_history".
Status clear(app::AppState& state);

}  // namespace mv::lab
