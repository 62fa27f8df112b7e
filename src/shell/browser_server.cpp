// The only translation unit that includes Boost.Beast.
#include "shell/browser_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <iostream>
#include <thread>

#include "shell/asset_scope.hpp"
#include "shell/front_end.hpp"
#include "shell/text.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::vector<std::uint8_t> binary_frame(std::uint64_t channel, std::uint64_t seq,
                                       const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(16 + bytes.size());
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(channel >> (8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin() + 16);
  return out;
}

namespace {

constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

struct Target {
  std::string path;
  std::string token;
};

Target split_target(std::string_view target) {
  Target t;
  const auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("token=")) t.token = webassets::percent_decode(pair.substr(6));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return t;
}

}  // namespace

struct BrowserServer::Impl {
  std::shared_ptr<Bridge> bridge;
  BrowserServerOptions options;
  net::io_context ioc{2};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string csp;
  std::string origin;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  void accept();
};

namespace {

using Impl = BrowserServer::Impl;

class WsPeer final : public Peer {
 public:
  WsPeer(websocket::stream<beast::tcp_stream> ws) : Peer("main"), ws_(std::move(ws)) {}

  void send_text(std::string text) override { post(Out{std::move(text), false}); }
  void send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes) override {
    auto frame = binary_frame(channel, seq, bytes);
    post(Out{std::string(frame.begin(), frame.end()), true});
  }

  void start(Impl* server, http::request<http::string_body> req) {
    server_ = server;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "Morrowvane"); }));
    ws_.read_message_max(kMaxMessage);
    auto self = std::static_pointer_cast<WsPeer>(shared_from_this());
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->server_->bridge->attach(self);
      self->read();
    });
  }

 private:
  struct Out {
    std::string data;
    bool binary;
  };

  void post(Out out) {
    if (closed()) return;
    auto self = std::static_pointer_cast<WsPeer>(shared_from_this());
    net::post(ws_.get_executor(), [self, out = std::move(out)]() mutable {
      self->queue_.push_back(std::move(out));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void write_next() {
    auto self = std::static_pointer_cast<WsPeer>(shared_from_this());
    ws_.binary(queue_.front().binary);
    ws_.async_write(net::buffer(queue_.front().data), [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->queue_.clear();
        self->close();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  void read() {
    auto self = std::static_pointer_cast<WsPeer>(shared_from_this());
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->server_->bridge->detach(self);
        return;
      }
      if (self->ws_.got_text()) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        self->server_->bridge->receive(self, text);
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  Impl* server_ = nullptr;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Impl* server) : stream_(std::move(socket)), server_(server) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->handle(self->parser_->release());
                     });
  }

 private:
  using Response = http::response<http::string_body>;

  void handle(http::request<http::string_body> req) {
    head_ = req.method() == http::verb::head;
    const Target target = split_target(req.target());
    if (target.path == "/bridge") {
      const bool token_ok = same_secret(target.token, server_->options.token);
      const bool origin_ok = req[http::field::origin] == server_->origin;
      if (!websocket::is_upgrade(req) || !token_ok || !origin_ok) return send(refused(req, 403));
      stream_.expires_never();
      auto peer = std::make_shared<WsPeer>(websocket::stream<beast::tcp_stream>(std::move(stream_)));
      peer->start(server_, std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = refused(req, 405);
      res.set(http::field::allow, "GET, HEAD");
      return send(std::move(res));
    }
    if (target.path.starts_with("/asset/")) return send(asset(req, target));
    return send(front_end(req, target));
  }

  Response refused(const http::request<http::string_body>& req, int status) {
    Response res{static_cast<http::status>(status), req.version()};
    for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = status == 403 ? "Forbidden\n" : status == 404 ? "Not found\n" : "Not allowed\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response asset(const http::request<http::string_body>& req, const Target& target) {
    if (!same_secret(target.token, server_->options.token)) return refused(req, 403);
    const std::string requested = "/" + webassets::percent_decode(target.path.substr(7));
    auto file = read_scoped_file(server_->options.images, requested);
    if (!file) return refused(req, file.error().find("outside") != std::string::npos ? 403 : 404);
    Response res{http::status::ok, req.version()};
    for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
    res.set(http::field::content_type, file->mime);
    res.set(http::field::cache_control, "no-cache");
    res.body() = std::move(file->bytes);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response front_end(const http::request<http::string_body>& req, const Target& target) {
    const std::string accept = std::string(req[http::field::accept_encoding]);
    const bool br = accept.find("br") != std::string::npos;
    FileAnswer a = serve_front_end(target.path, server_->csp, br,
                                   std::string_view(req[http::field::if_none_match]));
    Response res{static_cast<http::status>(a.status), req.version()};
    for (const auto& [k, v] : a.headers) res.set(k, v);
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    if (a.brotli) res.set(http::field::content_encoding, "br");
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  void send(Response res) {
    if (head_) {
      const auto size = res.body().size();
      res.body().clear();
      res.content_length(size);
    }
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Impl* server_;
  bool head_ = false;
};

}  // namespace

void BrowserServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) std::make_shared<HttpSession>(std::move(socket), this)->read();
    accept();
  });
}

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

Result<std::unique_ptr<BrowserServer>> BrowserServer::start(std::shared_ptr<Bridge> bridge,
                                                            BrowserServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->bridge = std::move(bridge);
  impl->options = std::move(options);
  if (impl->options.token.empty()) impl->options.token = random_token();
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("Could not listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " +
                ec.message() + ".");
  impl->port = impl->acceptor.local_endpoint().port();
  impl->origin = "http://127.0.0.1:" + std::to_string(impl->port);
  impl->csp = content_security_policy(
      PolicyTarget{"", "ws://127.0.0.1:" + std::to_string(impl->port), true});
  impl->accept();
  Impl* raw = impl.get();
  for (int i = 0; i < 2; ++i) raw->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

std::uint16_t BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->options.token; }
std::string BrowserServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->options.token;
}

void BrowserServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  net::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

}  // namespace mv::shell
