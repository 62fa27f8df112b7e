#pragma once
// What the phone server's files share: the TLS configuration's inside, the server's state, a
// connection, and the two protocols' entry points. Included only by the https_* files, which are
// the only ones that include Beast and Asio's SSL layer (nghttp2: https_http2.cpp alone).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/post_guard.hpp"
#include "base/event_loops.hpp"
#include "remote/https_server.hpp"

namespace mv::remote {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct TlsConfig::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

namespace https {

using Life = app::PostGuard;
using LifePtr = app::PostGuardPtr;

// The writer a streamed answer's handler keeps: every piece and the end are posted to the
// connection's thread, where `deliver` hands them on (an empty optional is the end).
class PostedWriter final : public BodyWriter {
 public:
  using Deliver = std::function<void(std::optional<std::string>)>;
  template <class Executor>
  PostedWriter(LifePtr life, Executor ex, Deliver deliver)
      : life_(std::move(life)),
        post_([ex, this](std::function<void()> f) { life_->post(ex, std::move(f)); }),
        deliver_(std::move(deliver)) {}
  void push(std::string piece) override {
    if (closed()) return;
    post_([d = deliver_, piece = std::move(piece)]() mutable { d(std::move(piece)); });
  }
  void end() override {
    if (ended_.exchange(true) || closed()) return;
    post_([d = deliver_] { d(std::nullopt); });
  }
  bool closed() const override { return gone->load() || !life_->is_alive(); }
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

 private:
  LifePtr life_;
  std::function<void(std::function<void()>)> post_;
  Deliver deliver_;
  std::atomic<bool> ended_{false};
};

using Stream = beast::ssl_stream<beast::tcp_stream>;

inline std::string peer_key(const net::ip::address& a) { return a.to_string(); }

}  // namespace https

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
  std::unique_ptr<EventLoops> loops;  // base/event_loops.hpp
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> pause;
  std::shared_ptr<TlsSlot> tls;
  Handler handler;
  ServerLimits limits;
  std::function<void(std::string)> on_error;
  https::LifePtr life = std::make_shared<https::Life>();
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> open{0};
  std::mutex peers_mu;
  std::unordered_map<std::string, std::size_t> per_peer;

  void accept();
  // Counts a new connection; false when a limit is reached.
  bool admit(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    if (open.load() >= limits.connections) return false;
    auto& n = per_peer[peer];
    if (n >= limits.per_peer) return false;
    ++n;
    ++open;
    return true;
  }
  void leave(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --open;
  }
};

namespace https {

using Impl = HttpsServer::Impl;

// Everything a connection shares, whichever protocol it speaks.
struct Conn {
  Conn(tcp::socket s, ssl::context& ctx, std::shared_ptr<const TlsConfig> tls, std::shared_ptr<Impl> server)
      : stream(std::move(s), ctx), tls(std::move(tls)), server(std::move(server)), life(this->server->life) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    if (!ec) {
      peer = ep.address();
      peer_port = ep.port();
    }
    key = peer_key(peer);
  }
  ~Conn() { server->leave(key); }
  void close() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
  }

  Stream stream;
  std::shared_ptr<const TlsConfig> tls;  // the configuration this connection started with
  std::shared_ptr<Impl> server;
  LifePtr life;
  net::ip::address peer;
  std::uint16_t peer_port = 0;
  std::string key;
};

// The path and query of a request target (a fragment dropped; an empty path is "/").
void split_target(std::string_view target, Request& req);

// The connection after a handshake that chose "http/1.1" (or no protocol), and one that chose "h2".
void serve_http1(std::unique_ptr<Conn> c);
void serve_http2(std::unique_ptr<Conn> c);

}  // namespace https
}  // namespace mv::remote
