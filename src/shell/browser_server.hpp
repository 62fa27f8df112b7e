#pragma once
// Browser mode: the stored front end and the bridge served on the loopback address only.
//   GET  /?key=T                 redirects to the same address without the key in its query,
//                                with "#key=T" as its fragment (browsers send a fragment to no
//                                server); the bridge script moves it into the tab's
//                                sessionStorage and out of the address bar
//   GET  /...                    the stored files (index fallback, CSP, ETag, Brotli when
//                                accepted); HTML pages load /bridge/bridge.js first
//   GET  /bridge/bridge.js       the page's side of the bridge
//   POST /bridge/invoke          {"cmd", "args", "page"} -> {"ok": true, "value"} or
//                                {"ok": false, "error"}
//   GET  /bridge/events?page=ID  server-sent events: channel messages and application events
//   GET  /asset/<path>           a file of the asset scope (the images folder)
// The stored files need no key (they hold no secret). Every other request carries the start's
// token as "Authorization: Bearer T" (else 401); nothing the browser sends by itself (a cookie,
// an address, a Referer) opens the bridge, so another server on 127.0.0.1 never receives it.
// The Host must be 127.0.0.1:PORT or localhost:PORT (else 421) and an Origin, when sent, one of
// those origins (else 403); two of either answer 400. These are checked on the request's head,
// before its body is read; a refused request runs nothing.
//
// The parts: http_request (targets, the guards), page_events (each page's numbered
// messages and its stream), the bridge script (a stored file, src/webassets/shell), and here
// the connections and the routing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/bridge.hpp"

namespace mv::shell {

// How browser mode serves; the defaults suit the program.
struct BrowserServerOptions {
  std::uint16_t port = 0;        // 0: a free port
  std::filesystem::path images;  // the asset scope's root
  std::string token;             // empty: a new random token
  // A connection that has not sent a whole request head within this is closed (also an idle
  // kept-alive one).
  std::chrono::milliseconds header_timeout{15'000};
  // How long a page whose event stream is gone keeps its messages and listeners.
  std::chrono::milliseconds page_grace{120'000};
  // Threads that serve connections; 0: one per core, at most 8.
  unsigned threads = 0;
};

// Browser mode's server on 127.0.0.1; its methods may be called from any thread.
class BrowserServer {
 public:
  // Listens on 127.0.0.1. Fails with a sentence when the port cannot be had.
  static Result<std::unique_ptr<BrowserServer>> start(std::shared_ptr<Bridge> bridge, BrowserServerOptions options);
  ~BrowserServer();

  // The port listened on and the page's key; fixed from start().
  std::uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?key=TOKEN
  std::string url() const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  // Made by start() alone.
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts <script src="/bridge/bridge.js"></script> in front of the page's first script (or at the
// end of its head).
std::string with_bridge_script(std::string html);

}  // namespace mv::shell
