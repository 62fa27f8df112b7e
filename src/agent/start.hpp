#pragma once
// Starting a run and the run's task.
//
// start_run checks the configuration, resolves the model route, the image model and the Library,
// makes the run's own branch copy when asked, creates, stores and registers the LiveRun, logs the
// start and spawns the run task; it answers the new run id at once. The task marks the run
// working, holds the project's busy guard, hands the run to its worker (the built-in agent or a
// CLI harness, filled into the AgentWorkers slot), and does the end work on every way out.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/states.hpp"
#include "base/result.hpp"
#include "providers/config.hpp"
#include "runs/live_runs.hpp"

namespace mv::app {
class AppState;
}

namespace mv::agent {

// The provider and model a run calls.
using providers::ModelTarget;

// "Morrowvane", "Claude Code", "Codex", ...
const char* harness_display_name(runs::Harness h);

// The worker that takes a run to its final state ("done", "failed" or "stopped"). It returns
// when the run has ended; it watches the run's stop flag.
using Worker = std::function<void(const runs::LiveRunPtr& run, const ModelTarget& route)>;

// The worker slots, a managed state: the built-in agent and the CLI harness runner. An empty
// slot ends the run as failed with a sentence saying so.
struct AgentWorkers {
  Worker builtin;
  Worker cli;
};

// The image model the built-in agent's image tool uses.
struct ImageChoice {
  std::string kind;  // "sdwebui", "gemini" or "openai"
  std::string base_url;
  std::string api_key;
  std::string model;
};

// The image model by id; fails with ErrorCode::invalid ("Pick an image model for the agent's
// image tool.", "Invalid image model id.").
Result<ImageChoice> pick_image_model(app::AppState& st, const std::string& image_model_id);
// The Library collections offered to a run: the indexed ones `picked` names by id (or, in a
// config stored earlier, by name), every indexed one when it is empty.
Result<std::shared_ptr<const runs::RunLibrary>> library_for_run(app::AppState& st,
                                                                const std::vector<std::string>& picked);
// The Read only check of the Antigravity harness; `home` is the user's home folder.
Status prepare_harness(runs::AccessMode access, const std::string& folder, const std::optional<std::string>& home);

// The objective up to the first "— CONTINUING —", its end trimmed.
std::string task_text(const std::string& objective);

// Starts a run and returns its id at once; the run works on a thread of its own and tells
// `listener` its events there. Fails with ErrorCode::invalid for a config it cannot run
// ("Choose a model first.", "Describe what the agent should do.") and ErrorCode::refused for a
// harness whose settings forbid it.
Result<std::string> start_run(const app::AppHandlePtr& app, runs::AgentConfig config, runs::EventListener listener,
                              std::optional<runs::Continuation> continuation = {});

// What every run gets before its task starts, whoever started it: the usage recorder (its model
// calls are recorded under the run's id, the rows written by the run's store, all of them before
// the run's final status is told), the run store (its first records are written) and its
// place in the live-run registry, so the run list shows it and the start-up sweep finds it.
void adopt_run(const app::AppHandlePtr& app, const runs::LiveRunPtr& run,
               const std::optional<runs::Continuation>& continuation = {});

// The task body; returns when the run has ended and its end work is done.
void run_task(const app::AppHandlePtr& app, const runs::LiveRunPtr& run, const ModelTarget& route);
// Starts run_task on a thread of its own (a run works for minutes, so it keeps no pool thread).
void spawn_run_task(app::AppHandlePtr app, runs::LiveRunPtr run, ModelTarget route);

// Hooks of later subsystems; they do nothing yet.
void spawn_auto_screenshot(const app::AppHandlePtr& app, const std::string& root, const std::string& run_id);

// Fills the CLI worker slot with cli::run_cli_agent over the run's local runtime address.
void register_cli_worker(app::StateRegistry& states);

// The agent's managed states (live runs, workers); called once at start.
void register_agent_states(app::StateRegistry& states);

}  // namespace mv::agent
