// The platform commands of the front end.

#include "platform/commands.hpp"

#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "base/paths.hpp"
#include "platform/feedback.hpp"
#include "platform/files.hpp"
#include "platform/services.hpp"
#include "shell/opener.hpp"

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

Result<json::Ordered> crash_pending(app::AppState& st) { return feedback::crash_pending(st); }
Status crash_dismiss(app::AppState& st) { return feedback::crash_dismiss(st); }

Result<json::Ordered> feedback_mail(app::AppState& st, const std::string& subject, const std::string& message,
                                    const std::string& report, bool is_crash) {
  return feedback::feedback_mail(st, shell::open_url_default, subject, message, report, is_crash);
}

// The runtime's status and model list are HTTP calls: on the blocking pool.
app::Later<std::string> feedback_diagnostics(std::shared_ptr<app::AppState> st, app::AppHandle& app,
                                             std::optional<std::string> page) {
  return app.runtime().on_blocking([st = std::move(st), page = std::move(page)] { return feedback::diagnostics(*st, page); });
}

// The main window up, on the route when one is given; the quick-ask window hidden.
void platform_open_main(Services& services, const std::optional<std::string>& path) { services.main_window_show(path); }
void platform_hide_quick(Services& services) { services.quick_window_hide(); }

}  // namespace

void register_platform_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("platform_reveal", platform_reveal, arg<std::string>("path"));
  table.async("platform_save_text", platform_save_text, app_handle(), arg<std::string>("path"), arg<std::string>("text"));
  table.sync("platform_open_main", platform_open_main, state<Services>("Services"), opt<std::string>("path"));
  table.sync("platform_hide_quick", platform_hide_quick, state<Services>("Services"));
  table.sync("crash_pending", crash_pending, state<AppState>());
  table.sync("crash_dismiss", crash_dismiss, state<AppState>());
  table.sync("feedback_mail", feedback_mail, state<AppState>(), arg<std::string>("subject"), arg<std::string>("message"),
             arg<std::string>("report"), arg<bool>("isCrash"));
  table.async("feedback_diagnostics", feedback_diagnostics, state<AppState>(), app_handle(), opt<std::string>("page"));
}

}  // namespace mv::platform
