#pragma once
// The window shell as start-up sees it: the native GTK window with its WebKit view, or browser
// mode (the same front end and bridge over loopback HTTP). Both carry the same bridge.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/windows.hpp"
#include "shell/bridge.hpp"
#include "shell/front_end.hpp"

namespace mv::shell {

// The platform services drive it through platform::Windows; start-up runs it.
class Shell : public platform::Windows {
 public:
  // True when the main window is shown (browser mode: always false).
  virtual bool main_visible() const = 0;
  // Runs the main loop on the calling thread until quit().
  virtual int run() = 0;
  virtual bool quick_visible() const { return false; }
  // Shows why the start cannot go on where the user looks, before run(): the window's error
  // dialog; browser mode shows nothing more (start-up prints the sentence).
  virtual void show_failure(const std::string& text) { (void)text; }
};

// What the shell is built with.
struct ShellOptions {
  std::filesystem::path data_dir;
  CommandHandler commands;
  // Asked on the GTK thread when the user closes the main window (none: it quits).
  std::function<CloseChoice()> on_close;
  // What the window has to tell the user ("info" or "warn", and a sentence), for the activity
  // log; none: standard error only.
  std::function<void(const std::string& level, const std::string& text)> note;

  // Browser mode.
  std::uint16_t port = 0;
  bool open_browser = true;  // xdg-open the page's address when run() starts

  // The window's page: the path loaded first on the app origin, and where the files come
  // from (default: the stored front end). Given the request path and the policy to send.
  std::string start_path = "/";
  // The quick-ask window's page on the app origin.
  std::string quick_path = "/quick";
  std::function<FileAnswer(std::string_view path, const std::string& csp)> files;
};

// The native window, created hidden. Its GTK and WebKit code is the window module
// (libmv_window.so, in the program's folder), loaded here on first use. Fails with a sentence
// saying so when the module is missing or cannot be loaded, or when no display can be opened.
Result<std::unique_ptr<Shell>> open_window(ShellOptions options);

// Browser mode: listens on 127.0.0.1. run() prints the line
// "Morrowvane is ready at http://127.0.0.1:PORT/?key=TOKEN" to standard output and opens it
// through a private page that redirects to it (the key is on no command line).
Result<std::unique_ptr<Shell>> open_browser(ShellOptions options);

// Whether this build makes the native window's module (MV_BUILD_SHELL).
bool window_built();

// Whether a display is named in the environment (DISPLAY or WAYLAND_DISPLAY).
bool display_named();

}  // namespace mv::shell
