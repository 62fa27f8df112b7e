/*
 * Grades probe results and keeps them as two JSON settings: a map from model to its latest result,
 * and a list with the newest first. Stored values become typed records through the from_setting
 * decoders, and changes go back through results_value and history_value. record_result and clear
 * hold one lock per application state across their work; the load functions and snapshot take
 * none. Undecodable settings end as empty collections, while a failed write comes back as a
 * Status.
 */
#include "lab/results.hpp"

#include <mutex>

#include "app/app_state.hpp"
#include "base/time.hpp"
#include "lab/runs.hpp"

namespace mv::lab {

namespace {

constexpr const char* kResultsKey = "lab_results";
constexpr const char* kHistoryKey = "lab_history";

// The settings take a json::Value while the records write json::Ordered, hence the conversion at
// the end.
json::Value results_value(const std::map<std::string, LabResult>& results) {
  json::Ordered o = json::Ordered::object();
  for (const auto& [model, r] : results) o[model] = r.to_json();
  return json::to_sorted(o);
}

json::Value history_value(const std::vector<HistoryEntry>& history) {
  json::Ordered a = json::Ordered::array();
  for (const auto& h : history) a.push_back(h.to_json());
  return json::to_sorted(a);
}

}  // namespace

std::string LabResult::grade_of(const std::string& tool_call, double tokens_per_second) {
  // A native call at 20.0 tokens per second grades "A", at 19.9 "B". For the other kinds speed
  // does not count: a text call at 80 is still "C".
  if (tool_call == "native") return tokens_per_second >= kGradeASpeed ? "A" : "B";  // NaN fails the test: "B"
  if (tool_call == "text") return "C";
  return "F";
}

LabResult LabResult::make(std::string tool_call, double tokens_per_second, double first_token, std::uint64_t context) {
  LabResult r;
  // Graded before the next line moves tool_call away; after the move its content is unspecified.
  r.grade = grade_of(tool_call, tokens_per_second);
  r.tool_call = std::move(tool_call);
  r.tokens_per_second = tokens_per_second;
  r.first_token = first_token;
  r.context = context;
  r.tested = time::now_rfc3339();
  return r;
}

LabResult LabResult::from_json(const json::Ordered& v) { return json::read_record<LabResult>(v); }
json::Ordered LabResult::to_json() const { return json::write_record(*this); }
HistoryEntry HistoryEntry::from_json(const json::Ordered& v) { return json::read_record<HistoryEntry>(v); }
json::Ordered HistoryEntry::to_json() const { return json::write_record(*this); }

std::map<std::string, LabResult> results_from_setting(const json::Value& value) {
  std::map<std::string, LabResult> out;
  if (!value.is_object()) return out;
  try {
    for (auto it = value.begin(); it != value.end(); ++it)
      out.emplace(it.key(), LabResult::from_json(json::to_ordered(it.value())));
  } catch (const json::DecodeError&) { return {}; }
  return out;
}

std::vector<HistoryEntry> history_from_setting(const json::Value& value) {
  std::vector<HistoryEntry> out;
  if (!value.is_array()) return out;
  try {
    for (const auto& e : value) out.push_back(HistoryEntry::from_json(json::to_ordered(e)));
  } catch (const json::DecodeError&) { return {}; }
  return out;
}

// Takes no lock, because record_result calls it while holding the results mutex, and a std::mutex
// must not be locked twice by one thread.
std::map<std::string, LabResult> load_results(app::AppState& state) {
  const auto v = state.settings_get(kResultsKey);
  return v ? results_from_setting(*v) : std::map<std::string, LabResult>{};
}

std::vector<HistoryEntry> load_history(app::AppState& state) {
  const auto v = state.settings_get(kHistoryKey);
  return v ? history_from_setting(*v) : std::vector<HistoryEntry>{};
}

Status record_result(app::AppState& state, const std::string& model, const LabResult& result) {
  // Held from the reads to the last write. Without it two probes could both read the old map, and
  // the later write would drop the other's result.
  std::lock_guard lk(setting_locks(state).results);
  auto results = load_results(state);
  auto history = load_history(state);
  results[model] = result;
  history.insert(history.begin(), HistoryEntry{model, result});
  // With 300 entries stored, the insert makes 301 and this drops the last one, the oldest.
  if (history.size() > kHistoryCap) history.resize(kHistoryCap);
  // When this write fails, the history setting is left as it was.
  if (Status s = state.settings_set(kResultsKey, results_value(results)); !s) return s;
  return state.settings_set(kHistoryKey, history_value(history));
}

json::Ordered snapshot(app::AppState& state) {
  json::Ordered results = json::Ordered::object();
  for (const auto& [model, r] : load_results(state)) results[model] = r.to_json();
  json::Ordered history = json::Ordered::array();
  for (const auto& h : load_history(state)) history.push_back(h.to_json());
  return json::Ordered{{"results", std::move(results)}, {"history", std::move(history)}};
}

Status clear(app::AppState& state) {
  // The same lock as in record_result, so a merge under way cannot write its old entries back
  // after the clearing.
  std::lock_guard lk(setting_locks(state).results);
  if (Status s = state.settings_set(kResultsKey, json::Value::object()); !s) return s;
  return state.settings_set(kHistoryKey, json::Value::array());
}

}  // namespace mv::lab
