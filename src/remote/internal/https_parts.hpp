#pragma once
// What the phone server's files share: the TLS configuration's inside, the server's state, a
// connection, and the two protocols' entry points. Included only by the https_* files, which are
// the only ones that include Beast and Asio's SSL layer (nghttp2: https_http2.cpp alone).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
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
  std::unique_ptr<net::steady_timer> trim_timer;  // give_back_soon's, on the first loop
  std::atomic<bool> trim_armed{false};
  std::shared_ptr<TlsSlot> tls;
  Handler handler;
  ServerLimits limits;
  std::function<void(std::string)> on_error;
  https::LifePtr life = std::make_shared<https::Life>();
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> waiting{0};  // answers begun and not yet all sent, on every connection
  // One address's connections, the bytes its answers hold unsent, its handlers at work and the
  // connections waiting for one of those places (each a wake-up that posts to its connection's
  // loop, or answers false when that connection is gone).
  struct Peer {
    std::size_t connections = 0;
    std::size_t queued = 0;
    std::size_t busy = 0;
    std::deque<std::function<bool()>> waiting;
    bool full = false;  // an answer did not fit its budget; until bytes go back
  };
  std::mutex peers_mu;  // guards the three fields below
  std::unordered_map<std::string, Peer> per_peer;
  std::size_t queued = 0;  // the bytes every connection's answers hold unsent
  bool all_full = false;   // an answer did not fit the server's budget; until bytes go back

  void accept();
  // A large answer was freed: the arenas' free memory goes back to the system shortly after,
  // once for a burst of them (any thread).
  void give_back_soon();
  // Counts a new connection; false when a limit is reached.
  bool admit(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    if (open.load() >= limits.connections) return false;
    auto& p = per_peer[peer];
    if (p.connections >= limits.per_peer) return false;
    ++p.connections;
    ++open;
    return true;
  }
  void leave(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    if (auto it = per_peer.find(peer); it != per_peer.end()) {
      --it->second.connections;
      forget_if_idle(it);
    }
    --open;
  }
  // Takes one of `peer`'s places for a handler at work; when all are taken, false, and `wake`
  // (when given) is called once a place frees.
  bool start_handler(const std::string& peer, std::function<bool()> wake) {
    std::lock_guard lk(peers_mu);
    auto it = per_peer.find(peer);
    if (it == per_peer.end()) return false;
    if (it->second.busy < limits.peer_handlers) {
      ++it->second.busy;
      return true;
    }
    if (wake) it->second.waiting.push_back(std::move(wake));
    return false;
  }
  // A handler's answer came (any thread): its place goes to the first waiting connection.
  void end_handler(const std::string& peer) {
    {
      std::lock_guard lk(peers_mu);
      auto it = per_peer.find(peer);
      if (it == per_peer.end()) return;
      if (it->second.busy > 0) --it->second.busy;
    }
    wake_next(peer);
  }
  // A place is free: the first waiting connection still there is woken (it takes the place
  // itself). Each wake-up is called without the lock: the last hold of a connection may go
  // with it, and a connection's end takes the lock.
  void wake_next(const std::string& peer) {
    while (true) {
      std::function<bool()> wake;
      {
        std::lock_guard lk(peers_mu);
        auto it = per_peer.find(peer);
        if (it == per_peer.end()) return;
        Peer& p = it->second;
        if (p.waiting.empty()) return forget_if_idle(it);
        if (p.busy >= limits.peer_handlers) return;
        wake = std::move(p.waiting.front());
        p.waiting.pop_front();
      }
      if (wake()) return;
    }
  }
  // Takes `n` more unsent bytes for an answer of `peer`'s connection that holds `held` already;
  // false, taking nothing, past the connection's, the address's or the server's budget. A
  // connection or address holding nothing may take one answer of any size, and a connection
  // holding nothing one within its own budget whatever the server holds, so a client that reads
  // is answered while others stall.
  bool hold(const std::string& peer, std::size_t held, std::size_t n) {
    std::lock_guard lk(peers_mu);
    auto it = per_peer.find(peer);
    if (it == per_peer.end()) return false;
    Peer& p = it->second;
    const bool one = held == 0 || held + n <= limits.queued_bytes;
    const bool address = p.queued == 0 || p.queued + n <= limits.peer_queued_bytes;
    const bool all = queued + n <= limits.all_queued_bytes || (held == 0 && n <= limits.queued_bytes);
    if (!address) p.full = true;
    if (!all) all_full = true;
    if (!one || !address || !all) return false;
    p.queued += n;
    queued += n;
    return true;
  }
  // Whether a connection of `peer` holding `held` bytes may begin another answer: not once an
  // answer did not fit the address's budget, nor the server's while the connection holds some,
  // until bytes go back, so a stalled client's next request costs no work.
  bool may_answer(const std::string& peer, std::size_t held) {
    std::lock_guard lk(peers_mu);
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && it->second.full) return false;
    return held == 0 || !all_full;
  }
  void release(const std::string& peer, std::size_t n) {
    if (n == 0) return;
    std::lock_guard lk(peers_mu);
    if (auto it = per_peer.find(peer); it != per_peer.end()) {
      it->second.queued -= std::min(n, it->second.queued);
      it->second.full = false;
    }
    queued -= std::min(n, queued);
    all_full = false;
  }

 private:
  using PeerIt = std::unordered_map<std::string, Peer>::iterator;
  void forget_if_idle(PeerIt it) {
    if (it->second.connections == 0 && it->second.busy == 0 && it->second.queued == 0) per_peer.erase(it);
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
