#pragma once
// The windows as the platform services drive them: the main window, the quick-ask window and the
// one question dialog. The shell implements it (the native window, or browser mode, which has no
// quick window and asks nothing); start-up hands it to the services. Its calls are thread-safe
// unless they say otherwise.

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace mv::platform {

// What a close of the main window does: hide it (the program lives on), end the program, or
// leave it open (a question is asked instead).
enum class CloseChoice { hide, quit, stay };

// What the platform services may ask of the windows (the window or browser mode); called from any
// thread, the implementation hops to its own.
class Windows {
 public:
  virtual ~Windows() = default;

  // Shows the main window; with `focus` also brings it forward and gives it the focus
  // (browser mode: opens the page again).
  virtual void show_main(bool focus = true) = 0;
  // Sends an application event ("platform://navigate", ...) to the pages listening to it,
  // only to the window labelled `window` when one is given.
  virtual void emit(const std::string& event, const json::Ordered& payload,
                    const std::optional<std::string>& window = std::nullopt) = 0;
  // Ends the main loop; the shell's run() then returns `code`.
  virtual void quit(int code) = 0;
  // True for the native window, false for browser mode.
  virtual bool is_window() const = 0;

  // The main window as the agent watch asks about it (browser mode: never in view).
  struct WindowView {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
  };
  virtual WindowView main_view() const { return {}; }

  // The quick-ask window (label "quick", the page /quick), made on first use. show_quick places
  // it at `anchor` (screen pixels, e.g. a tray click) or at its default place in the top-right
  // corner, shows and focuses it and sends it "platform://quick-shown". Browser mode has none.
  using Anchor = std::optional<std::pair<int, int>>;
  virtual void show_quick(Anchor anchor) { (void)anchor; }
  virtual void hide_quick() {}
  // A click on the tray icon: hides a shown quick window, else shows it at `anchor`; a click
  // within 300 ms of a hide on focus loss (the click itself took the focus) leaves it hidden.
  virtual void toggle_quick(Anchor anchor) { (void)anchor; }

  // A warning dialog with a confirm and a cancel button, parented to the main window. Blocks
  // the calling thread (never call it on the window's) until answered or the loop ends; true
  // when confirmed. Browser mode: false.
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& ok,
                       const std::string& cancel) {
    (void)title, (void)message, (void)ok, (void)cancel;
    return false;
  }
};

}  // namespace mv::platform
