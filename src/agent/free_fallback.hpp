#pragma once
// Runs outside the ordinary run task: the flow node's agent run, and the free-model fallback a
// run on a free model uses when its model answers that it is busy.

#include <memory>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "app/states.hpp"

namespace mv::app {
class AppState;
}

namespace mv::agent {

// Another model for the run, leaving out the excluded ones (free models first while fewer than
// two were busy), resolved to its target.
Result<ModelSwitch> autopilot_task(app::AppState& state, const std::vector<std::string>& excluded);

// The fallback hook of a run: only runs of the built-in agent on a model the choice picked from
// the free list get one.
ModelFallback fallback_for(const std::shared_ptr<app::AppState>& state, const runs::AgentConfig& config);

// Options of a run over the application: its HTTP client, provider keys and fallback.
RunnerOptions runner_options(const std::shared_ptr<app::AppState>& state, const runs::AgentConfig& config,
                             providers::ModelTarget target);

// The flow node's run: "running", the built-in agent to its end, an activity entry, finished.
// The run is stored and registered like any other (agent::adopt_run); the program's exit stops it (its cancel key is
// "agent:<id>").
void flow_run_task(const std::shared_ptr<app::AppState>& state, const runs::LiveRunPtr& run,
                   providers::ModelTarget target);

}  // namespace mv::agent
