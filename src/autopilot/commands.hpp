#pragma once
// The autopilot's command of the front end.

namespace mv::app {
class CommandTable;
}

namespace mv::autopilot {

// autopilot_pick.
void register_autopilot_commands(app::CommandTable& table);

}  // namespace mv::autopilot
