#pragma once
// The preview_* commands.

#include <filesystem>
#include <memory>
#include <string>

namespace mv::app {
class AppHandle;
class AppState;
class CommandTable;
}  // namespace mv::app
namespace mv::runs {
class LiveRuns;
}

namespace mv::preview {

class PreviewRegistry;

// Declares the preview's page commands; called once at start, before any call.
void register_preview_commands(app::CommandTable& table);

// True while a run that is running or waiting for an approval works in this very folder (its
// branch copy, or the project folder for a run without one).
bool agent_works_in(app::AppState& st, const runs::LiveRuns& live, const std::filesystem::path& folder);

// Starts the automatic screenshot of a run that ended, in the background.
void spawn_auto_screenshot(const std::shared_ptr<app::AppHandle>& app, const std::string& folder,
                           const std::string& run_id);

}  // namespace mv::preview
