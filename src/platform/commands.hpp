#pragma once
// The platform commands of the front end.

namespace mv::app {
class CommandTable;
}

namespace mv::platform {

// platform_reveal, platform_save_text.
void register_platform_commands(app::CommandTable& table);

}  // namespace mv::platform
