/*
 * Runs the program with a web browser as its user interface. open_browser builds a bridge, starts
 * the loopback server on it and hands both to a shell. The shell's run() prints the address, opens
 * it when the options ask for that, and then blocks until quit() supplies the exit code. Events
 * reach pages through the same bridge the server uses, so teardown stops the server first and the
 * bridge second.
 */
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/opener.hpp"
#include "shell/browser_server.hpp"
#include "shell/shell.hpp"

namespace mv::shell {

namespace {

class BrowserShell final : public Shell {
 public:
  // Members are initialised in declaration order, so opener_ reads the already filled options_ and
  // not the moved-from parameter. Keep options_ declared ahead of opener_.
  BrowserShell(ShellOptions options, std::shared_ptr<Bridge> bridge, std::unique_ptr<BrowserServer> server)
      : options_(std::move(options)),
        bridge_(std::move(bridge)),
        server_(std::move(server)),
        opener_(platform::private_page_folder(options_.data_dir), std::chrono::seconds(10), options_.data_dir) {}

  ~BrowserShell() override {
    server_->stop();
    bridge_->stop();
  }

  void show_main(bool) override {
    if (options_.open_browser) (void)opener_.open(server_->url());
  }
  bool main_visible() const override { return false; }
  void emit(const std::string& event, const json::Ordered& payload, const std::optional<std::string>& window) override {
    bridge_->emit(event, payload, window);
  }
  void quit(int code) override {
    {
      // The first call decides the exit code: quit(3) followed by quit(0) still makes run() return
      // 3.
      std::lock_guard lk(m_);
      if (done_) return;
      done_ = true;
      code_ = code;
    }
    cv_.notify_all();
  }
  int run() override {
    std::cout << "Morrowvane is ready at " << server_->url() << std::endl;
    if (options_.open_browser) {
      // A browser that fails to open is only reported; the address printed above can still be
      // opened by hand.
      if (auto st = opener_.open(server_->url()); !st) std::cerr << "[morrowvane] " << st.error() << std::endl;
    }
    std::unique_lock lk(m_);
    // The predicate covers a quit() that came before this wait, as well as spurious wakeups.
    cv_.wait(lk, [&] { return done_; });
    return code_;
  }
  bool is_window() const override { return false; }

 private:
  ShellOptions options_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<BrowserServer> server_;
  // The key never goes on xdg-open's command line: the browser is sent a private page that
  // redirects to the address.
  platform::SecretOpener opener_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = 0;
};

}  // namespace

bool display_named() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  return (x && *x) || (w && *w);
}

Result<std::unique_ptr<Shell>> open_browser(ShellOptions options) {
  BridgeOptions bo;
  bo.commands = options.commands;
  auto bridge = std::make_shared<Bridge>(std::move(bo));
  BrowserServerOptions so;
  so.port = options.port;
  // Must be read before options is moved into the shell below.
  so.images = options.data_dir / "images";
  auto server = BrowserServer::start(bridge, so);
  if (!server) return std::move(server).take_error();
  return std::unique_ptr<Shell>(new BrowserShell(std::move(options), bridge, std::move(*server)));
}

}  // namespace mv::shell
