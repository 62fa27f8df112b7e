/*
 * Connects the arena's functions to the page's commands and gives the runner its way back into the
 * program. Listing, loading and stopping are registered as synchronous commands; starting,
 * diffing, accepting and discarding are handed to the runtime's blocking work. A start builds a
 * Host of callbacks and passes start_arena two more: one that registers the stop key and one that
 * launches the run. The commands that start, stop, accept or discard share one runner::State.
 */
#include "arena_agents/commands.hpp"

#include <iostream>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/exit_waits.hpp"
#include "arena_agents/review.hpp"
#include "arena_agents/start.hpp"
#include "arena_agents/store.hpp"
#include "ollama/local_runtime.hpp"
#include "providers/config.hpp"
#include "runs/live_runs.hpp"

namespace mv::arena_agents {

namespace {

using namespace mv::app;

// A list the database cannot give reads as none: the page shows an empty list.
json::Ordered agent_arena_list(AppState& st) {
  json::Ordered out = json::Ordered::array();
  auto list = st.db.read([](Connection& db) { return list_arenas(db); });
  if (list)
    for (const auto& a : list->arenas) out.push_back(a.to_json());
  return out;
}

// An arena that cannot be loaded gives a default JSON value, not an error.
json::Ordered agent_arena_get(AppState& st, const std::string& id) {
  auto a = st.db.read([&](Connection& db) { return load_arena(db, id); });
  return a ? a->to_json() : json::Ordered();
}

// The providers setting, read once per arena: which provider ids point at this machine.
std::function<bool(const std::string&)> local_provider_test(AppState& st) {
  // Stays empty when the setting is missing or unreadable, and then no provider counts as local.
  std::vector<providers::ProviderConfig> list;
  if (auto v = st.settings_get("providers")) {
    if (auto read = providers::from_setting(*v)) list = std::move(*read);
  }
  // The closure owns the list, so a settings change during the arena does not alter its answers.
  // If an id occurs twice, the first entry decides.
  return [list = std::move(list)](const std::string& id) {
    for (const auto& p : list)
      if (p.id == id) return ollama::is_loopback_host(p.base_url);
    return false;
  };
}

// A run is live only while LiveRuns still knows it and it has not finished. Without a LiveRuns
// state no run is live.
LiveTest live_test(const AppHandlePtr& app) {
  return [runs = app->states().get<runs::LiveRuns>()](const std::string& run_id) {
    if (!runs) return false;
    auto r = runs->find(run_id);
    return r && !r->finished.load();
  };
}

}  // namespace

// The callbacks hold the state and the channel by shared pointer, so they stay usable after the
// command that built them has returned.
runner::Host app_arena_host(const AppHandlePtr& app, const std::shared_ptr<AppState>& st, const ChannelPtr& channel) {
  const evals::runner::EvalHost evals_host = evals::runner::app_host(app);
  runner::Host h;
  h.start_agent = evals_host.start_agent;
  h.run_usage = evals_host.run_usage;
  // The callback has no way to report failure, so a failed save goes to standard error and the
  // runner is not told.
  h.save = [st](const Arena& a) {
    Status saved = st->db.with([&](Connection& db) { return save_arena(db, a); });
    if (!saved) std::cerr << "[morrowvane] saving the arena failed: " << saved.error() << std::endl;
  };
  h.is_local_provider = local_provider_test(*st);
  h.activity = [st](const std::string& text) { st->activity_log("info", "arena", text); };
  h.emit = [channel](const json::Ordered& e) {
    // Without a channel the events are dropped and the arena runs all the same.
    if (channel) channel->send(e);
  };
  return h;
}

Later<std::string> agent_arena_start(AppHandlePtr app, std::shared_ptr<AppState> st,
                                     std::shared_ptr<runner::State> slots, ArenaRequest req, ChannelPtr on_event) {
  return app->runtime().on_blocking([=]() -> Result<std::string> {
    // Empty until stop_for is given the arena's id. It is shared because the run's closure holds
    // it too, which keeps the registration alive while run_arena works, after this call has ended.
    auto guard = std::make_shared<std::optional<CancelGuard>>();
    // Captures by reference, so it may be called only while this blocking call runs. Arena "a1" is
    // registered as "arena:a1".
    auto stop_for = [&](const std::string& id) {
      guard->emplace(st->cancels.register_key("arena:" + id));
      return (*guard)->token();
    };
    auto run = [guard](runner::RunContext ctx) {
      // The closure is mutable so that ctx can be moved on into run_arena; a captured value is
      // const otherwise.
      mv::app::ExitWaits::spawn([guard, ctx = std::move(ctx)]() mutable { runner::run_arena(std::move(ctx)); });
    };
    return start_arena(st->data_dir, slots, req, app_arena_host(app, st, on_event), run, stop_for);
  });
}

// Has to be in place before the commands that ask for runner::State are called.
void register_arena_states(StateRegistry& states) { states.manage(std::make_shared<runner::State>()); }

void register_arena_commands(CommandTable& table) {
  table.sync("agent_arena_list", agent_arena_list, state<AppState>());
  table.sync("agent_arena_get", agent_arena_get, state<AppState>(), arg<std::string>("id"));
  table.async("agent_arena_start", agent_arena_start, app_handle(), state<AppState>(),
              state<runner::State>("ArenaRunnerState"), arg<ArenaRequest>("req"), channel("onEvent"));
  table.async(
      "agent_arena_diff",
      [](AppHandlePtr app, std::shared_ptr<AppState> st, std::string id, std::uint64_t n) {
        // Captures by value, since the work may run after the arguments of this call are gone.
        return app->runtime().on_blocking([=] { return agent_arena_diff(st->data_dir, id, n); });
      },
      app_handle(), state<AppState>(), arg<std::string>("id"), arg<std::uint64_t>("n"));
  table.async(
      "agent_arena_accept",
      [](AppHandlePtr app, std::shared_ptr<AppState> st, std::shared_ptr<runner::State> slots, std::string id,
         std::uint64_t n) {
        // The copied shared pointers keep st and slots alive while the references to them are in
        // use.
        return app->runtime().on_blocking([=] { return agent_arena_accept(*st, *slots, live_test(app), id, n); });
      },
      app_handle(), state<AppState>(), state<runner::State>("ArenaRunnerState"), arg<std::string>("id"),
      arg<std::uint64_t>("n"));
  table.async(
      "agent_arena_discard",
      [](AppHandlePtr app, std::shared_ptr<AppState> st, std::shared_ptr<runner::State> slots, std::string id) {
        return app->runtime().on_blocking([=] { return agent_arena_discard(*st, *slots, live_test(app), id); });
      },
      app_handle(), state<AppState>(), state<runner::State>("ArenaRunnerState"), arg<std::string>("id"));
  table.sync(
      "agent_arena_stop", [](runner::State& slots, const std::string& id) { agent_arena_stop(slots, id); },
      state<runner::State>("ArenaRunnerState"), arg<std::string>("id"));
}

}  // namespace mv::arena_agents
