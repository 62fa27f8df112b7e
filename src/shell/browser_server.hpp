#pragma once
// Browser mode: the stored front end and the bridge served on the loopback address only.
//   GET  /?key=T                 sets the session cookie and redirects to the same address
//                                without the key
//   GET  /...                    the stored files (index fallback, CSP, ETag, Brotli when
//                                accepted); HTML pages load /bridge/bridge.js first
//   GET  /bridge/bridge.js       the page's side of the bridge
//   POST /bridge/invoke          {"cmd", "args", "page"} -> {"ok": true, "value"} or
//                                {"ok": false, "error"}
//   GET  /bridge/events?page=ID  server-sent events: channel messages and application events
//   GET  /asset/<path>           a file of the asset scope (the images folder)
// Every request carries the start's token, as the cookie or as "Authorization: Bearer T"
// (else 401). The Host must be 127.0.0.1:PORT or localhost:PORT (else 421) and an Origin, when
// sent, one of those origins (else 403). A refused request runs nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/bridge.hpp"

namespace mv::shell {

struct BrowserServerOptions {
  std::uint16_t port = 0;        // 0: a free port
  std::filesystem::path images;  // the asset scope's root
  std::string token;             // empty: a new random token
};

class BrowserServer {
 public:
  // Listens on 127.0.0.1. Fails with a sentence when the port cannot be had.
  static Result<std::unique_ptr<BrowserServer>> start(std::shared_ptr<Bridge> bridge,
                                                      BrowserServerOptions options);
  ~BrowserServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?key=TOKEN
  std::string url() const;
  // The session cookie's name (it names the port, so programs on other ports keep theirs).
  std::string cookie_name() const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script every served HTML page loads before its own: it gives the page the same desktop
// bridge the native window gives it (window.webkit.messageHandlers.mv.postMessage for calls,
// window.__mvBridge.receive for what comes back), carried over /bridge/invoke and
// /bridge/events.
std::string_view bridge_script();

// Puts <script src="/bridge/bridge.js"></script> in front of the page's first script (or at the
// end of its head).
std::string with_bridge_script(std::string html);

}  // namespace mv::shell
