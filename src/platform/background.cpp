/*
 * Works out what is still busy in the application and what closing the main window should do about
 * it. Agent runs and other work are counted separately, and the two counts feed both the quit
 * question and the close decision. That decision also depends on the stored background settings
 * and on whether the tray is shown.
 */
#include "platform/background.hpp"

#include <algorithm>

#include "app/settings.hpp"
#include "evals/runner.hpp"
#include "runs/approvals.hpp"
#include "runs/sessions.hpp"

namespace mv::platform {

BackgroundFlags background_flags(app::AppState& st) {
  BackgroundFlags f;
  f.keep_running = app::setting_bool(st.settings_get("background_keep_running"), true);
  f.notify = app::setting_bool(st.settings_get("background_notify"), true);
  f.auto_resume = app::setting_bool(st.settings_get("background_auto_resume"), false);
  f.show_names = app::setting_bool(st.settings_get("background_show_names"), false);
  return f;
}

std::string run_label(std::string_view objective) {
  std::string label = runs::shorten_line(objective, 44);
  return label.empty() ? "Untitled run" : label;
}

// Takes the list by value because it filters and sorts in place. Runs waiting for approval count
// as working; the stable sort leaves runs with equal start times in their incoming order.
std::vector<WorkingRun> working_runs(std::vector<runs::AgentSessionSummary> summaries) {
  std::erase_if(summaries, [](const runs::AgentSessionSummary& s) {
    return s.state != "running" && s.state != "waiting_approval";
  });
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  std::vector<WorkingRun> out;
  out.reserve(summaries.size());
  for (const auto& s : summaries) out.push_back({s.id, run_label(s.objective)});
  return out;
}

std::vector<WorkingRun> working_runs(const runs::LiveRuns& live) { return working_runs(runs::live_summaries(live)); }

// Adds the running evals to at most one flow: two evals and a flow give 3. A null evals counts as
// none, and its mutex is released before the flow slot is read.
std::size_t other_work_count(app::AppState& st, evals::runner::EvalRunnerState* evals) {
  std::size_t n = 0;
  if (evals) {
    std::lock_guard lk(evals->mu);
    n += evals->running.size();
  }
  if (st.running_flow.with([](const auto& slot) { return slot.has_value(); })) ++n;
  return n;
}

std::size_t other_work_count(app::AppState& st, const app::StateRegistry& states) {
  return other_work_count(st, states.get<evals::runner::EvalRunnerState>().get());
}

// Returns nullopt when there is nothing to ask about. Two runs and one other give "3 running (2
// agents, 1 flow, eval or arena run)" and the question after it.
std::optional<std::string> quit_prompt_text(std::size_t runs, std::size_t other) {
  if (runs == 0 && other == 0) return std::nullopt;
  if (other == 0) {
    if (runs == 1) return "1 agent is working. Quit and stop it? (It can resume next launch.)";
    return std::to_string(runs) + " agents are working. Quit and stop them? (They can resume next launch.)";
  }
  return std::to_string(runs + other) + " running (" + std::to_string(runs) + " agent" + (runs == 1 ? "" : "s") + ", " +
         std::to_string(other) + " flow, eval or arena run" + (other == 1 ? "" : "s") +
         "). Quit and stop them? (Agents can resume next launch.)";
}

// Hiding needs both keep_running and a visible tray; otherwise the window quits, or asks first if
// anything is working.
CloseAction main_close_action(app::AppState& st, bool tray_shown, std::size_t runs, std::size_t other) {
  if (!background_flags(st).keep_running || !tray_shown)
    return runs + other == 0 ? CloseAction::quit : CloseAction::ask;
  // Checked before the hint is marked as shown, so with notifications off the hint stays unused
  // for later.
  if (!background_flags(st).notify) return CloseAction::hide;
  const auto shown = st.settings_get("background_hint_shown");
  // A missing or non-boolean value counts as not shown yet.
  if (shown && shown->is_boolean() && shown->get<bool>()) return CloseAction::hide;
  (void)st.settings_set("background_hint_shown", true);
  return CloseAction::hide_hint;
}

}  // namespace mv::platform
