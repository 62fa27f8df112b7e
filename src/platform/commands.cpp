// The platform commands of the front end.

#include "platform/commands.hpp"

#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "base/paths.hpp"
#include "platform/cut_off.hpp"
#include "platform/feedback.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/services.hpp"
#include "platform/setup.hpp"
#include "platform/updates.hpp"

namespace mv::platform {

namespace {

Status platform_reveal(const std::string& path) { return reveal(path); }

// The page has chosen the place (the window's save dialog, or the in-page picker in browser
// mode); the writing runs on the blocking pool.
app::Later<std::string> platform_save_text(app::AppHandle& app, std::string path, std::string text) {
  return app.runtime().on_blocking(
      [path = std::move(path), text = std::move(text)] { return save_text(paths::home_dir(), path, text); });
}

Result<json::Ordered> crash_pending(app::AppState& st) { return feedback::crash_pending(st); }
Status crash_dismiss(app::AppState& st) { return feedback::crash_dismiss(st); }

Result<json::Ordered> feedback_mail(app::AppState& st, const std::string& subject, const std::string& message,
                                    const std::string& report, bool is_crash) {
  return feedback::feedback_mail(st, open_url_default, subject, message, report, is_crash);
}

// The runtime's status and model list are HTTP calls: on the blocking pool.
app::Later<std::string> feedback_diagnostics(std::shared_ptr<app::AppState> st, app::AppHandle& app,
                                             std::optional<std::string> page) {
  return app.runtime().on_blocking(
      [st = std::move(st), page = std::move(page)] { return feedback::diagnostics(*st, page); });
}

json::Ordered background_cut_off(app::AppState& st) { return cut_off::background_cut_off(st); }
Status background_dismiss_cut_off(app::AppState& st) { return cut_off::background_dismiss_cut_off(st); }
// Each resume starts a run and waits for the continuation lock: on the blocking pool.
app::Later<cut_off::ResumeAllResult> background_resume_all(std::shared_ptr<app::AppState> st, app::AppHandle& app) {
  return app.runtime().on_blocking([st = std::move(st)] { return cut_off::background_resume_all(st); });
}

// The runtime's status and model list are HTTP calls, the start a fork: on the blocking pool.
app::Later<json::Ordered> setup_status(std::shared_ptr<app::AppState> st, app::AppHandle& app) {
  return app.runtime().on_blocking([st = std::move(st)] { return setup::setup_status(*st); });
}
app::Later<void> setup_start_ollama(std::shared_ptr<app::AppState> st, app::AppHandle& app) {
  return app.runtime().on_blocking([st = std::move(st)] { return setup::setup_start_ollama(*st); });
}
Status setup_install_ollama(const app::ChannelPtr&) { return setup::setup_install_ollama(); }

// The feed and the package are HTTP transfers: on the blocking pool.
app::Later<json::Ordered> update_check(std::shared_ptr<app::AppState> st, app::AppHandle& app) {
  return app.runtime().on_blocking([st = std::move(st)] { return updates::update_check(*st); });
}
app::Later<void> update_install(std::shared_ptr<app::AppState> st, app::AppHandle& app, app::ChannelPtr events) {
  return app.runtime().on_blocking(
      [st = std::move(st), events = std::move(events)] { return updates::update_install(*st, events); });
}
void update_restart(app::AppState& st) { updates::update_restart(st); }
// The main window up, on the route when one is given; the quick-ask window hidden.
void platform_open_main(Services& services, const std::optional<std::string>& path) { services.main_window_show(path); }
void platform_hide_quick(Services& services) { services.quick_window_hide(); }

}  // namespace

void register_platform_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("platform_reveal", platform_reveal, arg<std::string>("path"));
  table.async("platform_save_text", platform_save_text, app_handle(), arg<std::string>("path"),
              arg<std::string>("text"));
  table.sync("platform_open_main", platform_open_main, state<Services>("Services"), opt<std::string>("path"));
  table.sync("platform_hide_quick", platform_hide_quick, state<Services>("Services"));
  table.sync("crash_pending", crash_pending, state<AppState>());
  table.sync("crash_dismiss", crash_dismiss, state<AppState>());
  table.sync("feedback_mail", feedback_mail, state<AppState>(), arg<std::string>("subject"),
             arg<std::string>("message"), arg<std::string>("report"), arg<bool>("isCrash"));
  table.sync("background_cut_off", background_cut_off, state<AppState>());
  table.sync("background_dismiss_cut_off", background_dismiss_cut_off, state<AppState>());
  table.async("background_resume_all", background_resume_all, state<AppState>(), app_handle());
  table.async("update_check", update_check, state<AppState>(), app_handle());
  table.async("update_install", update_install, state<AppState>(), app_handle(), channel("onEvent"));
  table.sync("update_restart", update_restart, state<AppState>());
  table.async("setup_status", setup_status, state<AppState>(), app_handle());
  table.async("setup_install_ollama", setup_install_ollama, channel("onEvent"));
  table.async("setup_start_ollama", setup_start_ollama, state<AppState>(), app_handle());
  table.async("feedback_diagnostics", feedback_diagnostics, state<AppState>(), app_handle(), opt<std::string>("page"));
}

}  // namespace mv::platform
