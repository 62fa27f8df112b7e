// The program's side of the native window: loads the window module and joins its window to the
// bridge, the stored front end and the asset scope. Nothing here needs GTK or WebKit.
#include <filesystem>
#include <iostream>

#include "base/loadable.hpp"
#include "shell/shell.hpp"
#include "shell/text.hpp"
#include "shell/window_assets.hpp"
#include "shell/window_module.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

namespace window_module {

// The static is built on the first call; C++ makes concurrent first calls wait for it, so the
// loader object exists once.
Result<const Module*> load() {
  // Kept for the life of the process once loaded: GTK and WebKit cannot be unloaded.
  static loadable::Kept<Module> loaded(
      [] { return loadable::load_module<Module>(kFileName, kEntryPoint, kFeature, kVersion); });
  return loaded.get();
}

}  // namespace window_module

namespace {

// The page of the window as the bridge sees it.
class WindowPeer final : public Peer {
 public:
  WindowPeer(std::string window, std::shared_ptr<window_module::Page> page)
      : Peer(std::move(window)), page_(std::move(page)) {}
  void send_text(std::string text) override { page_->send_text(std::move(text)); }
  std::size_t waiting() const override { return page_->waiting(); }

 private:
  // Shared, so a peer that the bridge still holds keeps a valid Page to call after the page has
  // gone; the Page then drops the messages itself.
  std::shared_ptr<window_module::Page> page_;
};

// Joins two directions: the program drives the window through Shell, and the module calls back
// through Host. open() must succeed before the Shell side is used, since its calls reach window_
// or bridge_ without a check. The Host callbacks do test bridge_, because they can arrive while
// the window is still being built.
class HostedWindow final : public Shell, public window_module::Host {
 public:
  // The file source and the policy are settled here, before open(), because file() needs both as
  // soon as the module starts loading a page.
  explicit HostedWindow(ShellOptions options) : options_(std::move(options)) {
    if (!options_.files)
      options_.files = [](std::string_view path, const std::string& csp) {
        return serve_front_end(path, csp, Encoding::identity, "");
      };
    csp_ = content_security_policy(PolicyTarget{"mv://asset", "", false});
  }

  Status open(const window_module::Module& module) {
    window_module::WindowConfig config;
    config.data_dir = options_.data_dir;
    std::string start = options_.start_path.empty() ? "/" : options_.start_path;
    if (start.front() != '/') start.insert(0, "/");
    config.start_url = kWindowAppOrigin + start;
    config.quick_url = kWindowAppOrigin + std::string(options_.quick_path);
    config.icon_png = icon();
    // The module receives this object as its Host while window_ and bridge_ are still null. A
    // page_started during this call only stores its peer, which is attached below once the bridge
    // exists.
    auto window = module.open(config, *this);
    if (!window) return std::move(window).take_error();
    window_ = std::move(*window);
    BridgeOptions bo;
    bo.commands = options_.commands;
    // The bridge takes the window's dialogs, so it can be made only after the window.
    bo.dialogs = window_->dialogs();
    bridge_ = std::make_shared<Bridge>(std::move(bo));
    if (peer_) bridge_->attach(peer_);  // the page made while the window was built
    return {};
  }

  ~HostedWindow() override {
    // The bridge is null when open() failed, so there is nothing to stop then.
    if (bridge_) {
      bridge_->stop();
      if (peer_) bridge_->detach(peer_);
      if (quick_peer_) bridge_->detach(quick_peer_);
    }
    // Destroyed by hand while the other members still exist, since the window may call its Host
    // until it is gone. Left to the reverse order of declaration, the peers and bridge_ would go
    // first.
    window_.reset();
    peer_.reset();
    quick_peer_.reset();
  }

  // ---- Shell ----
  void show_main(bool focus) override { window_->show(focus); }
  bool main_visible() const override { return window_->visible(); }
  void emit(const std::string& event, const json::Ordered& payload, const std::optional<std::string>& window) override {
    bridge_->emit(event, payload, window);
  }
  void quit(int code) override { window_->quit(code); }
  int run() override { return window_->run(); }
  bool is_window() const override { return true; }
  WindowView main_view() const override {
    WindowView v;
    window_->main_view(v.visible, v.minimized, v.focused);
    return v;
  }
  void show_quick(Anchor anchor) override { window_->show_quick(anchor); }
  void hide_quick() override { window_->hide_quick(); }
  bool quick_visible() const override { return window_->quick_visible(); }
  void toggle_quick(Anchor anchor) override { window_->toggle_quick(anchor); }
  void show_failure(const std::string& text) override { window_->fail("Morrowvane could not start", text); }
  bool confirm(const std::string& title, const std::string& message, const std::string& ok,
               const std::string& cancel) override {
    return window_->confirm(title, message, ok, cancel);
  }

  // ---- window_module::Host (GTK thread) ----
  void page_started(std::string_view window, std::shared_ptr<window_module::Page> page) override {
    // Any name other than "quick" means the main window. The old page's peer is detached before
    // its slot is reused, so at most one peer per window stays attached.
    auto& slot = window == "quick" ? quick_peer_ : peer_;
    if (slot && bridge_) bridge_->detach(slot);
    slot = std::make_shared<WindowPeer>(std::string(window), std::move(page));
    if (bridge_) bridge_->attach(slot);
  }
  void page_message(std::string_view window, std::string_view text) override {
    const auto& slot = window == "quick" ? quick_peer_ : peer_;
    // A message that arrives before the bridge exists, or before its window has a page, is
    // dropped.
    if (bridge_ && slot) bridge_->receive(slot, text);
  }
  void quick_shown() override {
    if (bridge_) bridge_->emit("platform://quick-shown", nullptr, std::string("quick"));
  }
  FileAnswer file(std::string_view host, std::string_view path) override {
    if (host == "app") return options_.files(path, csp_);
    if (host == "asset") return window_asset_answer(options_.data_dir / "images", path, csp_);
    FileAnswer a;
    a.status = 404;
    a.headers = common_headers(csp_);
    a.content_type = "text/plain; charset=utf-8";
    a.body = "Not found";
    return a;
  }
  void window_event(const std::string& event, const json::Ordered& payload) override {
    if (bridge_) bridge_->emit(event, payload, std::string("main"));
  }
  void dropped(std::string_view uri_list, int x, int y) override {
    json::Ordered paths = json::Ordered::array();
    for (const auto& p : paths_from_uri_list(uri_list)) paths.push_back(p);
    // A drop of two files at (40, 25) sends both paths in "paths" and {"x": 40, "y": 25} in
    // "position", to the main window only.
    window_event("platform://drag-drop",
                 json::Ordered{{"paths", paths}, {"position", json::Ordered{{"x", x}, {"y", y}}}});
  }
  void page_ended(std::string_view window, std::string_view why, int wait_seconds) override {
    // With 5 seconds the text ends "It is loaded again in 5 s."; with 0 it ends "It is loaded
    // again." The module does the reloading; this only reports it, to stderr and to the note
    // callback if one is set.
    const std::string text = std::string(window == "quick" ? "The quick-ask window's" : "The window's") +
                             " page stopped: " + std::string(why) + ". It is loaded again" +
                             (wait_seconds > 0 ? " in " + std::to_string(wait_seconds) + " s." : ".");
    std::cerr << "[morrowvane] " << text << std::endl;
    if (options_.note) options_.note("warn", text);
  }
  // Without a callback, closing the main window quits.
  CloseChoice close_requested() override { return options_.on_close ? options_.on_close() : CloseChoice::quit; }

 private:
  // The stored front end's app icon; none without one.
  static std::string icon() {
    const webassets::Asset* asset = webassets::find("/icon-192.png");
    if (!asset) return {};
    auto bytes = webassets::decompress(*asset);
    // An icon that cannot be decompressed is treated like a missing one: the window opens without
    // it.
    return bytes ? std::string(*bytes) : std::string();
  }

  ShellOptions options_;
  std::string csp_;
  std::unique_ptr<window_module::Window> window_;
  std::shared_ptr<Bridge> bridge_;
  // The peer of each window's current page; null until page_started first names that window.
  std::shared_ptr<WindowPeer> peer_;
  std::shared_ptr<WindowPeer> quick_peer_;
};

}  // namespace

// Decided at compile time; an undefined MV_HAVE_WINDOW counts as 0 and gives false.
bool window_built() {
#if MV_HAVE_WINDOW
  return true;
#else
  return false;
#endif
}

// Stops at the first failure and passes its error on: no window in this build, then the module not
// loading, then the window not opening.
Result<std::unique_ptr<Shell>> open_window(ShellOptions options) {
  if (!window_built()) return fail(ErrorCode::unavailable, "This build has no desktop window.");
  auto module = window_module::load();
  if (!module) return fail(module.code(), module.error());
  // On the heap because open() gives the module a reference to this object: the return below moves
  // only the pointer, so the address stays valid.
  auto shell = std::make_unique<HostedWindow>(std::move(options));
  if (auto st = shell->open(**module); !st) return std::move(st).take_error();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace mv::shell
