#pragma once
// What the user configures for the autopilot, and how the stored settings are read.
//
// Settings (JSON values of the settings store):
//   autopilot_mode        a mode word ("economy"); anything else is manual
//   autopilot_task_modes  {"chat","agent","draft"}: "" (follow the global mode), a mode word,
//                         or "model:<id>" (a pinned model)
//   autopilot_mode_cfg    {"local","economy","best","free"}: each mode's rules
// Reading never fails: a missing key, a value of the wrong type or an unknown word gives the
// default, field by field. Nothing here writes settings; the front end does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace mv::autopilot {

struct ScoredCandidate;

// How a task kind's model is chosen.
enum class AutopilotMode { local, economy, best, free, manual };
// Trims Unicode white space, then compares exactly; every other word (and "manual") is manual.
AutopilotMode parse_mode(std::string_view text);
std::string_view mode_name(AutopilotMode mode);

// The three kinds of work a model is chosen for.
enum class AutopilotTask { chat, agent, draft };
// Exact: "chat", "agent", "draft".
std::optional<AutopilotTask> parse_task(std::string_view text);
std::string_view task_name(AutopilotTask task);

// One task's entry: unset (the global mode applies), a mode, or a pinned model id.
struct TaskModeEntry {
  enum class Kind { unset, mode, pinned };
  Kind kind = Kind::unset;
  AutopilotMode mode = AutopilotMode::manual;  // with Kind::mode
  std::string model;                           // with Kind::pinned

  // A task's entry: a mode, or a pinned model.
  static TaskModeEntry with_mode(AutopilotMode m) { return {Kind::mode, m, {}}; }
  static TaskModeEntry pinned_to(std::string id) { return {Kind::pinned, AutopilotMode::manual, std::move(id)}; }
};

// What a mode falls back to when none of its candidates suits.
enum class AutopilotFallback { local, manual, nothing };

// The rules of one of the four configurable modes (manual has none).
struct AutopilotModeConfig {
  std::vector<std::string> prefer;
  std::vector<std::string> never;
  std::uint64_t min_context = 0;
  bool require_tools_chat = false;
  AutopilotFallback fallback = AutopilotFallback::nothing;
  bool allow_remote = false;
  bool rank_by_speed = false;
  std::optional<double> max_price;  // input + output, dollars per million tokens
  bool include_unpriced = true;
  bool local_providers_free = true;
  bool evals_first = true;
  bool allow_cloud = true;
  bool busy_local = true;
  bool allow_logging = true;

  // The defaults of a mode: fallback local for free, nothing for every other.
  static AutopilotModeConfig defaults(AutopilotMode mode);
  // Leniently from any JSON value, starting from the mode's defaults.
  static AutopilotModeConfig from_value(AutopilotMode mode, const json::Value& value);

  // Not excluded by `never`, cloud allowed, within the price cap, enough context.
  bool admits(const ScoredCandidate& c) const;
};

// Every mode's rules and every task's entry, as stored under the setting.
struct AutopilotSettings {
  std::optional<AutopilotModeConfig> local, economy, best, free;
  TaskModeEntry chat, agent, draft;

  // The stored config of a configurable mode (nullopt for manual or when absent).
  const std::optional<AutopilotModeConfig>& config(AutopilotMode mode) const;
  // The stored config, or the mode's defaults.
  AutopilotModeConfig rules(AutopilotMode mode) const;
  const TaskModeEntry& entry(AutopilotTask task) const;
};

// The entry of one task from the autopilot_task_modes value.
TaskModeEntry task_entry(const json::Value& value, std::string_view task);
// value[key] as a list of trimmed, non-empty texts (non-texts left out); anything else: empty.
std::vector<std::string> string_list(const json::Value& value, std::string_view key);
// Both settings together (either may be missing).
AutopilotSettings task_modes(const std::optional<json::Value>& task_modes_value,
                             const std::optional<json::Value>& mode_cfg_value);

}  // namespace mv::autopilot
