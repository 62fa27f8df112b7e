#pragma once
// The front-end commands that manage the local runtime's models: ollama_status, list_models,
// model_details, pull_model, cancel_pull and delete_model.

#include <string>

#include "base/result.hpp"

namespace mv::app {
class AppState;
class CommandTable;
}  // namespace mv::app

namespace mv::ollama {

// The limit on the whole exchange of a deletion.
inline constexpr int kDeleteLimitSeconds = 30;

// Asks the runtime to delete a model. Logs "Deleted {name}" (info) or, when the runtime refuses,
// "Delete of {name} failed: {message}" (error) and fails with the message; a request that got
// no reply fails without a log entry. Blocking.
Status delete_model(app::AppState& state, const std::string& name);

// Declares the model commands; called once at start, before any call.
void register_model_commands(app::CommandTable& table);

}  // namespace mv::ollama
