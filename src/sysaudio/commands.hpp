#pragma once
// The system-audio commands of the front end: sysaudio_start, sysaudio_stop.

#include "app/command_table.hpp"

namespace mv::sysaudio {

// Declares the audio capture's page commands; called once at start, before any call.
void register_sysaudio_commands(app::CommandTable& table);

}  // namespace mv::sysaudio
