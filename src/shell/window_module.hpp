#pragma once
// The door between the program and its loadable window module (libmv_window.so, beside the
// program). The module holds everything that needs GTK and WebKitGTK: the window, its view and
// the native dialogs (later also the tray and notifications). The program does not link those
// libraries at all; it loads the module only when a window is to open (window_host.cpp), so
// browser mode never maps them.
//
// Only the abstract classes and plain structs below cross the boundary (both sides are built
// together, by the same compiler, against the same C++ library). The module calls nothing of the
// program's own code except through these virtual functions; it is linked with --no-undefined to
// keep it so.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/bridge.hpp"
#include "shell/front_end.hpp"

namespace mv::shell::window_module {

// Raised whenever a class or struct of this header changes.
inline constexpr int kVersion = 6;

// The name of the module's file, looked for in the folder of the running program.
inline constexpr const char* kFileName = "libmv_window.so";

// The entry point the module exports (extern "C", returns a const Module*).
inline constexpr const char* kEntryPoint = "mv_window_module";

// What needs the module, for the sentence when it cannot be loaded.
inline constexpr const char* kFeature = "The desktop window";

// One load of the window's page, made by the module when the page is committed. Messages (JSON
// texts) reach the page in the order sent. Thread-safe; once the page has gone (a new page, or
// the window closed) messages are dropped.
class Page {
 public:
  virtual ~Page() = default;
  virtual void send_text(std::string text) = 0;
  // Bytes sent that the page has not yet taken (queued here, or handed to the web process and
  // not yet run there); 0 once the page has gone.
  virtual std::size_t waiting() const = 0;
};

// What the window asks of the program. Called on the GTK thread.
class Host {
 public:
  virtual ~Host() = default;
  // A new page was committed in the view of `window` ("main", or "quick"; for "main" also once
  // while the window is built); the one before is gone.
  virtual void page_started(std::string_view window, std::shared_ptr<Page> page) = 0;
  // A message the current page of `window` posted (only the top-level page of mv://app).
  virtual void page_message(std::string_view window, std::string_view text) = 0;
  // The answer to a request of the mv: scheme: `host` "app" (the page's files), "asset" (the
  // asset scope), anything else (not found).
  virtual FileAnswer file(std::string_view host, std::string_view path) = 0;
  // An application event for the main window's pages (dragging files over the window).
  virtual void window_event(const std::string& event, const json::Ordered& payload) = 0;
  // Files dropped on the window: the drop's text/uri-list and where it happened.
  virtual void dropped(std::string_view uri_list, int x, int y) = 0;
  // The user closes the main window.
  virtual CloseChoice close_requested() = 0;
  // The quick-ask window was shown.
  virtual void quick_shown() = 0;
  // The web process that showed the page of `window` ended (`why`: a short phrase, e.g. "its
  // web process crashed"); the view loads the page again in `wait_seconds` (0: at once).
  virtual void page_ended(std::string_view window, std::string_view why, int wait_seconds) = 0;
};

// What the window is built with.
struct WindowConfig {
  std::filesystem::path data_dir;  // the view's storage goes to webview/ in it
  std::string start_url;           // the first page, e.g. "mv://app/"
  std::string quick_url;           // the quick-ask window's page, e.g. "mv://app/quick"
  std::string icon_png;            // the window's icon (PNG bytes); empty: none
};

// The window, created hidden.
class Window {
 public:
  virtual ~Window() = default;
  // Shows the window; with `focus` also raises it. Thread-safe.
  virtual void show(bool focus) = 0;
  virtual bool visible() const = 0;
  // Ends the main loop; run() then returns `code`. Thread-safe.
  virtual void quit(int code) = 0;
  // Runs the GTK main loop on the calling thread until quit().
  virtual int run() = 0;
  // The native file and message dialogs, parented to the window.
  virtual std::shared_ptr<Dialogs> dialogs() = 0;
  // Whether the main window is visible, minimized, focused. Thread-safe.
  virtual void main_view(bool& visible, bool& minimized, bool& focused) const = 0;
  // The quick-ask window (see Shell). Thread-safe.
  virtual void show_quick(std::optional<std::pair<int, int>> anchor) = 0;
  virtual void hide_quick() = 0;
  virtual bool quick_visible() const = 0;
  virtual void toggle_quick(std::optional<std::pair<int, int>> anchor) = 0;
  // A warning dialog; blocks the calling thread (not the GTK thread). See Shell::confirm.
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& ok,
                       const std::string& cancel) = 0;
  // An error dialog with one button, shown before run() on the thread that would run the loop;
  // returns once it is closed. For a start that cannot go on.
  virtual void fail(const std::string& title, const std::string& message) = 0;
};

// The module's table, returned by its entry point; it lives as long as the process.
struct Module {
  int version = kVersion;
  // Opens the display and builds the window. Fails with a sentence when no display can be
  // opened. `host` outlives the window.
  Result<std::unique_ptr<Window>> (*open)(const WindowConfig& config, Host& host) = nullptr;
};

// The module's one exported function.
using EntryPoint = const Module* (*)();

// The module, loaded on first use (loadable::load_module): already linked into the process
// (tests link it directly), else kFileName from the program's folder. Fails with a sentence
// naming the file and what went wrong (missing, a library it needs missing, not a module of
// this program, or of another version of it).
Result<const Module*> load();

}  // namespace mv::shell::window_module
