#pragma once
// The chat page's commands: chat_send streams one answer to the page over its onEvent channel,
// chat_cancel stops it by the chat's id.

#include "app/command_table.hpp"

namespace mv::ollama {

// Declares the chat commands; called once at start, before any call.
void register_chat_commands(app::CommandTable& table);

}  // namespace mv::ollama
