// The application core's front-end commands.

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/chats.hpp"
#include "app/command_table.hpp"
#include "app/hardware.hpp"
#include "app/projects.hpp"
#include "app/settings.hpp"

namespace mv::app {

namespace {

HardwareSnapshot hardware_snapshot(AppState& state) { return state.sampler->sample(); }

// The saved projects as the pages list them, each with `found`: whether its folder is still a
// folder, so a moved or deleted one is marked where the user picks it.
Result<json::Ordered> list_projects_shown(AppState& state) {
  auto list = list_projects(state);
  if (!list) return std::move(list).take_error();
  json::Ordered out = json::Ordered::array();
  for (const auto& p : *list) {
    json::Ordered row = p.to_json();
    std::error_code ec;
    row["found"] = std::filesystem::is_directory(p.path, ec);
    out.push_back(std::move(row));
  }
  return out;
}

// Whether saving fails now ({failing, text}), for a page that opens while it does: the saving
// event told the pages open then, not this one.
json::Ordered saving_status(AppState& state) { return state.saving_status(); }

}  // namespace

void register_app_commands(CommandTable& table) {
  table.sync_read("get_setting", get_setting, state<AppState>(), arg<std::string>("key"));
  table.sync("set_setting", set_setting, state<AppState>(), arg<std::string>("key"), arg<json::Value>("value"));
  table.sync_read("list_chats", list_chats, state<AppState>());
  table.sync_read("get_chat", get_chat, state<AppState>(), arg<std::string>("id"));
  table.sync("save_chat", save_chat, state<AppState>(), arg<Chat>("chat"));
  table.sync("delete_chat", delete_chat, state<AppState>(), arg<std::string>("id"));
  table.sync_read("list_projects", list_projects_shown, state<AppState>());
  table.sync("add_project", add_project, state<AppState>(), arg<std::string>("path"));
  table.sync("remove_project", remove_project, state<AppState>(), arg<std::string>("id"));
  table.sync_read("list_activity", list_activity, state<AppState>(), arg<std::uint32_t>("limit"));
  table.sync("log_activity", log_activity, state<AppState>(), arg<std::string>("level"), arg<std::string>("source"),
             arg<std::string>("text"));
  table.sync("hardware_snapshot", hardware_snapshot, state<AppState>());
  table.sync_read("saving_status", saving_status, state<AppState>());
}

}  // namespace mv::app
