#include "autopilot/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "autopilot/entry.hpp"

namespace mv::autopilot {

namespace {

// The gathering waits for the local runtime and every provider, so it runs on the blocking pool.
app::Later<json::Ordered> autopilot_pick_cmd(const std::shared_ptr<app::AppState>& state, app::AppHandle& app,
                                             std::string task, std::optional<std::string> mode) {
  return app.runtime().on_blocking(
      [state, task = std::move(task), mode = std::move(mode)] { return autopilot_pick(*state, task, mode); });
}

}  // namespace

void register_autopilot_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("autopilot_pick", autopilot_pick_cmd, state<AppState>(), app_handle(), arg<std::string>("task"),
              opt<std::string>("mode"));
}

}  // namespace mv::autopilot
