#pragma once
// The platform services around the windows: the tray icon and its menu, desktop notifications,
// the main and quick-ask windows as the back end drives them, the quit question, the close of
// the main window, and the agent-watch thread. One per program, registered as a managed state
// by the setup hook and stopped by the exit work.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "base/cancel.hpp"
#include "base/change_signal.hpp"
#include "evals/runner.hpp"
#include "platform/tray.hpp"
#include "platform/watch.hpp"
#include "platform/windows.hpp"

namespace mv::platform {

class SessionBus;

// The user-visible texts of these services.
inline constexpr const char* kNotifyFailed = "Could not show a notification: ";

// The desktop services (notifications, tray, the agent watch, the close question) of one program,
// shared; every public method may be called from any thread.
class Services : public std::enable_shared_from_this<Services> {
 public:
  struct Options {
    std::shared_ptr<app::AppState> state;
    app::StateRegistry* states = nullptr;  // the live runs, flow decisions, eval runner
    Windows* windows = nullptr;            // outlives the services' stop()
    bool tray = true;                      // browser mode has none
    std::optional<TrayPixmap> icon;        // the tray's image
  };

  // With `tray`, connects to the session bus and exports the tray icon; without (browser mode)
  // the bus is opened by the first notification instead, so a start maps nothing of GIO. No
  // session bus (or no GIO), or no watcher to show the icon, is no failure (notifications then
  // fail with an activity entry, closing the window quits as without background running). Fails
  // only when the bus refuses the icon's objects.
  static Result<std::shared_ptr<Services>> start(Options options);
  ~Services();

  // ---- the helpers other parts share ----
  // One desktop notification; a failure becomes the activity entry "Could not show a
  // notification: {error}" (warn, background). Any thread; blocks for the call.
  void notify_desktop(const std::string& title, const std::string& body);
  // Brings the main window up (shown, unminimized, focused), sends it the route when given,
  // and hides the quick-ask window.
  void main_window_show(const std::optional<std::string>& route);
  // The quick-ask window at `anchor` or its default place.
  void quick_window_show(Windows::Anchor anchor);
  void quick_window_hide();
  // Quits at once when nothing works; else asks (one dialog at a time).
  void quit_confirm();
  // The one confirmation at a time (confirm_dialog_open): brings the main window up and asks on
  // a thread of its own; on a yes runs `on_yes` there. False when a question is already up. The
  // quit question uses it, and so may the restart after an update.
  bool confirm_once(std::string title, std::string message, std::string ok, std::function<void()> on_yes);
  // The close of the main window (GTK thread).
  CloseChoice on_main_close();
  // The working runs and the other work.
  std::pair<std::size_t, std::size_t> working_counts();
  // The update the update check found (nothing: none); the tray shows it.
  void set_update_version(std::optional<std::string> version);

  // ---- the tray ----
  // The menu's handler and the icon's left click.
  void tray_menu_event(const std::string& id);
  void tray_activate(Windows::Anchor at);
  bool tray_shown() const;
  std::shared_ptr<Tray> tray() const { return tray_; }

  // ---- the agent watch ----
  // One pass (tests and benchmarks call it directly).
  void watch_pass();
  // Starts the thread "mv-agent-watch": a pass at once (it only records what is there), then one
  // each time the program's work signal (app::work_signal) moves. Between changes it sleeps on
  // the signal and the stop token alone: an idle program's watch never wakes.
  void start_watch();
  // The passes the watch thread has made (for tests).
  std::size_t watch_passes() const { return watch_passes_.load(); }

  // Ends the watch thread and a quit question still open, removes the tray icon and closes the
  // bus. Called by the exit work after the main loop ended; idempotent.
  void stop();

 private:
  // Made by create() alone.
  explicit Services(Options options);
  void refresh_tray(const TrayRecord& record);
  // The bus, opened here the first time it is needed and only then (a failed open is not
  // retried, as at a start); nullptr with `why` set when there is none. Askers meanwhile wait
  // for that one open; stop() cuts it short.
  SessionBus* bus(std::string* why = nullptr);

  // o_ is fixed; record_m_ guards record_; dialog_m_ guards dialog_; live_, decisions_ and evals_
  // are set at start.
  Options o_;
  // What the watch and the counts read, taken from the registry at start (the registry may go
  // first at the end).
  std::shared_ptr<runs::LiveRuns> live_;
  std::shared_ptr<runs::FlowDecisions> decisions_;
  std::shared_ptr<evals::runner::EvalRunnerState> evals_;
  std::mutex bus_m_;  // guards bus_ and bus_error_, and is held over the one open
  std::unique_ptr<SessionBus> bus_;
  std::optional<std::string> bus_error_;  // why there is no bus, once an open failed
  std::shared_ptr<Tray> tray_;
  std::mutex record_m_;
  TrayRecord record_;
  std::atomic<bool> confirm_dialog_open_{false};
  std::mutex dialog_m_;
  std::thread dialog_;
  CancelToken watch_stop_;     // stop()'s first act: also ends a bus open under way
  ChangeSignal work_changed_;  // the registry's work signal; a signal of its own without one
  std::atomic<std::size_t> watch_passes_{0};
  std::thread watch_;
  WatchMemory memory_;  // the watch thread's (or a test's) alone
  std::once_flag stopped_;
};

// The services of the program, or nullptr before the setup hook registered them.
std::shared_ptr<Services> services(app::StateRegistry& states);

}  // namespace mv::platform
