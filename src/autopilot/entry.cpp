/*
 * Resolves which model a task should use by layering three settings: a pin on the task, the task's
 * own mode, then the global mode. Callers that run a task go through choose, which checks for
 * manual before it pays for gathering a snapshot, then hands that snapshot to pick. The front
 * end's command gathers a snapshot whatever the mode is, so it can show a pick for manual too.
 * When free models were busy, pick_for_run works from a snapshot its caller already holds.
 */
#include "autopilot/entry.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "base/unicode.hpp"

namespace mv::autopilot {

AutopilotMode global_mode(app::AppState& state) {
  const auto v = state.settings_get("autopilot_mode");
  if (!v || !v->is_string()) return AutopilotMode::manual;
  return parse_mode(v->get_ref<const std::string&>());
}

TaskMode mode_for_task(app::AppState& state, AutopilotTask task) {
  const AutopilotMode global = global_mode(state);
  const AutopilotSettings settings =
      task_modes(state.settings_get("autopilot_task_modes"), state.settings_get("autopilot_mode_cfg"));
  const TaskModeEntry& entry = settings.entry(task);
  switch (entry.kind) {
    // A pin reports manual as its mode, so callers must test pinned first; choose does, or a
    // pinned task would get no pick.
    case TaskModeEntry::Kind::pinned: return TaskMode{true, AutopilotMode::manual};
    case TaskModeEntry::Kind::mode: return TaskMode{false, entry.mode};
    case TaskModeEntry::Kind::unset: break;
  }
  return TaskMode{false, global};
}

std::optional<AutopilotPick> pick(AutopilotTask task, AutopilotMode mode, const AutopilotCandidates& snapshot) {
  const TaskModeEntry& entry = snapshot.settings.entry(task);
  switch (entry.kind) {
    case TaskModeEntry::Kind::pinned:
      // The pin is returned without looking for the model among the candidates, so an id that is
      // not installed still comes back.
      return AutopilotPick{entry.model, "pinned for " + std::string(task_name(task)), "setting"};
    case TaskModeEntry::Kind::mode: return pick_by_mode(task, entry.mode, snapshot);
    case TaskModeEntry::Kind::unset: break;
  }
  return pick_by_mode(task, mode, snapshot);
}

std::optional<AutopilotPick> choose(app::AppState& state, AutopilotTask task) {
  const TaskMode applies = mode_for_task(state, task);
  // This must come before candidates(), which is the slow step.
  if (!applies.pinned && applies.mode == AutopilotMode::manual) return std::nullopt;
  const AutopilotMode global = global_mode(state);
  const AutopilotCandidates snapshot = candidates(state);
  return pick(task, global, snapshot);
}

app::Later<std::optional<AutopilotPick>> choose_later(std::shared_ptr<app::AppState> state, app::Runtime& runtime,
                                                      AutopilotTask task) {
  return runtime.on_blocking([state = std::move(state), task] { return choose(*state, task); });
}

void choose_for_agent(app::AppState& state, AgentModelChoice& config) {
  // A model the user named is left alone, and so is auto_free with it.
  if (!config.builtin_harness || !unicode::trim(config.model).empty()) return;
  const auto chosen = choose(state, AutopilotTask::agent);
  if (!chosen) return;
  config.model = chosen->model;
  config.auto_free = chosen->source == "free";
}

std::optional<AutopilotPick> pick_for_run(AutopilotTask task, const AutopilotCandidates& snapshot,
                                          const std::vector<std::string>& busy) {
  if (busy.size() < 2) {
    // With one busy model, only that id is excluded from the free list; with two or more, this
    // block is skipped and the local search follows.
    const std::optional<std::string> excluded = busy.empty() ? std::nullopt : std::optional(busy.front());
    const auto free = free_cloud_models(task, snapshot, excluded);
    if (!free.empty())
      return AutopilotPick{free.front().id, "Free model busy, switched to " + display_name(free.front().id), "free"};
  }
  if (snapshot.settings.free && !snapshot.settings.free->busy_local) return std::nullopt;
  auto is_busy = [&](const std::string& id) { return std::find(busy.begin(), busy.end(), id) != busy.end(); };
  AutopilotCandidates copy = snapshot;
  std::erase_if(copy.local_models, is_busy);
  // Entries of cloud_models that run on this computer stay, since they can serve as a local
  // replacement.
  std::erase_if(copy.cloud_models, [&](const CloudCandidate& c) { return !c.on_this_computer || is_busy(c.id); });
  auto local = best_local(task, copy);
  if (!local) return std::nullopt;
  local->reason = "Free model busy, switched to " + local->model + " (" + local->reason + ")";
  return local;
}

std::string unknown_task_text(std::string_view trimmed_task) {
  return "Unknown autopilot task \"" + std::string(trimmed_task) + "\" (chat, agent or draft).";
}

Result<json::Ordered> autopilot_pick(app::AppState& state, const std::string& task,
                                     const std::optional<std::string>& mode) {
  const std::string_view trimmed = unicode::trim(task);
  const auto kind = parse_task(trimmed);
  if (!kind) return fail(ErrorCode::invalid, unknown_task_text(trimmed));
  const AutopilotCandidates snapshot = candidates(state);
  // An explicit mode goes straight to pick_by_mode, so it overrides even a pin; an unrecognised
  // mode text counts as manual.
  const auto chosen =
      mode ? pick_by_mode(*kind, parse_mode(*mode), snapshot) : pick(*kind, global_mode(state), snapshot);
  if (!chosen) return json::Ordered(nullptr);
  return chosen->to_json();
}

}  // namespace mv::autopilot
