// The only translation unit that includes Boost.Beast.
#include "shell/browser_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <deque>
#include <iostream>
#include <map>
#include <thread>

#include "shell/asset_scope.hpp"
#include "shell/front_end.hpp"
#include "shell/text.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// Events kept per page for a stream that is not connected yet or reconnects.
constexpr std::size_t kKeptEvents = 8192;
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxPages = 64;
constexpr const char* kUnanswered = "The command ended without an answer.";

constexpr std::string_view kBridgeScript = R"JS(// Browser mode's side of the desktop bridge: the page posts calls and receives messages the same
// way as in the native window; here they travel over HTTP on the program's own origin.
(function () {
  "use strict";
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mv) return;
  var UNREACHABLE = "Morrowvane is not answering. Is the program still running?";
  var EXPIRED = "This page's key is no longer valid. Open the address Morrowvane printed when it started.";
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var page = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var early = [];
  function flush() {
    var b = window.__mvBridge;
    if (!b || typeof b.receive !== "function") { setTimeout(flush, 20); return; }
    var all = early.splice(0);
    for (var i = 0; i < all.length; i++) {
      try { b.receive(all[i]); } catch (e) { console.error(e); }
    }
  }
  function deliver(m) {
    early.push(m);
    if (early.length === 1) flush();
  }
  function post(text) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || msg.kind !== "call") return;
    var id = msg.id;
    var body = JSON.stringify({ cmd: msg.cmd, args: msg.args || {}, page: page });
    fetch("/bridge/invoke", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: body,
    }).then(function (r) {
      if (r.status === 401) return { ok: false, error: EXPIRED };
      return r.json().catch(function () { return { ok: false, error: UNREACHABLE }; });
    }).then(function (a) {
      deliver(a && a.ok === true
        ? { kind: "reply", id: id, ok: true, value: a.value === undefined ? null : a.value }
        : { kind: "reply", id: id, ok: false, error: a ? a.error : UNREACHABLE });
    }, function () {
      deliver({ kind: "reply", id: id, ok: false, error: UNREACHABLE });
    });
  }
  var events = new EventSource("/bridge/events?page=" + page);
  events.onmessage = function (ev) {
    var m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (typeof m.channel === "number") {
      if (typeof m.bytes === "string") deliver({ kind: "channel", channel: m.channel, seq: m.seq, bytes: m.bytes });
      else deliver({ kind: "channel", channel: m.channel, seq: m.seq, data: m.message });
    } else if (typeof m.event === "string") {
      deliver({ kind: "event", event: m.event, payload: m.payload === undefined ? null : m.payload });
    }
  };
  window.webkit = { messageHandlers: { mv: { postMessage: post } } };
})();
)JS";

struct Target {
  std::string path;
  std::string query;  // without the "?"
};

Target split_target(std::string_view target) {
  Target t;
  if (auto h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
  const auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (t.path.empty()) t.path = "/";
  return t;
}

// The value of `name` in a query, and the query without it.
std::optional<std::string> take_param(std::string& query, std::string_view name) {
  std::optional<std::string> value;
  std::string rest;
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      value = eq == std::string_view::npos ? std::string() : webassets::percent_decode(pair.substr(eq + 1));
    } else if (!pair.empty()) {
      if (!rest.empty()) rest += '&';
      rest += pair;
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  query = rest;
  return value;
}

std::optional<std::string> param(std::string query, std::string_view name) { return take_param(query, name); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string pair = trim(header.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq != std::string::npos && std::string_view(pair).substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

bool valid_page_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::string with_bridge_script(std::string html) {
  const std::string tag = "<script src=\"/bridge/bridge.js\"></script>";
  const std::string low = lower(html);
  auto at = low.find("<script");
  if (at == std::string::npos) at = low.find("</head>");
  if (at == std::string::npos) return tag + html;
  html.insert(at, tag);
  return html;
}

class EventStream;

// Whether the server's run time still exists: work finishing after stop() (a late reply, a
// channel message) must not post to it.
struct Life {
  std::mutex m;
  bool alive = true;
  template <class Executor, class F>
  void post(const Executor& ex, F&& f) {
    std::lock_guard lk(m);
    if (alive) net::post(ex, std::forward<F>(f));
  }
};
using LifePtr = std::shared_ptr<Life>;

// One page of browser mode: its channel messages and events, numbered, kept for a while and
// written to its event stream when one is connected.
class PagePeer final : public Peer {
 public:
  PagePeer() : Peer("main") {}

  void send_text(std::string) override {}  // replies travel in their own HTTP answers
  void send_channel(std::uint64_t channel, std::uint64_t seq, const json::Ordered& message) override {
    json::Ordered m = json::Ordered::object();
    m["channel"] = channel;
    m["seq"] = seq;
    m["message"] = message;
    push(m);
  }
  void send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes) override {
    json::Ordered m = json::Ordered::object();
    m["channel"] = channel;
    m["seq"] = seq;
    m["bytes"] = base64_encode(bytes.data(), bytes.size());
    push(m);
  }
  void send_event(const std::string& event, const json::Ordered& payload) override {
    json::Ordered m = json::Ordered::object();
    m["event"] = event;
    m["payload"] = payload;
    push(m);
  }

  // A stream connected; it gets every kept event after `last_seen` (default: after the last
  // one written to an earlier stream).
  void attach(const std::shared_ptr<EventStream>& stream, std::optional<std::uint64_t> last_seen);
  void gone(const EventStream* stream);
  bool streaming() const {
    std::lock_guard lk(m_);
    return stream_ != nullptr;
  }
  std::uint64_t last_use() const { return last_use_.load(); }
  void touch(std::uint64_t tick) { last_use_ = tick; }

 private:
  void push(const json::Ordered& m);
  static std::string frame(std::uint64_t id, const std::string& data) {
    return "id: " + std::to_string(id) + "\ndata: " + data + "\n\n";
  }

  mutable std::mutex m_;
  std::deque<std::pair<std::uint64_t, std::string>> kept_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t written_ = 0;
  bool overflow_said_ = false;
  std::shared_ptr<EventStream> stream_;
  std::atomic<std::uint64_t> last_use_{0};
};

// The answer side of GET /bridge/events: a connection that only ever writes.
class EventStream final : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(beast::tcp_stream stream, std::weak_ptr<PagePeer> page, LifePtr life)
      : stream_(std::move(stream)), page_(std::move(page)), life_(std::move(life)), ping_(stream_.get_executor()) {}

  void start(std::string head) {
    stream_.expires_never();
    push(std::move(head));
    watch();
    ping();
  }
  void push(std::string text) {
    life_->post(stream_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }
  void close() {
    life_->post(stream_.get_executor(), [self = shared_from_this()] { self->end(); });
  }

 private:
  // Everything waiting goes out in one write.
  void write_next() {
    out_.clear();
    for (auto& t : queue_) out_ += t;
    queue_.clear();
    writing_ = true;
    net::async_write(stream_.socket(), net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->end();
      if (!self->queue_.empty()) self->write_next();
    });
  }
  // The page sends nothing on this connection; a read ends when the page goes away.
  void watch() {
    stream_.socket().async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->watch();
    });
  }
  void ping() {
    ping_.expires_after(std::chrono::seconds(15));
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->push(": ping\n\n");
      self->ping();
    });
  }
  void end() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    ping_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (auto p = page_.lock()) p->gone(this);
  }

  beast::tcp_stream stream_;
  std::weak_ptr<PagePeer> page_;
  LifePtr life_;
  net::steady_timer ping_;
  std::deque<std::string> queue_;
  std::string out_;
  bool writing_ = false;
  std::array<char, 512> sink_{};
  bool closed_ = false;
};

void PagePeer::push(const json::Ordered& m) {
  if (closed()) return;
  std::string data = lossy_utf8(json::write(m));
  std::lock_guard lk(m_);
  const std::uint64_t id = next_id_++;
  kept_.emplace_back(id, data);
  kept_bytes_ += data.size();
  while (kept_.size() > kKeptEvents || kept_bytes_ > kKeptBytes) {
    if (kept_.front().first > written_ && !overflow_said_) {
      overflow_said_ = true;
      std::cerr << "[morrowvane] browser page: dropped bridge messages that no event stream took" << std::endl;
    }
    kept_bytes_ -= kept_.front().second.size();
    kept_.pop_front();
  }
  if (stream_) {
    stream_->push(frame(id, data));
    written_ = id;
  }
}

void PagePeer::attach(const std::shared_ptr<EventStream>& stream, std::optional<std::uint64_t> last_seen) {
  std::shared_ptr<EventStream> old;
  {
    std::lock_guard lk(m_);
    old = std::move(stream_);
    stream_ = stream;
    const std::uint64_t after = last_seen.value_or(written_);
    for (const auto& [id, data] : kept_)
      if (id > after) stream->push(frame(id, data));
    if (!kept_.empty()) written_ = std::max(written_, kept_.back().first);
  }
  if (old) old->close();
}

void PagePeer::gone(const EventStream* stream) {
  std::lock_guard lk(m_);
  if (stream_.get() == stream) stream_.reset();
}

struct BrowserServer::Impl {
  std::shared_ptr<Bridge> bridge;
  BrowserServerOptions options;
  net::io_context ioc{2};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string csp;
  std::string cookie;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  LifePtr life = std::make_shared<Life>();

  std::mutex pages_m;
  std::map<std::string, std::shared_ptr<PagePeer>> pages;
  std::uint64_t tick = 0;

  void accept();

  // The page of `id`, made (and attached to the bridge) on first use.
  std::shared_ptr<PagePeer> page(const std::string& id) {
    std::shared_ptr<PagePeer> evicted;
    std::shared_ptr<PagePeer> out;
    {
      std::lock_guard lk(pages_m);
      auto& slot = pages[id];
      if (!slot) {
        slot = std::make_shared<PagePeer>();
        bridge->attach(slot);
        if (pages.size() > kMaxPages) {
          // The page unused for longest, among those without a stream, makes room.
          auto victim = pages.end();
          for (auto it = pages.begin(); it != pages.end(); ++it) {
            if (it->second == slot || it->second->streaming()) continue;
            if (victim == pages.end() || it->second->last_use() < victim->second->last_use()) victim = it;
          }
          if (victim != pages.end()) {
            evicted = victim->second;
            pages.erase(victim);
          }
        }
      }
      slot->touch(++tick);
      out = slot;
    }
    if (evicted) bridge->detach(evicted);
    return out;
  }

  void drop_pages() {
    std::map<std::string, std::shared_ptr<PagePeer>> all;
    {
      std::lock_guard lk(pages_m);
      all.swap(pages);
    }
    for (auto& [id, p] : all) bridge->detach(p);
  }
};

namespace {

using Impl = BrowserServer::Impl;
using Response = http::response<http::string_body>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Impl* server) : stream_(std::move(socket)), server_(server), server_life_(server->life) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->keep_alive_ = false;
        return self->send(self->plain(http::status::payload_too_large, "Too large\n"));
      }
      if (ec) return;
      self->handle(self->parser_->release());
    });
  }

  // The answer of one /bridge/invoke call (any thread).
  void answer(bool ok, const json::Ordered& value) {
    json::Ordered m = json::Ordered::object();
    m["ok"] = ok;
    m[ok ? "value" : "error"] = value;
    std::string body = lossy_utf8(json::write(m));
    server_life_->post(stream_.get_executor(), [self = shared_from_this(), body = std::move(body)]() mutable {
      self->send(self->json_answer(http::status::ok, std::move(body)));
    });
  }

 private:
  void handle(http::request<http::string_body> req) {
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    const std::string port = std::to_string(server_->port);

    // Only our own address: a page of another site reaching 127.0.0.1 through a name of its
    // own (DNS rebinding) names a different host.
    const std::string host = lower(req[http::field::host]);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
      return send(plain(http::status::misdirected_request, "Misdirected request\n"));
    if (auto o = req.find(http::field::origin); o != req.end()) {
      const std::string origin = lower(o->value());
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
        return send(plain(http::status::forbidden, "Forbidden\n"));
    }

    Target target = split_target(req.target());
    if (auto key = take_param(target.query, "key")) {
      if (!same_secret(*key, server_->options.token) ||
          (req.method() != http::verb::get && req.method() != http::verb::head))
        return send(plain(http::status::unauthorized, "Unauthorized\n"));
      // The key moves into the cookie and out of the address bar and the history.
      Response res = plain(http::status::see_other, "");
      // One leading "/" only: "//host/..." would send the browser to another site.
      std::string path = target.path;
      while (path.starts_with("//")) path.erase(0, 1);
      res.set(http::field::location, path + (target.query.empty() ? "" : "?" + target.query));
      res.set(http::field::set_cookie, server_->cookie + "=" + server_->options.token +
                                           "; HttpOnly; SameSite=Strict; Path=/");
      return send(std::move(res));
    }
    if (!authorized(req)) {
      Response res = plain(http::status::unauthorized,
                           "Open the address Morrowvane printed when it started (it carries the key).\n");
      return send(std::move(res));
    }

    if (target.path == "/bridge/invoke") {
      if (req.method() != http::verb::post) return send(not_allowed("POST"));
      return invoke(req.body());
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) return send(not_allowed("GET, HEAD"));
    if (target.path == "/bridge/events") return events(req, target);
    if (target.path == "/bridge/bridge.js") {
      Response res{http::status::ok, version_};
      for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
      res.set(http::field::content_type, "text/javascript; charset=utf-8");
      res.set(http::field::cache_control, "no-cache");
      res.body() = std::string(bridge_script());
      return send(std::move(res));
    }
    if (target.path.starts_with("/asset/")) return send(asset(target));
    return send(front_end(req, target));
  }

  bool authorized(const http::request<http::string_body>& req) const {
    const std::string& token = server_->options.token;
    if (auto a = req.find(http::field::authorization); a != req.end()) {
      const std::string_view v = a->value();
      if (v.size() > 7 && lower(v.substr(0, 7)) == "bearer ") return same_secret(trim(v.substr(7)), token);
      return false;
    }
    auto [from, to] = req.equal_range(http::field::cookie);
    for (auto it = from; it != to; ++it) {
      if (auto c = cookie(it->value(), server_->cookie)) return same_secret(*c, token);
    }
    return false;
  }

  void invoke(const std::string& body) {
    auto bad = [&](const std::string& text) {
      json::Ordered m = json::Ordered::object();
      m["ok"] = false;
      m["error"] = text;
      send(json_answer(http::status::bad_request, json::write(m)));
    };
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return bad("The call is not a JSON object.");
    const json::Ordered& msg = *parsed;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return bad("The call names no command.");
    json::Ordered args = json::Ordered::object();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
      if (!a->is_object()) return bad("The arguments of " + cmd->get<std::string>() + " must be a JSON object.");
      args = *a;
    }
    std::shared_ptr<PagePeer> peer;
    if (auto p = msg.find("page"); p != msg.end() && !p->is_null()) {
      if (!p->is_string() || !valid_page_id(p->get<std::string>()))
        return bad("The page id may only hold letters, digits, \"-\" and \"_\" (at most 64).");
      peer = server_->page(p->get<std::string>());
    } else {
      peer = std::make_shared<PagePeer>();  // a call without a page: its messages go nowhere
    }
    server_->bridge->dispatch(peer, cmd->get<std::string>(), std::move(args),
                              std::make_shared<InvokeReply>(shared_from_this()));
  }

  void events(const http::request<http::string_body>& req, const Target& target) {
    auto id = param(target.query, "page");
    if (!id || !valid_page_id(*id)) return send(plain(http::status::bad_request, "The page id is missing or not valid.\n"));
    std::optional<std::uint64_t> last_seen;
    if (auto l = req.find("Last-Event-ID"); l != req.end()) {
      const std::string v(l->value());
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && ptr == v.data() + v.size() && !v.empty()) last_seen = n;
    }
    auto page = server_->page(*id);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n";
    for (const auto& [k, v] : common_headers(server_->csp)) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto stream = std::make_shared<EventStream>(std::move(stream_), page, server_life_);
    stream->start(std::move(head));
    page->attach(stream, last_seen);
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

  Response plain(http::status status, std::string body) const {
    Response res{status, version_};
    for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  Response json_answer(http::status status, std::string body) const {
    Response res{status, version_};
    for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  Response not_allowed(const char* allow) const {
    Response res = plain(http::status::method_not_allowed, "Not allowed\n");
    res.set(http::field::allow, allow);
    return res;
  }

  Response asset(const Target& target) const {
    const std::string requested = "/" + webassets::percent_decode(target.path.substr(7));
    auto file = read_scoped_file(server_->options.images, requested);
    if (!file)
      return plain(file.error().find("outside") != std::string::npos ? http::status::forbidden : http::status::not_found,
                   "Not found\n");
    Response res{http::status::ok, version_};
    for (const auto& [k, v] : common_headers(server_->csp)) res.set(k, v);
    res.set(http::field::content_type, file->mime);
    res.set(http::field::cache_control, "no-cache");
    res.body() = std::move(file->bytes);
    return res;
  }

  Response front_end(const http::request<http::string_body>& req, const Target& target) const {
    const std::string accept = std::string(req[http::field::accept_encoding]);
    const bool br = accept.find("br") != std::string::npos;
    FileAnswer a = serve_front_end(target.path, server_->csp, br, std::string_view(req[http::field::if_none_match]));
    const bool html = a.content_type.starts_with("text/html");
    if (html && (a.status == 200 || a.status == 304)) {
      // Pages get the bridge script, so they are answered whole and never from a cached copy
      // of the stored file.
      a = serve_front_end(target.path, server_->csp, false, "");
      a.body = with_bridge_script(std::move(a.body));
      std::erase_if(a.headers, [](const auto& h) {
        const std::string name = lower(h.first);
        return name == "etag" || name == "cache-control";
      });
      a.headers.emplace_back("Cache-Control", "no-cache");
    }
    Response res{static_cast<http::status>(a.status), version_};
    for (const auto& [k, v] : a.headers) res.set(k, v);
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    if (a.brotli) res.set(http::field::content_encoding, "br");
    res.body() = std::move(a.body);
    return res;
  }

  void send(Response res) {
    res.keep_alive(keep_alive_);
    res.prepare_payload();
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
  LifePtr server_life_;
  bool head_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

}  // namespace

void BrowserServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small answers and events go out at once
      std::make_shared<HttpSession>(std::move(socket), this)->read();
    }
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
    return fail("Could not listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message() + ".");
  impl->port = impl->acceptor.local_endpoint().port();
  impl->cookie = "mv_key_" + std::to_string(impl->port);
  impl->csp = content_security_policy(PolicyTarget{"", "", true});
  impl->accept();
  Impl* raw = impl.get();
  for (int i = 0; i < 2; ++i) raw->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

std::uint16_t BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->options.token; }
std::string BrowserServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->options.token;
}
std::string BrowserServer::cookie_name() const { return impl_->cookie; }

void BrowserServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  {
    std::lock_guard lk(impl_->life->m);
    impl_->life->alive = false;
  }
  net::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->drop_pages();
}

}  // namespace mv::shell
