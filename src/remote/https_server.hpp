#pragma once
// The phone server's HTTPS listener: TLS by OpenSSL through Asio, the protocol chosen in the
// handshake (ALPN "h2", then "http/1.1"), HTTP/2 by nghttp2's server session and HTTP/1.1 by
// Beast, both handing every request to one Handler. A streamed answer (Response::stream) goes
// out as HTTP/2 deferred data or HTTP/1.1 chunks. Only the https_* files include Beast and
// Asio's SSL layer (https_tls: the TLS configuration; https_http1, https_http2: the two protocols,
// nghttp2 in the second alone; https_server: the threads, the listener, its limits).
//
// Limits: 10 s for the handshake and for a request head, 30 s for a body, 60 s idle between
// requests; 16 KiB of headers (431); a declared or counted body over 256 KiB is refused (413)
// unread; 256 connections at once, 32 from one address; 100 streams per HTTP/2 connection with
// nghttp2's own flood guards. What HTTP/2 answers hold unsent for clients that do not read is
// bounded: 1 MiB a connection, 8 MiB an address, 48 MiB in all (a connection holding nothing may
// still take one answer), 32 answers under way a connection, 2 handlers at work for one address
// (its other requests wait their turn); past them a stream is refused (REFUSED_STREAM) or, once
// streaming, reset, and an answer of which no byte is taken for 30 s is reset. A streamed
// answer over HTTP/1.1 ends past 1 MiB waiting. When the program has no descriptor left,
// accepting rests 100 ms.
//
// TLS 1.2 is offered only with ECDHE key exchange and AEAD ciphers (AES-GCM, ChaCha20-Poly1305);
// TLS 1.3 as OpenSSL has it. Header values reach the handler trimmed of blanks on both protocols.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "remote/http.hpp"

namespace mv::remote {

// One certificate chain and key with the protocols offered; made from the two PEM files.
class TlsConfig {
 public:
  // The configuration, or the reason the files could not be read or do not match (its text is
  // OpenSSL's, for the start's error sentence). Blocking (it reads the files).
  static Result<std::shared_ptr<const TlsConfig>> from_files(const std::filesystem::path& cert,
                                                             const std::filesystem::path& key);
  ~TlsConfig();
  // The OpenSSL context inside, for the https_* files only.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);  // made by from_files only
  std::unique_ptr<Impl> impl_;
};

// The configuration new handshakes take; replaced as a whole by the renewal (one atomic swap).
class TlsSlot {
 public:
  // Safe from any thread: a handshake takes the configuration current when it starts.
  explicit TlsSlot(std::shared_ptr<const TlsConfig> c) : current_(std::move(c)) {}
  std::shared_ptr<const TlsConfig> get() const { return current_.load(); }
  void replace(std::shared_ptr<const TlsConfig> c) { current_.store(std::move(c)); }

 private:
  std::atomic<std::shared_ptr<const TlsConfig>> current_;  // never null
};

// The server's limits (see the top of this file); tests and the benchmark change them.
struct ServerLimits {
  std::chrono::milliseconds handshake{10'000};  // and the three below: each phase's time limit
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds body{30'000};
  std::chrono::milliseconds idle{60'000};
  std::size_t header_bytes = 16 * 1024;
  std::size_t connections = 256;
  std::size_t per_peer = 32;
  std::uint32_t streams = 100;
  // What answers may hold for clients that do not read them: unsent bytes of one connection, one
  // address and the whole server; answers begun and not all sent on one connection; and how long
  // such an answer may go without a byte taken before it is reset.
  std::size_t queued_bytes = 1u << 20;
  std::size_t peer_queued_bytes = 8u << 20;
  std::size_t all_queued_bytes = 48u << 20;
  std::uint32_t queued_streams = 32;
  std::size_t peer_handlers = 2;  // one address's requests at work at once; the next wait their turn
  std::chrono::milliseconds stalled{30'000};
  unsigned threads = 0;  // 0: one per core, 2 to 4
};

// What the answers of every connection hold unsent right now.
struct QueuedNow {
  std::size_t bytes = 0;    // owned bytes (a stored file's are the program's anyway)
  std::size_t streams = 0;  // answers begun and not all sent
};

// A running server; shut down by shutdown() or its destruction.
class HttpsServer {
 public:
  // Serves on the listening socket `listener_fd` (taken over). `on_error` is called at most once,
  // on a server thread, when serving ends by itself ("The remote server stopped: <detail>").
  static Result<std::shared_ptr<HttpsServer>> start(int listener_fd, std::shared_ptr<TlsSlot> tls, Handler handler,
                                                    ServerLimits limits, std::function<void(std::string)> on_error);
  ~HttpsServer();
  // Stops accepting and drops every connection at once. Idempotent; never from a server thread.
  void shutdown();
  // The connections open now (any thread).
  std::size_t open_connections() const;
  // What answers hold unsent now (any thread).
  QueuedNow queued() const;

  // The server's state, for the https_* files only.
  struct Impl;

 private:
  explicit HttpsServer(std::shared_ptr<Impl> impl);  // made by start only
  std::shared_ptr<Impl> impl_;
};

}  // namespace mv::remote
