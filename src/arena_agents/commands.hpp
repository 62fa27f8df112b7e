#pragma once
// The agent arena's commands and its runner state.

#include <memory>

#include "app/invoke.hpp"
#include "arena_agents/runner.hpp"

namespace mv::app {
class AppState;
class CommandTable;
class StateRegistry;
}  // namespace mv::app

namespace mv::arena_agents {

// The runner's reach into the program: agents through the eval runner's door, usage and saves
// through the main database, events on the call's channel.
runner::Host app_arena_host(const app::AppHandlePtr& app, const std::shared_ptr<app::AppState>& st,
                            const app::ChannelPtr& channel);

// The arena's managed state and page commands; called once at start, before any call.
void register_arena_states(app::StateRegistry& states);
void register_arena_commands(app::CommandTable& table);

}  // namespace mv::arena_agents
