/*
 * Picks another model for a run whose model is busy, gathers the options a run starts with, and
 * drives a flow node's run from its running status to its end. The fallback and image callbacks
 * placed in the options hold the application state weakly and lock it at each call, so once the
 * state is gone they answer with an error. flow_run_task blocks until the run is over, then logs
 * the result before it marks the run finished.
 */
#include "agent/free_fallback.hpp"

#include "app/app_state.hpp"
#include "autopilot/candidates.hpp"
#include "autopilot/entry.hpp"
#include "base/text.hpp"
#include "providers/secrets.hpp"
#include "runs/records.hpp"

namespace mv::agent {

Result<ModelSwitch> autopilot_task(app::AppState& state, const std::vector<std::string>& excluded) {
  auto snapshot = autopilot::candidates(state);
  auto pick = autopilot::pick_for_run(autopilot::AutopilotTask::agent, snapshot, excluded);
  if (!pick) return fail(ErrorCode::not_found, "No other model is left to switch to.");
  auto target = providers::resolve_model_provider(state, pick->model);
  if (!target) return std::move(target).take_error();
  // With model "m" and reason "busy" the message ends "switching to m (busy)."; without a reason
  // the brackets are left out.
  return ModelSwitch{
      pick->model, std::move(*target),
      "Rate limited; switching to " + pick->model + (pick->reason.empty() ? "" : " (" + pick->reason + ")") + "."};
}

ModelFallback fallback_for(const std::shared_ptr<app::AppState>& state, const runs::AgentConfig& config) {
  if (config.harness != runs::Harness::wren || !config.auto_free || !state) return {};
  // A shared pointer captured here would keep the whole application state alive for as long as the
  // run's options exist.
  std::weak_ptr<app::AppState> weak = state;
  return [weak](const std::vector<std::string>& excluded) -> Result<ModelSwitch> {
    auto st = weak.lock();
    if (!st) return fail(ErrorCode::unavailable, "The program is closing.");
    return autopilot_task(*st, excluded);
  };
}

namespace {

// The saved keys of the configured providers, for redaction.
std::vector<std::string> provider_keys(app::AppState& state) {
  std::vector<std::string> keys;
  auto stored = state.settings_get("providers");
  if (!stored) return keys;
  auto list = providers::from_setting(*stored);
  if (!list) return keys;
  for (const auto& p : *list) {
    // An empty key is left out, since an empty string occurs at every position of a text and can't
    // be redacted.
    if (auto k = providers::secrets::get(state, providers::key_id(p.id)); k && !k->empty()) keys.push_back(*k);
  }
  return keys;
}

}  // namespace

RunnerOptions runner_options(const std::shared_ptr<app::AppState>& state, const runs::AgentConfig& config,
                             providers::ModelTarget target) {
  RunnerOptions o{*state->web_client, std::move(target)};
  o.fallback = fallback_for(state, config);
  o.secrets = provider_keys(*state);
  // The target in use may carry a key that isn't among the saved ones, so it is added too. It is
  // read from o.target because target itself was moved from above.
  if (const auto* p = std::get_if<providers::ResolvedProvider>(&o.target); p && p->api_key)
    o.secrets.push_back(*p->api_key);
  o.resolve_image =
      [weak = std::weak_ptr<app::AppState>(state)](const std::string& id) -> Result<images::ResolvedImageProvider> {
    auto st = weak.lock();
    if (!st) return fail(ErrorCode::unavailable, "The program is closing.");
    return images::resolve_model(*st, id);
  };
  return o;
}

void flow_run_task(const std::shared_ptr<app::AppState>& state, const runs::LiveRunPtr& live,
                   providers::ModelTarget target) {
  runs::push_event(*live, runs::event::Status{runs::kRunning});
  // The program's exit stops the node's run too, and the command it runs with it.
  app::CancelGuard guard = state->cancels.register_key("agent:" + live->id);
  RunnerOptions options = runner_options(state, live->config, std::move(target));
  options.exit_token = guard.token();
  agent::run(live, std::move(options));
  // Taken after agent::run has returned, so the log line gets the final state and counts.
  runs::AgentSession snap = runs::run_snapshot(*live);
  const auto& s = snap.summary;
  state->activity_log(s.state == runs::kFailed ? "error" : "info", "agent",
                      "Agent " + s.state + " after " + text::count_of(s.steps, "step") + ", " +
                          text::count_of(s.tool_calls, "tool call") + " (" + s.model + ")");
  // Set before the wake, or a reader could wake, still see false and go back to waiting.
  live->finished.store(true);
  live->wake_readers();  // a wait for the run's end hears it now
}

}  // namespace mv::agent
