#pragma once
// The system-audio commands of the front end: sysaudio_start, sysaudio_stop.

#include "app/command_table.hpp"

namespace mv::sysaudio {

void register_sysaudio_commands(app::CommandTable& table);

}  // namespace mv::sysaudio
