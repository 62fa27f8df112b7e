#pragma once
// The ship commands of the front end: ship_info, ship_diff, ship_draft, ship_plan,
// ship_execute, ship_records, ship_is_repo.

#include "app/command_table.hpp"

namespace mv::ship {

// Declares ship's page commands; called once at start, before any call.
void register_ship_commands(app::CommandTable& table);

}  // namespace mv::ship
