// The phone server: its threads, the listener with its limits, and the handshake that hands each
// connection to HTTP/2 or HTTP/1.1.
#include "remote/https_server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/memory.hpp"
#include "base/os_error.hpp"
#include "remote/internal/https_parts.hpp"

namespace mv::remote {

using https::Conn;
using https::peer_key;

namespace {
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kGiveBackDelay = std::chrono::milliseconds(500);

// The connection sits in a shared box that the handshake's callback holds, so the stream outlives
// the asynchronous operation and the callback can still move the connection out to one protocol.
void serve(std::unique_ptr<Conn> c) {
  auto conn = std::make_shared<std::unique_ptr<Conn>>(std::move(c));
  Conn& ref = **conn;
  // One deadline covers the whole handshake; when it passes, the handshake completes with an error
  // and the callback closes the socket.
  beast::get_lowest_layer(ref.stream).expires_after(ref.server->limits.handshake);
  ref.stream.async_handshake(ssl::stream_base::server, [conn](beast::error_code ec) {
    if (ec) return (*conn)->close();
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // With no protocol agreed, OpenSSL leaves a null pointer and length 0; the null is swapped for
    // an empty text, which is not "h2", so HTTP/1.1 serves it.
    SSL_get0_alpn_selected((*conn)->stream.native_handle(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")),
                         len) == "h2")
      return https::serve_http2(std::move(*conn));
    https::serve_http1(std::move(*conn));
  });
}

}  // namespace

// Keeps one accept pending: each completion starts the next, except after a stop, a fatal error or
// while resting.
void HttpsServer::Impl::accept() {
  // The new socket belongs to this loop, while the completion below runs on the acceptor's loop.
  net::io_context& target = loops->next();
  acceptor->async_accept(target, [self = shared_from_this(), &target](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ep = socket.remote_endpoint(ignored);
      const std::string key = peer_key(ep.address());
      // A successful admit is paired with the leave in Conn's destructor. With the default 32 per
      // address, a 33rd connection is refused and its socket closes unserved when this callback
      // returns.
      if (!ignored && self->admit(key)) {
        // Taken once and kept in the connection, so a later replace in the slot cannot free the
        // context its stream uses.
        auto tls = self->tls->get();
        auto conn = std::make_unique<Conn>(std::move(socket), tls->impl().ctx, tls, self);
        net::post(target, [c = std::move(conn)]() mutable { serve(std::move(c)); });
      }
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
               ec.value() == ENFILE) {
      // Out of descriptors: rest until connections have ended rather than spin on the backlog.
      self->pause->expires_after(kAcceptPause);
      self->pause->async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec && !self->stopped) self->accept();
      });
      // The timer alone resumes accepting; going on to the call below would retry at once.
      return;
    } else if (ec != net::error::connection_aborted && ec.value() != EPROTO && ec.value() != ECONNRESET) {
      // The exchange lets the error be reported once, and not at all after shutdown has set the
      // flag.
      if (!self->stopped.exchange(true) && self->on_error) self->on_error("The remote server stopped: " + ec.message());
      return;
    }
    self->accept();
  });
}

void HttpsServer::Impl::give_back_soon() {
  // Frees at 0 ms and 300 ms share one pass at about 500 ms: the second finds the flag set and
  // returns.
  if (trim_armed.exchange(true)) return;
  life->post(trim_timer->get_executor(), [self = shared_from_this()] {
    self->trim_timer->expires_after(kGiveBackDelay);
    self->trim_timer->async_wait([self](beast::error_code ec) {
      // Cleared before the memory goes back, so an answer freed meanwhile can arm another pass.
      self->trim_armed = false;
      if (!ec && !self->stopped) memory::give_back();
    });
  });
}

HttpsServer::HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() { shutdown(); }

Result<std::shared_ptr<HttpsServer>> HttpsServer::start(int listener_fd, std::shared_ptr<TlsSlot> tls, Handler handler,
                                                        ServerLimits limits,
                                                        std::function<void(std::string)> on_error) {
  auto impl = std::make_shared<Impl>();
  impl->tls = std::move(tls);
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->on_error = std::move(on_error);
  try {
    impl->loops = std::make_unique<EventLoops>(limits.threads ? limits.threads : EventLoops::per_core(4));
  } catch (const std::system_error& e) {
    ::close(listener_fd);
    return fail(ErrorCode::io, "Could not start the server: " + os_error_text(e.code()) + ".");
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->loops->at(0));
  impl->pause = std::make_unique<net::steady_timer>(impl->loops->at(0));
  impl->trim_timer = std::make_unique<net::steady_timer>(impl->loops->at(0));
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // From here a successful assign makes the acceptor the descriptor's owner; on failure it is
  // still ours to close.
  impl->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return fail(ErrorCode::io, "Could not start the server: " + ec.message());
  }
  // Posted, so the first accept runs on the acceptor's own loop like every later one.
  net::post(impl->loops->at(0), [impl] { impl->accept(); });
  return std::shared_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

void HttpsServer::shutdown() {
  if (!impl_) return;
  // Set first, so callbacks still running do not accept again.
  impl_->stopped = true;
  if (!impl_->life->end()) return;
  // The connections waiting in the loops' queues go with them: every socket is closed.
  impl_->loops->stop();
  // The timers and the acceptor refer to the loops' contexts, so they must go before the loops.
  impl_->pause.reset();
  impl_->trim_timer.reset();
  impl_->acceptor.reset();
  impl_->loops.reset();
}

// Counted from admit on, so connections still in their handshake are included.
std::size_t HttpsServer::open_connections() const { return impl_->open.load(); }

QueuedNow HttpsServer::queued() const {
  std::lock_guard lk(impl_->peers_mu);
  return {impl_->queued, impl_->waiting.load()};
}

}  // namespace mv::remote
