#pragma once
// Browser mode: the stored front end and the bridge served on the loopback address only.
//   GET /...            the stored files (index fallback, CSP, ETag, Brotli when accepted)
//   GET /asset/<path>?token=T   a file of the asset scope (the images folder)
//   GET /bridge?token=T        the bridge as a WebSocket (Origin must be our own origin)
// The token is random for every start; anything refused answers 403.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The 16-byte header of a binary channel frame: the channel id and the seq, little-endian.
std::vector<std::uint8_t> binary_frame(std::uint64_t channel, std::uint64_t seq,
                                       const std::vector<std::uint8_t>& bytes);

}  // namespace mv::shell
