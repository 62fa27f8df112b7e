#include "arena_agents/commands.hpp"

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "arena_agents/store.hpp"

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

json::Ordered agent_arena_get(AppState& st, const std::string& id) {
  auto a = st.db.read([&](Connection& db) { return load_arena(db, id); });
  return a ? a->to_json() : json::Ordered();
}

}  // namespace

void register_arena_commands(CommandTable& table) {
  table.sync("agent_arena_list", agent_arena_list, state<AppState>());
  table.sync("agent_arena_get", agent_arena_get, state<AppState>(), arg<std::string>("id"));
}

}  // namespace mv::arena_agents
