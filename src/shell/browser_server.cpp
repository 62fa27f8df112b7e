// Browser mode's connections and routing. The only translation unit that includes Boost.Beast.
#include "shell/browser_server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/post_guard.hpp"
#include "app/runtime.hpp"
#include "base/event_loops.hpp"
#include "base/memory.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "shell/asset_scope.hpp"
#include "shell/front_end.hpp"
#include "shell/http_request.hpp"
#include "shell/page_events.hpp"
#include "shell/text.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxBody = std::size_t{64} << 20;
constexpr std::size_t kMaxHeader = std::size_t{32} << 10;
constexpr auto kBodyTimeout = std::chrono::seconds(60);
// A refused request's connection is read (and what it sends thrown away) for a moment before it
// is closed, so the client sees the answer rather than a reset.
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long the listener rests when the program has no descriptor left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long after a large call's answer its memory is given back (base/memory.hpp).
constexpr auto kGiveBackDelay = std::chrono::milliseconds(500);
// At most this much per sendfile call, so one large answer does not hold its thread from the
// loop's other connections for long.
constexpr std::size_t kSendfileChunk = std::size_t{1} << 20;
// A stored copy goes out as one write from the program's memory while fewer than this many other
// connections of its loop have a stored copy out that their client has not yet taken; from this
// many on, by sendfile. One write with a send buffer the copy fits is the cheaper way for a
// loop's only such client (no trip through the kernel's pipe); with even one more, the copies'
// pages sent by reference cost less than copying each answer into the socket (bench/README.md,
// "The send path chosen by load").
constexpr unsigned kSendfileLoad = 1;
// The most a stored copy's answer raises its socket's send buffer to (the kernel doubles it, and
// caps it at net.core.wmem_max: below that, the copy goes out in more than one write).
constexpr int kMaxSendBuffer = 2 << 20;
// The most stored copies' heads a loop keeps (a page's files, each in the few codings clients ask
// for).
constexpr std::size_t kStoredHeads = 256;
// How many connections share a loop before the next loop takes one (base/event_loops.hpp): two
// busy clients on one loop let a wake find both their requests, while a third already costs a
// client time at a handful of clients (bench/README.md, "Connections filling a loop").
constexpr unsigned kLoopFill = 2;
constexpr const char* kUnanswered = "The command ended without an answer.";
constexpr const char* kTooLarge = "The request is too large: its body may hold at most 64 MiB.\n";

}  // namespace

std::string with_bridge_script(std::string html) {
  const std::string tag = "<script src=\"/bridge/bridge.js\"></script>";
  const std::string low = text::ascii_lower(html);
  auto at = low.find("<script");
  if (at == std::string::npos) at = low.find("</head>");
  if (at == std::string::npos) return tag + html;
  html.insert(at, tag);
  return html;
}

namespace {

using Life = app::PostGuard;
using LifePtr = app::PostGuardPtr;

// The answer side of GET /bridge/events: a connection that only ever writes. What waits to be
// written is bounded: a page that stops reading loses its stream (and reconnects from the last
// message it had, which the page still keeps).
class EventStream final : public EventSink, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(tcp::socket stream, std::weak_ptr<PagePeer> page, LifePtr life)
      : stream_(std::move(stream)), page_(std::move(page)), life_(std::move(life)), ping_(stream_.get_executor()) {}

  void start(std::string head) {
    push(std::make_shared<const std::string>(std::move(head)));
    watch();
    ping();
  }
  // Frames pushed while an earlier push's hand-over to the connection's thread is still due go
  // with it: one hand-over, and one write, for all that is ready at once.
  // The bound holds here too, not only on the connection's thread: while that thread is busy
  // (the command pushing may run on it) nothing past the bound is kept, and the hand-over due
  // ends the stream, a frame having been lost.
  void push(Frame frame) override {
    const bool over = (waiting_ += frame->size()) > kKeptBytes;
    if (over) dropped_ = true;
    {
      std::lock_guard lk(incoming_m_);
      if (!over) incoming_.push_back(std::move(frame));
      if (handing_over_) return;
      handing_over_ = true;
    }
    life_->post(stream_.get_executor(), [self = shared_from_this()] { self->take_incoming(); });
  }
  void close() override {
    life_->post(stream_.get_executor(), [self = shared_from_this()] { self->end(); });
  }
  std::size_t waiting() const override { return closed_ ? 0 : waiting_.load(); }
  bool ended() const override { return closed_; }

 private:
  void take_incoming() {
    {
      std::lock_guard lk(incoming_m_);
      taken_.swap(incoming_);
      handing_over_ = false;
    }
    if (closed_) return taken_.clear();
    if (dropped_ || waiting_ > kKeptBytes) {
      taken_.clear();
      std::cerr << "[morrowvane] browser page: its event stream did not keep up and was closed" << std::endl;
      return end();
    }
    for (auto& f : taken_) queue_.push_back(std::move(f));
    taken_.clear();
    if (!writing_) write_next();
  }
  // Everything waiting goes out in one write. Up to kGathered frames are written from where they
  // lie (a terminal's batch is a 44 KB frame, which a copy would only move again); more than
  // that (a chat token's is about 100 bytes) are copied into one buffer, as a list of thousands
  // of small buffers would be written 64 at a time.
  static constexpr std::size_t kGathered = 64;
  void write_next() {
    writing_ = true;
    out_.clear();
    pieces_.clear();
    if (queue_.size() <= kGathered) {
      for (auto& f : queue_) {
        pieces_.emplace_back(f->data(), f->size());
        sending_.push_back(std::move(f));
      }
    } else {
      for (const auto& f : queue_) out_ += *f;
      pieces_.emplace_back(out_.data(), out_.size());
    }
    queue_.clear();
    net::async_write(stream_, pieces_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->writing_ = false;
      self->waiting_ -= std::min(self->waiting_.load(), n);
      self->sending_.clear();
      // A burst's large buffer is not kept for an idle page.
      if (self->out_.capacity() > (std::size_t{1} << 20)) self->out_ = std::string();
      if (ec) return self->end();
      if (!self->queue_.empty()) self->write_next();
    });
  }
  // The page sends nothing on this connection; a read ends when the page goes away.
  void watch() {
    stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->watch();
    });
  }
  void ping() {
    ping_.expires_after(std::chrono::seconds(15));
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      static const Frame ping = std::make_shared<const std::string>(": ping\n\n");
      self->push(ping);
      self->ping();
    });
  }
  void end() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    ping_.cancel();
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
    if (auto p = page_.lock()) p->gone(this);
  }

  tcp::socket stream_;
  std::weak_ptr<PagePeer> page_;
  LifePtr life_;
  net::steady_timer ping_;
  std::mutex incoming_m_;
  std::vector<Frame> incoming_;  // pushed, not yet handed over (under incoming_m_)
  bool handing_over_ = false;    // a take_incoming is posted (under incoming_m_)
  std::vector<Frame> taken_;     // the last hand-over, on the connection's thread
  std::deque<Frame> queue_;
  std::string out_;                        // what is being written, when copied
  std::vector<Frame> sending_;             // what is being written from where it lies
  std::vector<net::const_buffer> pieces_;  // the write's buffers, into out_ or sending_
  std::atomic<std::size_t> waiting_{0};    // bytes queued or being written (read by other threads)
  bool writing_ = false;
  std::array<char, 512> sink_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> dropped_{false};  // a frame was pushed past the bound and not kept
};

}  // namespace

// The pool's loops (base/event_loops.hpp), each connection on one of them: a connection's
// handlers always run on the same thread, so a request costs no hand-over between threads (and
// needs no strand).
struct BrowserServer::Impl {
  std::unique_ptr<EventLoops> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_pause;
  std::unique_ptr<net::steady_timer> sweep_timer;
  std::shared_ptr<Bridge> bridge;
  BrowserServerOptions options;
  std::uint16_t port = 0;
  std::string csp;
  std::vector<std::pair<std::string, std::string>> common;  // the headers of every answer
  std::string common_head;                                  // the same, as written in a head
  std::unique_ptr<Pages> pages;
  LifePtr life = std::make_shared<Life>();
  // What a loop keeps for its connections (as loops->at(i)). Touched only on that loop's thread,
  // or after its thread is joined.
  struct StoredHead {
    std::string head;
    std::string_view body;
    std::optional<webassets::FilePlace> file;
  };
  struct alignas(64) LoopState {
    // How many of its connections have a stored copy out that their client has not yet taken
    // (from the answer's first write to the connection's next request or its end).
    unsigned stored_out = 0;
    // The answers of stored copies asked for with a plain GET (HTTP/1.1, kept alive, no
    // If-None-Match), by the request's path and Accept-Encoding as sent: the same request gets
    // the same head, written once. At most kStoredHeads, then started again.
    std::unordered_map<std::string, StoredHead> heads;
  };
  std::unique_ptr<LoopState[]> loop_states;
  std::atomic<bool> stopped{false};

  std::unique_ptr<net::steady_timer> trim_timer;
  std::atomic<bool> trim_armed{false};

  void accept();
  void sweep();
  LoopState& state_of(const net::execution_context& loop);
  // A large call was answered: what it freed goes back to the system a moment later, when the
  // command's own copies of its arguments are gone too (any thread).
  void give_back_soon();
};

namespace {

using Impl = BrowserServer::Impl;
using Request = http::request<http::string_body>;
// Every answer's body is viewed, not copied: a stored file's bytes live as long as the program,
// any other body lives in its Answer.
using Response = http::response<http::span_body<const char>>;

struct Answer {
  Response res;
  std::string owned;
  // The body is a stored copy of the front end (it lives as long as the program), sent by the
  // loop's send path for those.
  bool stored = false;
  // Where the body also lies in the stored copies' file, for sendfile.
  std::optional<webassets::FilePlace> file;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Impl* server, EventLoops::Seat seat)
      : seat_(std::move(seat)),
        stream_(std::move(socket)),
        deadline_timer_(stream_.get_executor()),
        server_(server),
        server_life_(server->life),
        loop_(server->state_of(net::query(stream_.get_executor(), net::execution::context))) {}
  ~HttpSession() { stored_taken(); }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
    expires_after(server_->options.header_timeout);
    if (buffer_.size() > 0) {
      http::async_read_header(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->header_read(ec); });
      return;
    }
    wait_for_head();
  }
  // A client sends its next request only once it has the last answer, so a read tried now would
  // find nothing (Asio tries one at once: a system call per request for nothing). The socket is
  // waited for instead, then read at once for all it holds, without another trip through the
  // loop; a head not yet whole waits again. The deadline ends the wait too.
  void wait_for_head() {
    stream_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->non_blocking();
      http::read_header(self->stream_, self->buffer_, *self->parser_, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) return self->wait_for_head();
      self->header_read(ec);
    });
  }
  void header_read(beast::error_code ec) {
    // A client sends its next request once it has read the last answer.
    stored_taken();
    if (ec == http::error::header_limit) {
      keep_alive_ = false;
      return send(plain(http::status::request_header_fields_too_large, "Request header too large\n"));
    }
    // A declared length over the limit: refused on its head, the body never read.
    if (ec == http::error::body_limit) return too_large();
    if (ec) return;
    head();
  }

  // The answer of one /bridge/invoke call (any thread).
  void answer(bool ok, const json::Ordered& value) {
    // Written around the value's text, as the object {"ok":..,"value"/"error":..} would be,
    // without copying the value into one.
    std::string body = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    body += json::write(value);
    body += '}';
    // Most answers are valid text already: they are checked, not copied.
    if (!unicode::is_valid(body)) body = unicode::lossy(body);
    // A command answered on the connection's own thread (the bridge's own refusals, read-only
    // commands) is written at once, without a trip through the queue.
    const auto* own = stream_.get_executor().target<net::io_context::executor_type>();
    if (own && own->running_in_this_thread()) return send_json(std::move(body));
    server_life_->post(stream_.get_executor(), [self = shared_from_this(), body = std::move(body)]() mutable {
      self->send_json(std::move(body));
    });
  }

 private:
  // The request's head is in: everything that may refuse it is decided here, before its body
  // is read.
  void head() {
    const auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    keep_alive_ = req.keep_alive();

    RequestHead h;
    for (const auto& f : req) {
      switch (f.name()) {
        case http::field::host: h.hosts.push_back(f.value()); break;
        case http::field::origin: h.origins.push_back(f.value()); break;
        case http::field::authorization: h.authorizations.push_back(f.value()); break;
        default: break;
      }
    }
    switch (check_address(h, server_->port)) {
      case Refusal::none: break;
      case Refusal::bad_request: return refuse(plain(http::status::bad_request, "Bad request\n"));
      case Refusal::misdirected: return refuse(plain(http::status::misdirected_request, "Misdirected request\n"));
      case Refusal::forbidden: return refuse(plain(http::status::forbidden, "Forbidden\n"));
    }

    target_ = split_target(req.target());
    if (auto key = take_param(target_.query, "key")) {
      if (!same_secret(*key, server_->options.token) ||
          (req.method() != http::verb::get && req.method() != http::verb::head))
        return refuse(plain(http::status::unauthorized, "Unauthorized\n"));
      // The key leaves the address for its fragment, which browsers send to no server; the
      // page's bridge script moves it into the tab's own storage and out of the history.
      Answer a = plain(http::status::see_other, "");
      a.res.set(http::field::location, local_location(target_.path, target_.query) + "#key=" + server_->options.token);
      return refuse(std::move(a));
    }
    // The stored front end holds no secret and loads without the key; everything else wants it.
    const bool reads_front_end =
        !needs_key(target_.path) && (req.method() == http::verb::get || req.method() == http::verb::head);
    if (!reads_front_end && !carries_token(h, server_->options.token))
      return refuse(plain(http::status::unauthorized,
                          "Open the address Morrowvane printed when it started (it carries the key).\n"));

    // A small call's body usually came in the same read as its head: it is taken from the
    // buffer here rather than through another asynchronous read (a trip through the loop).
    if (!parser_->is_done() && buffer_.size() > 0) {
      parser_->eager(true);
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::body_limit) return too_large();
      if (ec && ec != http::error::need_more) return;
    }
    if (parser_->is_done()) return handle();
    expires_after(kBodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->too_large();
      if (ec) return;
      self->handle();
    });
  }

  void too_large() {
    keep_alive_ = false;
    version_ = parser_->get().version();
    send(plain(http::status::payload_too_large, kTooLarge));
  }

  // Answers without reading the request's body, then closes the connection.
  void refuse(Answer a) {
    keep_alive_ = keep_alive_ && parser_->is_done();
    send(std::move(a));
  }

  void handle() {
    // A command may take its time: nothing is read or written until it answers.
    expires_never();
    Request req = parser_->release();
    if (target_.path == "/bridge/invoke") {
      if (req.method() != http::verb::post) return send(not_allowed("POST"));
      return invoke(std::move(req.body()));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) return send(not_allowed("GET, HEAD"));
    if (target_.path == "/bridge/events") return events(req);
    if (target_.path.starts_with("/asset/")) return send(asset());
    if (stored_head_key(req)) {
      if (auto it = loop_.heads.find(head_key_); it != loop_.heads.end()) {
        expires_after(kBodyTimeout);
        return send_stored(it->second.head, it->second.body, it->second.file);
      }
    }
    return send(front_end(req));
  }

  // Whether a stored copy's answer to this request may be kept, and under which key (head_key_).
  bool stored_head_key(const Request& req) {
    keep_head_ = req.method() == http::verb::get && version_ == 11 && keep_alive_ &&
                 req.find(http::field::if_none_match) == req.end();
    if (!keep_head_) return false;
    head_key_.assign(target_.path);
    head_key_ += '\n';
    head_key_ += req[http::field::accept_encoding];
    return true;
  }

  void invoke(std::string body) {
    large_call_ = body.size() >= memory::kLarge;
    auto bad = [&](const std::string& text) {
      json::Ordered m = json::Ordered::object();
      m["ok"] = false;
      m["error"] = text;
      send(json_answer(http::status::bad_request, json::write(m)));
    };
    auto parsed = json::parse(body);
    // A JSON text is UTF-8: a call that is not says so rather than what it is not.
    if (!parsed && !unicode::is_valid(body)) return bad("The call is not valid UTF-8.");
    if (!parsed || !parsed->is_object()) return bad("The call is not a JSON object.");
    json::Ordered& msg = *parsed;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return bad("The call names no command.");
    const std::string name = cmd->get<std::string>();
    // The arguments are moved, never copied: a copy would walk them recursively, however deep
    // the page nested them.
    json::Ordered args = json::Ordered::object();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
      if (!a->is_object()) return bad("The arguments of " + name + " must be a JSON object.");
      args = std::move(*a);
    }
    std::shared_ptr<PagePeer> peer;
    if (auto p = msg.find("page"); p != msg.end() && !p->is_null()) {
      if (!p->is_string() || !valid_page_id(p->get<std::string>()))
        return bad("The page id may only hold letters, digits, \"-\" and \"_\" (at most 64).");
      peer = server_->pages->page(p->get<std::string>()).page;
    } else {
      peer = std::make_shared<PagePeer>();  // a call without a page: its messages go nowhere
    }
    server_->bridge->dispatch(peer, name, std::move(args), std::make_shared<InvokeReply>(shared_from_this()));
  }

  void events(const Request& req) {
    auto id = query_param(target_.query, "page");
    if (!id || !valid_page_id(*id))
      return send(plain(http::status::bad_request, "The page id is missing or not valid.\n"));
    // The browser's own reconnect says where it was in Last-Event-ID; a page that reopens its
    // stream itself (shown again from the back/forward cache) says so in "last".
    std::optional<std::uint64_t> last_seen;
    if (auto l = req.find("Last-Event-ID"); l != req.end()) last_seen = event_id(l->value());
    else if (auto q = query_param(target_.query, "last")) last_seen = event_id(*q);
    auto found = server_->pages->page(*id);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n";
    head += server_->common_head;
    head += "Connection: close\r\n\r\n";
    // A page that had messages from us but that we no longer know (its stream was gone longer
    // than the grace) has lost its listeners and channels: it is told to load itself again.
    // So is a page whose messages after the last it had were forgotten meanwhile.
    if (last_seen && *last_seen > 0 && (found.made || found.page->forgot_after(*last_seen)))
      head += "data: {\"reset\":true}\n\n";
    expires_never();
    auto stream = std::make_shared<EventStream>(std::move(stream_), found.page, server_life_);
    stream->start(std::move(head));
    found.page->attach(stream, last_seen);
  }

  class InvokeReply final : public app::Reply {
   public:
    explicit InvokeReply(std::shared_ptr<HttpSession> s) : session_(std::move(s)) {}
    ~InvokeReply() override {
      if (!done_.exchange(true)) session_->answer(false, json::Ordered(kUnanswered));
    }
    void ok(const json::Ordered& value) override {
      if (!done_.exchange(true)) session_->answer(true, value);
    }
    void err(const json::Ordered& value) override {
      if (!done_.exchange(true)) session_->answer(false, value);
    }

   private:
    std::shared_ptr<HttpSession> session_;
    std::atomic<bool> done_{false};
  };

  Answer with_body(http::status status, const char* type, std::string body) const {
    Answer a{Response{status, version_}, std::move(body), false, {}};
    for (const auto& [k, v] : server_->common) a.res.set(k, v);
    a.res.set(http::field::content_type, type);
    a.res.set(http::field::cache_control, "no-store");
    return a;
  }
  Answer plain(http::status status, std::string body) const {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
  }
  Answer json_answer(http::status status, std::string body) const {
    return with_body(status, "application/json", std::move(body));
  }

  Answer not_allowed(const char* allow) const {
    Answer a = plain(http::status::method_not_allowed, "Not allowed\n");
    a.res.set(http::field::allow, allow);
    return a;
  }

  Answer asset() const {
    const std::string requested = "/" + webassets::percent_decode(target_.path.substr(7));
    auto file = read_scoped_file(server_->options.images, requested);
    if (!file)
      return plain(file.code() == ErrorCode::outside ? http::status::forbidden : http::status::not_found,
                   "Not found\n");
    Answer a{Response{http::status::ok, version_}, std::move(file->bytes), false, {}};
    for (const auto& [k, v] : server_->common) a.res.set(k, v);
    a.res.set(http::field::content_type, file->mime);
    a.res.set(http::field::cache_control, "no-cache");
    return a;
  }

  Answer front_end(const Request& req) const {
    const Encoding encoding = pick_encoding(req[http::field::accept_encoding]);
    FileAnswer f = serve_front_end(target_.path, server_->csp, encoding, req[http::field::if_none_match], true);
    const bool html = f.content_type.starts_with("text/html");
    if (html && (f.status == 200 || f.status == 304)) {
      // Pages get the bridge script, so they are answered whole and never from a cached copy
      // of the stored file.
      f = serve_front_end(target_.path, server_->csp, Encoding::identity, "", true);
      f.body = with_bridge_script(std::string(f.bytes()));
      f.stored = {};
      std::erase_if(f.headers, [](const auto& h) {
        const std::string name = text::ascii_lower(h.first);
        return name == "etag" || name == "cache-control";
      });
      f.headers.emplace_back("Cache-Control", "no-cache");
    }
    Answer a{Response{static_cast<http::status>(f.status), version_}, std::move(f.body), false, {}};
    for (const auto& [k, v] : f.headers) a.res.set(k, v);
    if (!f.content_type.empty()) a.res.set(http::field::content_type, f.content_type);
    if (!f.content_encoding.empty()) a.res.set(http::field::content_encoding, f.content_encoding);
    if (!f.stored.empty()) a.res.body() = {f.stored.data(), f.stored.size()};
    a.stored = !f.stored.empty() && f.status == 200 && !head_;
    if (a.stored && !f.content_encoding.empty())
      a.file = webassets::file_place({reinterpret_cast<const std::uint8_t*>(f.stored.data()), f.stored.size()});
    return a;
  }

  void send(Answer a) {
    auto sp = std::make_shared<Answer>(std::move(a));
    Response& res = sp->res;
    if (res.body().empty() && !sp->owned.empty()) res.body() = {sp->owned.data(), sp->owned.size()};
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    if (head_) {
      const auto size = res.body().size();
      res.body() = {};
      res.content_length(size);
    }
    // A client that does not take its answer is not waited for without end.
    expires_after(kBodyTimeout);
    if (sp->stored) {
      const std::string_view body{res.body().data(), res.body().size()};
      std::string head = head_text(res);
      if (keep_head_) {
        if (loop_.heads.size() >= kStoredHeads) loop_.heads.clear();
        loop_.heads.insert_or_assign(head_key_, Impl::StoredHead{head, body, sp->file});
      }
      return send_stored(head, body, sp->file);
    }
    http::async_write(stream_, res, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!sp->res.keep_alive()) return self->linger();
      self->read();
    });
  }

  // A call's answer, the most frequent one: its head written from the headers every answer
  // shares, already joined, and the body after it, in one write.
  void send_json(std::string body) {
    out_.clear();
    out_ += "HTTP/";
    out_ += static_cast<char>('0' + version_ / 10);
    out_ += '.';
    out_ += static_cast<char>('0' + version_ % 10);
    out_ += " 200 OK\r\n";
    out_ += server_->common_head;
    out_ += "Content-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
    out_ += std::to_string(body.size());
    if (!keep_alive_ && version_ >= 11) out_ += "\r\nConnection: close";
    if (keep_alive_ && version_ < 11) out_ += "\r\nConnection: keep-alive";
    out_ += "\r\n\r\n";
    if (large_call_ || body.size() >= memory::kLarge) server_->give_back_soon();
    large_call_ = false;
    body_ = head_ ? std::string() : std::move(body);
    body_view_ = body_;
    write_answer();
  }

  // Writes out_ and then body_ at once, on the connection's own thread: a small answer fits the
  // socket's buffer and is done without a trip through the loop; what the socket does not take
  // now is written when it has room.
  void write_answer() {
    non_blocking();
    const std::array<net::const_buffer, 2> both{net::buffer(out_), net::buffer(body_view_.data(), body_view_.size())};
    beast::error_code ec;
    std::size_t n = stream_.write_some(both, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      n = 0;
      ec = {};
    }
    if (ec) return;
    if (n == out_.size() + body_view_.size()) return answered();
    if (n >= out_.size()) {
      body_view_.remove_prefix(n - out_.size());
      out_.clear();
    } else {
      out_.erase(0, n);
    }
    expires_after(kBodyTimeout);
    const std::array<net::const_buffer, 2> rest{net::buffer(out_), net::buffer(body_view_.data(), body_view_.size())};
    net::async_write(stream_, rest, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (!wec) self->answered();
    });
  }

  // The answer is out: the next request, or the end of the connection.
  void answered() {
    if (body_.capacity() > (std::size_t{1} << 20)) body_ = std::string();
    if (!keep_alive_) return linger();
    read();
  }

  void non_blocking() {
    if (non_blocking_) return;
    beast::error_code ignored;
    stream_.non_blocking(true, ignored);
    non_blocking_ = true;
  }

  // A stored copy's head and bytes. While fewer than kSendfileLoad other connections of this
  // loop have one out, in one write from where the copy lies in the program, with the socket's
  // send buffer raised so the whole copy fits it; from then on, by sendfile from the stored
  // copies' file, when the copy is in it.
  void send_stored(std::string_view head, std::string_view body, std::optional<webassets::FilePlace> place) {
    non_blocking();
    const bool large = body.size() >= webassets::kFileCopyMin;
    const bool alone = !large || stored_begun() < kSendfileLoad;
    if (place && !alone) return send_file(head, *place, body.size());
    out_.assign(head);
    body_.clear();
    body_view_ = body;
    // Not beside others: a copy that has no place in the file (the plain bytes) goes in as many
    // writes as the socket's own buffer takes, as many sockets' buffers the size of a whole copy
    // would no longer fit the processor's caches.
    if (large && alone) widen_send_buffer(out_.size() + body.size());
    write_stored();
  }
  void write_stored() {
    while (!out_.empty() || !body_view_.empty()) {
      const std::string_view piece = body_view_.substr(0, kSendfileChunk);
      const std::array<net::const_buffer, 2> both{net::buffer(out_), net::buffer(piece.data(), piece.size())};
      beast::error_code ec;
      const std::size_t n = stream_.write_some(both, ec);
      if (ec == net::error::would_block || ec == net::error::try_again)
        return wait_for_room(&HttpSession::write_stored);
      if (ec) return fail_send();
      const bool whole = n == out_.size() + piece.size();
      const std::size_t from_head = std::min(n, out_.size());
      out_.erase(0, from_head);
      body_view_.remove_prefix(n - from_head);
      // Less than offered: the socket's buffer is full, so the next call would only say so.
      if (!whole) return wait_for_room(&HttpSession::write_stored);
    }
    answered();
  }
  // Once per connection, and again only for a larger copy: a socket's buffer is set for good
  // (the kernel stops sizing it itself), so it is set only when an answer needs more.
  void widen_send_buffer(std::size_t need) {
    const int want = static_cast<int>(std::min<std::size_t>(need, kMaxSendBuffer));
    if (want <= send_buffer_) return;
    send_buffer_ = want;
    // Not fatal: a smaller buffer only means more than one write.
    (void)::setsockopt(stream_.native_handle(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  // This connection now has a stored copy out: how many other connections of its loop have.
  unsigned stored_begun() {
    if (stored_counted_) return loop_.stored_out - 1;
    stored_counted_ = true;
    return loop_.stored_out++;
  }
  void stored_taken() {
    if (!stored_counted_) return;
    stored_counted_ = false;
    --loop_.stored_out;
  }
  // A send that failed ends the connection.
  void fail_send() {
    beast::error_code ignored;
    stream_.close(ignored);
  }

  // A stored file's head, then its bytes straight from the stored copies' file (page cache to
  // socket, without copying them out of the program), as nginx sends a static file.
  void send_file(std::string_view head, webassets::FilePlace place, std::size_t size) {
    out_.assign(head);
    body_.clear();
    file_fd_ = place.fd;
    file_offset_ = static_cast<off_t>(place.offset);
    file_left_ = size;
    // The head waits for the body's first bytes (MSG_MORE), so both leave in full segments.
    const ssize_t n = ::send(stream_.native_handle(), out_.data(), out_.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(out_.size())) return send_file_body();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail_send();
    out_.erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->send_file_body();
    });
  }
  void send_file_body() {
    while (file_left_ > 0) {
      const std::size_t want = std::min(file_left_, kSendfileChunk);
      const ssize_t n = ::sendfile(stream_.native_handle(), file_fd_, &file_offset_, want);
      if (n > 0) {
        file_left_ -= static_cast<std::size_t>(n);
        // Less than asked for: the socket's buffer is full, so the next call would only say so.
        if (static_cast<std::size_t>(n) < want && file_left_ > 0) return wait_for_room(&HttpSession::send_file_body);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_for_room(&HttpSession::send_file_body);
      if (n < 0 && errno == EINTR) continue;
      // The sealed file cannot end early.
      return fail_send();
    }
    answered();
  }
  void wait_for_room(void (HttpSession::*go_on)()) {
    stream_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), go_on](beast::error_code ec) {
      if (!ec) ((*self).*go_on)();
    });
  }

  // The status line and fields of an answer, as Beast's serializer writes them.
  static std::string head_text(const Response& res) {
    std::string out = res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.result_int());
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& f : res) {
      out += f.name_string();
      out += ": ";
      out += f.value();
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Closes a connection whose request was not (or not wholly) read: the sending side first,
  // then what the client still sends is read and dropped for a moment.
  void linger() {
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    expires_after(kLingerTime);
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return;
      self->drain();
    });
  }

  // One timer per connection, armed lazily: a new deadline later than the armed one only
  // moves the deadline, and the wait, when it ends early, waits again for what is left. A
  // deadline that passes closes the socket, which ends the operation under way.
  void expires_after(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (armed_ && armed_for_ <= deadline_) return;
    arm(deadline_);
  }
  void expires_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void arm(std::chrono::steady_clock::time_point at) {
    armed_ = true;
    armed_for_ = at;
    const unsigned generation = ++generation_;
    deadline_timer_.expires_at(at);
    // The wait keeps no session alive: a connection that ends takes its timer with it.
    deadline_timer_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || generation != self->generation_) return;
      self->armed_ = false;
      if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->arm(self->deadline_);
      beast::error_code ignored;
      self->stream_.close(ignored);
    });
  }

  EventLoops::Seat seat_;  // counts this connection on its loop while it lives
  tcp::socket stream_;
  net::steady_timer deadline_timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_for_{};
  bool armed_ = false;
  unsigned generation_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Impl* server_;
  LifePtr server_life_;
  Target target_;
  bool head_ = false;
  bool keep_alive_ = true;
  bool large_call_ = false;  // the request now answered carried a large body
  bool non_blocking_ = false;
  std::string out_;              // the answer's head (a call's answer: its head) being written
  std::string body_;             // a call's answer's body being written
  std::string_view body_view_;   // what is left to write of body_, or of a stored copy
  Impl::LoopState& loop_;        // what this connection's loop keeps for it
  bool keep_head_ = false;       // the request now answered may have its stored copy's head kept
  std::string head_key_;         // under this key
  bool stored_counted_ = false;  // this connection is in it
  int send_buffer_ = 0;          // the send buffer this socket was given, when it was
  int file_fd_ = -1;             // a stored file being sent: the stored copies' file, where, how much is left
  off_t file_offset_ = 0;
  std::size_t file_left_ = 0;
  unsigned version_ = 11;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
};

}  // namespace

void BrowserServer::Impl::accept() {
  // Chosen before the wait: only one accept is ever waiting, and the counts it is chosen by change
  // only as connections end.
  const unsigned at = loops->place(kLoopFill);
  acceptor->async_accept(loops->at(at), [this, at](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small answers and events go out at once
      std::make_shared<HttpSession>(std::move(socket), this, loops->seat(at))->read();
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
               ec.value() == ENFILE) {
      // Out of descriptors: the waiting connection stays in the backlog, so accepting again at
      // once would only spin. Rest until connections have ended or timed out.
      accept_pause->expires_after(kAcceptPause);
      accept_pause->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopped) accept();
      });
      return;
    }
    accept();
  });
}

BrowserServer::Impl::LoopState& BrowserServer::Impl::state_of(const net::execution_context& loop) {
  for (unsigned i = 0; i < loops->size(); ++i)
    if (&loops->at(i) == &loop) return loop_states[i];
  // Every connection's socket is made on one of the pool's loops.
  std::abort();
}

void BrowserServer::Impl::give_back_soon() {
  if (trim_armed.exchange(true)) return;
  life->post(trim_timer->get_executor(), [this] {
    trim_timer->expires_after(kGiveBackDelay);
    trim_timer->async_wait([this](beast::error_code ec) {
      trim_armed = false;
      if (!ec && !stopped) memory::give_back();
    });
  });
}

void BrowserServer::Impl::sweep() {
  const auto period = std::clamp<std::chrono::milliseconds>(options.page_grace / 2, std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(10'000));
  sweep_timer->expires_after(period);
  sweep_timer->async_wait([this](beast::error_code ec) {
    if (ec || stopped) return;
    pages->sweep();
    sweep();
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
  impl->pages = std::make_unique<Pages>(impl->bridge, impl->options.page_grace);
  try {
    // A read-only command may run right on the request's thread (app/runtime.hpp): its answer
    // then costs no hop to the serial command thread and back.
    impl->loops = std::make_unique<EventLoops>(impl->options.threads ? impl->options.threads : EventLoops::per_core(8),
                                               [] { app::Runtime::allow_commands_here(); });
  } catch (const std::system_error& e) {
    return fail(ErrorCode::unavailable, "Could not start browser mode's server: " + os_error_text(e.code()) + ".");
  }
  impl->loop_states = std::make_unique<Impl::LoopState[]>(impl->loops->size());
  net::io_context& first = impl->loops->at(0);
  impl->acceptor = std::make_unique<tcp::acceptor>(first);
  impl->accept_pause = std::make_unique<net::steady_timer>(first);
  impl->sweep_timer = std::make_unique<net::steady_timer>(first);
  impl->trim_timer = std::make_unique<net::steady_timer>(first);
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(ErrorCode::unavailable,
                "Could not listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message() + ".");
  impl->port = impl->acceptor->local_endpoint().port();
  impl->csp = content_security_policy(PolicyTarget{"", "", true});
  impl->common = common_headers(impl->csp);
  for (const auto& [k, v] : impl->common) impl->common_head += k + ": " + v + "\r\n";
  // Posted, so the first accept runs on the acceptor's own loop like every later one.
  net::post(first, [i = impl.get()] {
    i->accept();
    i->sweep();
  });
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

std::uint16_t BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->options.token; }
std::string BrowserServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->options.token;
}

void BrowserServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->life->end();
  // The sessions still waiting in the loops' queues go with them, while the server's parts they
  // point to are still there.
  impl_->loops->stop();
  impl_->pages->drop_all();
  impl_->sweep_timer.reset();
  impl_->trim_timer.reset();
  impl_->accept_pause.reset();
  impl_->acceptor.reset();
  impl_->loops.reset();
}

}  // namespace mv::shell
