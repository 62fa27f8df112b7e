// The platform commands of the front end.

#include "platform/commands.hpp"

#include <string>

#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "base/paths.hpp"
#include "platform/files.hpp"

namespace mv::platform {

namespace {

Status platform_reveal(const std::string& path) { return reveal(path); }

// The page has chosen the place (the window's save dialog, or the in-page picker in browser
// mode); the writing runs on the blocking pool.
app::Later<std::string> platform_save_text(app::AppHandle& app, std::string path, std::string text) {
  return app.runtime().on_blocking([path = std::move(path), text = std::move(text)] {
    return save_text(paths::home_dir(), path, text);
  });
}

}  // namespace

void register_platform_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("platform_reveal", platform_reveal, arg<std::string>("path"));
  table.async("platform_save_text", platform_save_text, app_handle(), arg<std::string>("path"), arg<std::string>("text"));
}

}  // namespace mv::platform
