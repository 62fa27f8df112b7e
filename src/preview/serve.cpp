// The static preview server's threads and connections. The only translation unit of the preview
// that includes Boost.Beast.
#include "preview/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "preview/content.hpp"

namespace mv::preview {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

ServePool::ServePool(unsigned threads) : EventLoops(threads ? threads : per_core(8)) {}

// ---- the server ------------------------------------------------------------------------------

class Session;

struct StaticServer::Core : std::enable_shared_from_this<StaticServer::Core> {
  EventLoops* pool = nullptr;
  std::shared_ptr<StaticServerState> state;
  ServeLimits limits;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_pause;  // on the acceptor's context
  std::string host_ip, host_name;  // the two Host values accepted: "127.0.0.1:{port}", "localhost:{port}"
  std::atomic<bool> stopping{false};
  // A connection waits in line for room: the first free connection that sees it closes itself.
  std::atomic<bool> room_wanted{false};
  std::mutex sessions_m;
  std::map<Session*, std::weak_ptr<Session>> sessions;  // sessions_m
  int connections = 0;                                  // sessions_m
  std::optional<tcp::socket> next_in_line;              // sessions_m: accepted over the cap

  void accept();
  void stop();
  // A new connection gets its slot, or waits in line (false: accepting rests until it is in).
  bool admit(tcp::socket socket);
  // A connection has ended: its slot goes to the one in line.
  void leave(Session* gone);
  void launch(tcp::socket socket);
  std::shared_ptr<Session> oldest_free();  // sessions_m held
  void ask_for_room();
};

namespace {

using Core = StaticServer::Core;

// Bodies up to this size are read and sent with the head; larger ones go by sendfile.
constexpr std::uint64_t kOneWrite = 64 * 1024;
// How long the listener rests when the program has no descriptor left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most this much per sendfile call, so one big download does not hold its thread from the
// other connections for long; the socket's buffer (up to 4 MB on loopback) takes about this much.
constexpr std::uint64_t kSendfileChunk = 4u << 20;

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

template <class Body>
void common_headers(http::response<Body>& res, std::string_view type, std::uint64_t length) {
  res.set(http::field::content_type, type);
  res.set(http::field::content_length, std::to_string(length));
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.set("referrer-policy", "no-referrer");
  res.set(http::field::accept_ranges, "bytes");
  if (type.starts_with("text/html")) res.set("content-security-policy", "connect-src 'self'");
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Core> core)
      : stream_(std::move(socket)), core_(std::move(core)), timer_(stream_.get_executor()) {}
  ~Session() {
    if (permit_) core_->state->request_permits.give();
    forget();
  }

  // Starts the session on its own connection's thread.
  void launch() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->start(); });
  }

  void start() {
    free_since_.store(Clock::now().time_since_epoch().count());
    {
      std::lock_guard lk(core_->sessions_m);
      core_->sessions[this] = weak_from_this();
    }
    // A connection waits in line and found none to ask when it came (this one had not started):
    // it asks again now.
    if (core_->room_wanted.load()) core_->ask_for_room();
    wait_request();
  }

  // From stop: an idle connection closes now; a busy one after its answer.
  void stop_if_idle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  // From the accept loop, for the connection in line: closes this one if it still holds no
  // request, unless another made room first.
  void make_room() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // A connection closed since it was picked (and not yet gone from the list) makes no room.
      if (!self->closed_ && self->free_since_.load() != 0 && self->core_->room_wanted.exchange(false)) self->close();
    });
  }

  // When this connection last began to hold no request (waiting for one, or reading its head),
  // as a steady-clock count; 0 while a request is answered.
  Clock::rep free_since() const { return free_since_.load(); }

  // The connection is closed (or never started): its slot is free at once, whenever the last
  // of its handlers lets the session go.
  void forget() {
    if (forgotten_) return;
    forgotten_ = true;
    core_->leave(this);
  }

 private:
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    forget();
  }

  void wait_request() {
    if (core_->stopping.load()) return close();
    free_since_.store(Clock::now().time_since_epoch().count());
    if (buffer_.size() > 0) return read_head();
    idle_ = true;
    stream_.expires_after(core_->limits.idle);
    stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(1 << 20);
    stream_.expires_after(core_->limits.head);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->free_since_.store(0);
      self->handle();
    });
  }

  template <class Res>
  void finish_head(Res& res) {
    res.version(req_version_);
    res.keep_alive(keep_alive_);
  }

  void send_text(http::status status, std::string body, std::string_view type, bool with_body,
                 std::optional<std::string> content_range = std::nullopt) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req_version_);
    common_headers(*res, type, body.size());
    if (content_range) res->set(http::field::content_range, *content_range);
    finish_head(*res);
    if (with_body) res->body() = std::move(body);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *sr,
                      [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) { self->done(ec); });
  }

  void send_error(http::status status, bool head, std::optional<std::string> content_range = std::nullopt) {
    send_text(status, std::string(http::obsolete_reason(status)), "text/plain; charset=utf-8", !head,
              std::move(content_range));
  }

  void done(beast::error_code ec) {
    if (permit_) {
      core_->state->request_permits.give();
      permit_ = false;
    }
    if (file_) timer_.cancel();
    file_.reset();
    if (corked_) cork(false);
    if (ec || !keep_alive_) return close();
    // A connection waits in line for room: this one has had its answer, so it makes it.
    if (buffer_.size() == 0 && core_->room_wanted.load() && core_->room_wanted.exchange(false)) return close();
    wait_request();
  }

  void handle() {
    auto& req = parser_->get();
    req_version_ = req.version();
    keep_alive_ = req.keep_alive();
    core_->state->touch();
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) return send_error(http::status::method_not_allowed, false);
    if (req.find("Service-Worker") != req.end()) return send_error(http::status::forbidden, head);

    auto host = req.find(http::field::host);
    if (host == req.end() || !visible_ascii(host->value()) ||
        (host->value() != core_->host_ip && host->value() != core_->host_name))
      return send_error(http::status::bad_request, head);
    head_ = head;
    // No permit free: the request waits its turn (a while, then 503), its connection unread.
    std::weak_ptr<Session> weak = weak_from_this();
    PermitGate* gate = &core_->state->request_permits;
    const bool now = gate->take_or_wait(ticket_, [weak, gate] {
      // Called by the gate itself, which is there while it calls.
      auto self = weak.lock();
      if (!self) return gate->give();
      net::post(self->stream_.get_executor(), [self] {
        self->timer_.cancel();
        self->permit_ = true;
        self->serve();
      });
    });
    if (now) {
      permit_ = true;
      return serve();
    }
    timer_.expires_after(core_->limits.permit_wait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->core_->state->request_permits.cancel(self->ticket_)) return;
      self->send_error(http::status::service_unavailable, self->head_);
    });
  }

  void serve() {
    auto& req = parser_->get();
    const bool head = head_;
    std::optional<std::string> range;
    if (auto r = req.find(http::field::range); r != req.end() && visible_ascii(r->value()))
      range = std::string(r->value());
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));

    ResolvedTarget found =
        resolve_served_file(core_->state->root, core_->state->token, target, core_->state->root_fd.get());
    if (found.kind == ResolvedTarget::Kind::refused) return send_error(http::status::not_found, head);
    if (found.kind == ResolvedTarget::Kind::listing)
      return send_text(http::status::ok, directory_listing(core_->state->root), "text/html; charset=utf-8", !head);

    if (!found.regular) return send_error(http::status::not_found, head);
    const std::uint64_t length = found.size;
    const ByteRange br = byte_range(range, length);
    if (br.kind == ByteRange::Kind::unsatisfiable)
      return send_error(http::status::range_not_satisfiable, head, "bytes */" + std::to_string(length));

    auto res = std::make_shared<http::response<http::string_body>>(
        br.kind == ByteRange::Kind::partial ? http::status::partial_content : http::status::ok, req_version_);
    offset_ = 0;
    remaining_ = length;
    if (br.kind == ByteRange::Kind::partial) {
      offset_ = static_cast<off_t>(br.first);
      remaining_ = br.last - br.first + 1;
    }
    common_headers(*res, content_type_for(found.path.filename().string()), remaining_);
    if (br.kind == ByteRange::Kind::partial)
      res->set(http::field::content_range,
               "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(length));
    finish_head(*res);
    if (head) remaining_ = 0;
    if (remaining_ <= kOneWrite) {
      // A small body goes out with its head in one write.
      std::string& body = res->body();
      body.resize(static_cast<std::size_t>(remaining_));
      std::size_t got = 0;
      while (got < body.size()) {
        const ssize_t n =
            ::pread(found.fd.get(), body.data() + got, body.size() - got, offset_ + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < body.size()) {
        // The file got shorter since its size was read: the answer is cut and the connection ends.
        body.resize(got);
        keep_alive_ = false;
      }
      // What fits the socket's buffer needs no write time limit.
      stream_.expires_never();
      http::async_write(stream_, *res,
                        [self = shared_from_this(), res](beast::error_code ec, std::size_t) { self->done(ec); });
      return;
    }
    file_ = std::move(found.fd);
    // The head waits for the body's first bytes and only full segments go out until the end, as
    // nginx's tcp_nopush does; the last piece is let go when the body is done.
    cork(true);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
      if (ec) return self->done(ec);
      self->stream_.expires_never();
      self->watch_send(self->remaining_);
      self->send_body();
    });
  }

  void cork(bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    corked_ = on;
  }

  // Armed once a body: a client that takes nothing for the send limit loses its connection (and
  // the permit). Looked at when each period ends, so a stall ends within one to two periods, and
  // a body on the move costs no timer change per write.
  void watch_send(std::uint64_t seen) {
    timer_.expires_after(core_->limits.send);
    timer_.async_wait([self = shared_from_this(), seen](beast::error_code ec) {
      if (ec || !self->file_) return;
      if (self->remaining_ != seen) return self->watch_send(self->remaining_);
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // The file's bytes straight from the page cache to the socket.
  void send_body() {
    auto& sock = stream_.socket();
    if (!sock.non_blocking()) {
      beast::error_code ignored;
      sock.non_blocking(true, ignored);
    }
    const auto wait_for_room = [&] {
      sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->done(ec);
        self->send_body();
      });
    };
    while (remaining_ > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kSendfileChunk));
      const ssize_t n = ::sendfile(sock.native_handle(), file_.get(), &offset_, want);
      if (n > 0) {
        remaining_ -= static_cast<std::uint64_t>(n);
        // Less than asked for: the socket's buffer is full, so the next call would only say so.
        if (static_cast<std::size_t>(n) < want && remaining_ > 0) return wait_for_room();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_for_room();
      if (n < 0 && errno == EINTR) continue;
      // The file got shorter (0) or could not be read: the answer is cut and the connection ends.
      keep_alive_ = false;
      return done(beast::error_code(net::error::connection_aborted));
    }
    done({});
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Core> core_;
  net::steady_timer timer_;  // the wait for a permit, then a body's wait for room
  std::uint64_t ticket_ = 0;
  std::atomic<Clock::rep> free_since_{0};
  bool head_ = false;
  bool forgotten_ = false;
  beast::flat_buffer buffer_{16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned req_version_ = 11;
  bool keep_alive_ = true;
  bool permit_ = false;
  bool corked_ = false;
  bool idle_ = false;
  bool closed_ = false;
  process::Fd file_;
  off_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

namespace {

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

void StaticServer::Core::accept() {
  acceptor->async_accept(pool->next(), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping.load()) return;
    if (ec == net::error::operation_aborted) return;
    if (out_of_descriptors(ec)) {
      // The waiting connection stays in the backlog, so accepting again at once would only spin.
      // Rest until connections have ended or timed out.
      self->accept_pause->expires_after(kAcceptPause);
      self->accept_pause->async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec && !self->stopping.load()) self->accept();
      });
      return;
    }
    if (!ec && !self->admit(std::move(socket))) return;
    self->accept();
  });
}

bool StaticServer::Core::admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> oldest;  // released after the lock: it may be the last hold
  bool in_line = false;
  {
    std::lock_guard lk(sessions_m);
    if (connections < limits.connections) {
      ++connections;
    } else {
      next_in_line.emplace(std::move(socket));
      in_line = true;
      room_wanted.store(true);
      oldest = oldest_free();
    }
  }
  if (!in_line) {
    launch(std::move(socket));  // NOLINT(bugprone-use-after-move): moved only when put in line
    return true;
  }
  // None free: the first to finish its answer makes the room (or the first to end).
  if (oldest) oldest->make_room();
  return false;
}

std::shared_ptr<Session> StaticServer::Core::oldest_free() {
  Session* oldest = nullptr;
  Clock::rep since = 0;
  for (auto& [s, _] : sessions) {
    const Clock::rep t = s->free_since();
    if (t != 0 && (!oldest || t < since)) {
      oldest = s;
      since = t;
    }
  }
  return oldest ? sessions[oldest].lock() : nullptr;
}

void StaticServer::Core::ask_for_room() {
  std::shared_ptr<Session> oldest;  // released after the lock: it may be the last hold
  {
    std::lock_guard lk(sessions_m);
    if (!next_in_line) return;
    oldest = oldest_free();
  }
  if (oldest) oldest->make_room();
}

void StaticServer::Core::leave(Session* gone) {
  std::optional<tcp::socket> next;
  {
    std::lock_guard lk(sessions_m);
    sessions.erase(gone);
    --connections;
    if (!next_in_line || stopping.load()) return;
    next.swap(next_in_line);
    room_wanted.store(false);
    ++connections;
  }
  launch(std::move(*next));
  net::post(acceptor->get_executor(), [self = shared_from_this()] {
    if (!self->stopping.load()) self->accept();
  });
}

void StaticServer::Core::launch(tcp::socket socket) {
  std::make_shared<Session>(std::move(socket), shared_from_this())->launch();
}

void StaticServer::Core::stop() {
  if (stopping.exchange(true)) return;
  net::post(acceptor->get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor->close(ignored);
    self->accept_pause->cancel();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(sessions_m);
    next_in_line.reset();
    for (auto& [_, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->stop_if_idle();
}

Result<std::shared_ptr<StaticServer>> StaticServer::start(ServePool& pool, std::shared_ptr<StaticServerState> state,
                                                          std::optional<std::uint16_t> port_hint, ServeLimits limits) {
  auto core = std::make_shared<Core>();
  core->pool = &pool;
  core->state = std::move(state);
  core->state->root_fd.reset(::open(core->state->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!core->state->root_fd) return fail("Project folder " + core->state->root.string() + " is not usable.");
  core->limits = limits;
  auto& ctx = core->pool->next();
  auto try_bind = [&](std::uint16_t port, beast::error_code& ec) {
    auto a = std::make_unique<tcp::acceptor>(ctx);
    const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
    a->open(ep.protocol(), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unique_ptr<tcp::acceptor>();
    return a;
  };
  beast::error_code ec;
  if (port_hint && *port_hint >= 1024 && *port_hint != 1420) core->acceptor = try_bind(*port_hint, ec);
  if (!core->acceptor) {
    ec = {};
    core->acceptor = try_bind(0, ec);
    if (!core->acceptor) return fail("Could not start the preview server: " + ec.message());
  }
  core->accept_pause = std::make_unique<net::steady_timer>(ctx);
  core->state->port = core->acceptor->local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  core->host_ip = "127.0.0.1:" + std::to_string(core->state->port);
  core->host_name = "localhost:" + std::to_string(core->state->port);
  net::post(ctx, [core] { core->accept(); });
  return std::shared_ptr<StaticServer>(new StaticServer(core));
}

StaticServer::~StaticServer() { core_->stop(); }
void StaticServer::stop() { core_->stop(); }
bool StaticServer::stopped() const { return core_->stopping.load(); }
const std::shared_ptr<StaticServerState>& StaticServer::state() const { return core_->state; }
std::uint16_t StaticServer::port() const { return core_->state->port; }
std::string StaticServer::address() const {
  return "http://127.0.0.1:" + std::to_string(core_->state->port) + "/" + core_->state->token + "/";
}

}  // namespace mv::preview
