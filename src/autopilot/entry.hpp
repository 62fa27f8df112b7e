#pragma once
// How the rest of the program asks the autopilot for a model: whether it is on for a task kind,
// the pinned-model rule, the choice for runs and flows, filling in an agent run's model, and the
// replacement when free models are busy.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "autopilot/choice.hpp"

namespace mv::app {
class AppState;
}

namespace mv::autopilot {

// The setting autopilot_mode: manual when missing or not a text.
AutopilotMode global_mode(app::AppState& state);

// What applies to a task kind: a pinned model, or a mode.
struct TaskMode {
  bool pinned = false;
  AutopilotMode mode = AutopilotMode::manual;  // when not pinned
  bool operator==(const TaskMode&) const = default;
};
TaskMode mode_for_task(app::AppState& state, AutopilotTask task);

// The task's pinned model, else its own mode, else `mode`.
std::optional<AutopilotPick> pick(AutopilotTask task, AutopilotMode mode, const AutopilotCandidates& snapshot);

// No pick when the task's mode is manual (nothing is gathered then); otherwise gathers the
// snapshot and picks. Blocking.
std::optional<AutopilotPick> choose(app::AppState& state, AutopilotTask task);
// The same on the run time's blocking pool.
app::Later<std::optional<AutopilotPick>> choose_later(std::shared_ptr<app::AppState> state, app::Runtime& runtime,
                                                      AutopilotTask task);

// The fields of an agent run's configuration the autopilot reads and writes.
struct AgentModelChoice {
  bool builtin_harness = true;  // the built-in agent; external agents choose their own model
  std::string model;            // blank: left to the autopilot
  bool auto_free = false;       // set when the chosen model came from the free list
};
// Fills in the model of a built-in-agent run that has none. Blocking.
void choose_for_agent(app::AppState& state, AgentModelChoice& config);

// A replacement after free models answered as busy: another free model while fewer than two were
// busy, else (unless the free rules forbid it) the best local model that is not busy.
std::optional<AutopilotPick> pick_for_run(AutopilotTask task, const AutopilotCandidates& snapshot,
                                          const std::vector<std::string>& busy);

// The failure of an unknown task text (trimmed).
std::string unknown_task_text(std::string_view trimmed_task);

// The command body of autopilot_pick, blocking: the pick as JSON, or null.
Result<json::Ordered> autopilot_pick(app::AppState& state, const std::string& task,
                                     const std::optional<std::string>& mode);

}  // namespace mv::autopilot
