#pragma once
// Background running: the four background settings, the working agent runs with their menu
// labels, the count of other work, the quit question, and what a close of the main window does.
// Pure apart from the settings and registries they read; the window, tray and notification
// work itself is in services.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "runs/live_runs.hpp"
#include "runs/records.hpp"

namespace mv::evals::runner {
struct EvalRunnerState;
}

namespace mv::platform {

// background_keep_running (default on), background_notify (on), background_auto_resume (off),
// background_show_names (off); only a stored JSON boolean counts. Read fresh on every call.
struct BackgroundFlags {
  bool keep_running = true;
  bool notify = true;
  bool auto_resume = false;
  bool show_names = false;
};
BackgroundFlags background_flags(app::AppState& st);

// One working run: its id and its label for menus and notifications.
struct WorkingRun {
  std::string id;
  std::string label;
  bool operator==(const WorkingRun&) const = default;
};

// The label of a run: the objective's first line, trimmed, at most 44 characters and "…";
// "Untitled run" when that is empty.
std::string run_label(std::string_view objective);

// The runs whose state is "running" or "waiting_approval", oldest first by started_at (equal
// times keep the order given).
std::vector<WorkingRun> working_runs(std::vector<runs::AgentSessionSummary> summaries);
std::vector<WorkingRun> working_runs(const runs::LiveRuns& live);

// Running eval runs, plus 1 while a flow runs, each read under its own lock.
std::size_t other_work_count(app::AppState& st, evals::runner::EvalRunnerState* evals);
std::size_t other_work_count(app::AppState& st, const app::StateRegistry& states);

// None when nothing works; else the question of the quit dialog.
std::optional<std::string> quit_prompt_text(std::size_t runs, std::size_t other);

// Titles and texts of the hint and the quit question.
inline constexpr const char* kHintTitle = "Morrowvane is still running";
inline constexpr const char* kHintBody = "Morrowvane is still running in the tray. Quit from there.";
inline constexpr const char* kQuitTitle = "Quit Morrowvane?";
inline constexpr const char* kQuitButton = "Quit and stop";
inline constexpr const char* kKeepWorking = "Keep working";

// What closing the main window does.
enum class CloseAction {
  hide,       // hidden; the program lives on in the tray
  hide_hint,  // hidden, and the one-time hint is due (background_hint_shown now stored)
  quit,       // the program ends through the exit path
  ask,        // stays open; the quit question is asked
};

// keep_running on and a tray the desktop shows: hide (the first time, with notify on, store
// background_hint_shown and ask for the hint). Otherwise (keep_running off, or no tray host to
// bring the window back): quit when nothing works, else ask.
CloseAction main_close_action(app::AppState& st, bool tray_shown, std::size_t runs, std::size_t other);

}  // namespace mv::platform
