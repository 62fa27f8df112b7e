// The phone server's connections. The only translation unit that includes Beast, Asio's SSL
// layer and nghttp2.
#include "remote/https_server.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/post_guard.hpp"
#include "base/text.hpp"

namespace mv::remote {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// ---- TLS --------------------------------------------------------------------------------------

struct TlsConfig::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The server's preference: "h2", then "http/1.1"; a client that offers neither gets no protocol
// and speaks HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  for (const std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string ssl_text(const boost::system::error_code& ec) {
  std::string t = ec.message();
  if (auto colon = t.find(" ("); colon != std::string::npos) t.resize(colon);
  return t;
}
}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::from_files(const std::filesystem::path& cert,
                                                               const std::filesystem::path& key) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        ec);
  impl->ctx.use_certificate_chain_file(cert.string(), ec);
  if (ec) return fail(ErrorCode::invalid, ssl_text(ec));
  impl->ctx.use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) return fail(ErrorCode::invalid, ssl_text(ec));
  SSL_CTX* native = impl->ctx.native_handle();
  if (SSL_CTX_check_private_key(native) != 1) return fail(ErrorCode::invalid, "the key does not match the certificate");
  // TLS 1.2 only with forward secrecy and authenticated encryption: ECDHE with AES-GCM or
  // ChaCha20-Poly1305. No static-RSA key exchange, no CBC, no SHA-1 MAC. TLS 1.3's own suites
  // are all of that kind and stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    return fail(ErrorCode::invalid, "the TLS 1.2 cipher list was refused");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

// ---- the server -------------------------------------------------------------------------------

namespace {
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

using Life = app::PostGuard;
using LifePtr = app::PostGuardPtr;

// The writer a streamed answer's handler keeps: every piece and the end are posted to the
// connection's thread, where `deliver` hands them on (an empty optional is the end).
class PostedWriter final : public BodyWriter {
 public:
  using Deliver = std::function<void(std::optional<std::string>)>;
  template <class Executor>
  PostedWriter(LifePtr life, Executor ex, Deliver deliver)
      : life_(std::move(life)), post_([ex, this](std::function<void()> f) { life_->post(ex, std::move(f)); }),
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

std::string peer_key(const net::ip::address& a) { return a.to_string(); }
}  // namespace

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t next = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> pause;
  std::vector<std::thread> threads;
  std::shared_ptr<TlsSlot> tls;
  Handler handler;
  ServerLimits limits;
  std::function<void(std::string)> on_error;
  LifePtr life = std::make_shared<Life>();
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

namespace {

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

void split_target(std::string_view target, Request& req) {
  if (auto h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty()) req.path = "/";
}

// ---- HTTP/1.1 ---------------------------------------------------------------------------------

class H1Session : public std::enable_shared_from_this<H1Session> {
 public:
  explicit H1Session(std::unique_ptr<Conn> c) : c_(std::move(c)) {}

  void start() { read_head(true); }

 private:
  using Parser = http::request_parser<http::string_body>;

  void read_head(bool first) {
    auto& low = beast::get_lowest_layer(c_->stream);
    if (!first && buffer_.size() == 0) {
      // Between requests: up to the idle limit for the next one to begin.
      low.expires_after(c_->server->limits.idle);
      c_->stream.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->c_->close();
        self->buffer_.commit(n);
        self->read_head(true);
      });
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(c_->server->limits.header_bytes));
    parser_->body_limit(kBodyLimit);
    low.expires_after(c_->server->limits.head);
    http::async_read_header(c_->stream, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::header_limit) {
        self->keep_ = false;
        Response r;
        r.status = 431;
        return self->write(std::move(r));
      }
      if (ec == http::error::body_limit) return self->head(true);  // a declared length over the limit
      if (ec) return self->c_->close();
      self->head(false);
    });
  }

  void head(bool over_limit) {
    const auto& m = parser_->get();
    Request req;
    req.method = std::string(m.method_string());
    split_target(m.target(), req);
    for (const auto& f : m) req.headers.push_back({text::ascii_lower(f.name_string()), std::string(f.value())});
    req.peer = c_->peer;
    req.peer_port = c_->peer_port;
    if (auto cl = parser_->content_length()) req.content_length = *cl;
    if (over_limit) req.content_length = std::max<std::uint64_t>(req.content_length.value_or(0), kBodyLimit + 1);
    head_only_ = m.method() == http::verb::head;
    keep_ = m.keep_alive();
    version_ = m.version();
    if (auto refused = c_->server->handler.check_head(req)) {
      keep_ = keep_ && !over_limit && parser_->is_done();
      if (refused->status == 403 && refused->headers.empty()) keep_ = false;
      return write(std::move(*refused));
    }
    if (parser_->is_done()) return dispatch(std::move(req));
    beast::get_lowest_layer(c_->stream).expires_after(c_->server->limits.body);
    req_ = std::move(req);
    http::async_read(c_->stream, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->keep_ = false;
        Response r;
        r.status = 413;
        r.set("content-type", "text/plain; charset=utf-8");
        r.body = "Failed to buffer the request body: length limit exceeded";
        return self->write(std::move(r));
      }
      if (ec) return self->c_->close();
      self->req_.body = std::move(self->parser_->get().body());
      self->dispatch(std::move(self->req_));
    });
  }

  void dispatch(Request req) {
    beast::get_lowest_layer(c_->stream).expires_never();
    auto self = shared_from_this();
    c_->server->handler.handle(std::move(req), [self](Response r) {
      self->c_->life->post(self->c_->stream.get_executor(), [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
  }

  // The head and the body go out as one buffer: the TLS layer writes one record per buffer, so
  // a head written apart from its body would cost a record and a system call of its own.
  void write(Response r) {
    const std::string_view body = r.bytes();
    auto out = std::make_shared<std::string>();
    out->reserve(256 + (head_only_ ? 0 : body.size()));
    const auto status = static_cast<http::status>(r.status);
    *out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    *out += std::to_string(r.status);
    *out += ' ';
    *out += http::obsolete_reason(status);
    *out += "\r\n";
    for (const auto& h : r.headers) {
      if (h.name == "content-length" || h.name == "connection" || h.name == "transfer-encoding") continue;
      *out += h.name;
      *out += ": ";
      *out += h.value;
      *out += "\r\n";
    }
    const bool streamed = static_cast<bool>(r.stream) && !head_only_;
    // A streamed answer is the connection's last: while it runs, the connection is read only to
    // learn when the client goes.
    if (streamed) keep_ = false;
    if (streamed) *out += "transfer-encoding: chunked\r\n";
    else *out += "content-length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_) *out += "connection: close\r\n";
    *out += "\r\n";
    if (!head_only_ && !streamed) out->append(body.data(), body.size());
    beast::get_lowest_layer(c_->stream).expires_after(c_->server->limits.idle);
    if (streamed) {
      send_chunk(std::move(*out));
      // The writer holds the session weakly: a handler that keeps it keeps no connection open.
      std::weak_ptr<H1Session> weak = shared_from_this();
      auto writer = std::make_shared<PostedWriter>(c_->life, c_->stream.get_executor(), [weak](std::optional<std::string> piece) {
        if (auto self = weak.lock()) self->stream_piece(std::move(piece));
      });
      gone_ = writer->gone;
      watch();
      r.stream(writer);
      return;
    }
    net::async_write(c_->stream, net::buffer(*out), [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec) return self->c_->close();
      if (!self->keep_) return self->linger();
      self->read_head(false);
    });
  }

  // While a streamed answer runs: what the client sends is dropped; its going ends the answer.
  void watch() {
    c_->stream.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) return self->watch();
      if (self->gone_) *self->gone_ = true;
      self->chunks_.clear();
      self->c_->close();
    });
  }

  // A streamed answer: each piece as a chunk, in order, one write at a time.
  void stream_piece(std::optional<std::string> piece) {
    if (!piece) {
      ending_ = true;
      return send_chunk("0\r\n\r\n");
    }
    if (piece->empty()) return;
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
    send_chunk(std::string(size, static_cast<std::size_t>(n)) + *piece + "\r\n");
  }
  void send_chunk(std::string bytes) {
    chunks_.push_back(std::move(bytes));
    if (!chunk_writing_) next_chunk();
  }
  void next_chunk() {
    if (chunks_.empty()) {
      chunk_writing_ = false;
      if (ending_) {
        ending_ = false;
        if (gone_) *gone_ = true;
        c_->close();
      }
      return;
    }
    chunk_writing_ = true;
    auto piece = std::make_shared<std::string>(std::move(chunks_.front()));
    chunks_.pop_front();
    beast::get_lowest_layer(c_->stream).expires_after(c_->server->limits.idle);
    net::async_write(c_->stream, net::buffer(*piece), [self = shared_from_this(), piece](beast::error_code ec, std::size_t) {
      if (ec) {
        if (self->gone_) *self->gone_ = true;
        self->chunks_.clear();
        return self->c_->close();
      }
      self->next_chunk();
    });
  }

  // Ends a connection whose request may not have been read: the client's sending is read and
  // dropped for a moment (at most 1 MiB, 2 s), so it sees the answer rather than a reset.
  void linger() {
    beast::get_lowest_layer(c_->stream).expires_after(std::chrono::seconds(2));
    c_->stream.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (std::size_t{1} << 20)) return self->c_->close();
      self->linger();
    });
  }

  std::unique_ptr<Conn> c_;
  beast::flat_buffer buffer_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  std::deque<std::string> chunks_;
  bool chunk_writing_ = false;
  bool ending_ = false;
  std::shared_ptr<std::atomic<bool>> gone_;
  std::optional<Parser> parser_;
  Request req_;
  bool head_only_ = false;
  bool keep_ = true;
  unsigned version_ = 11;
};

// ---- HTTP/2 -----------------------------------------------------------------------------------

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_settings(opt, 32);
    nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
    nghttp2_option_set_max_continuations(opt, 8);
    // A value with blanks around it is trimmed (on_header), as HTTP/1.1's parser does, rather
    // than refused as a protocol error: the device check then sees the same token either way.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c_->server->limits.streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c_->server->limits.header_bytes)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) == 0;
  }

  void start() {
    flush();
    read();
  }

 private:
  struct StreamState {
    Request req;
    std::size_t header_bytes = 0;
    bool too_large_head = false;
    bool answered = false;  // an answer was submitted (later DATA is dropped)
    bool head_only = false;
    Response res;
    std::size_t sent = 0;
    // A streamed answer: what waits to be sent, whether the end came, and the writer's flag.
    std::string pending;
    bool streaming = false;
    bool stream_ended = false;
    std::shared_ptr<std::atomic<bool>> gone;
  };

  static H2Session* self(void* p) { return static_cast<H2Session*>(p); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& st = self(u)->streams_[f->hd.stream_id];
    st.req.peer = self(u)->c_->peer;
    st.req.peer_port = self(u)->c_->peer_port;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    auto it = self(u)->streams_.find(f->hd.stream_id);
    if (it == self(u)->streams_.end()) return 0;
    StreamState& st = it->second;
    st.header_bytes += namelen + valuelen + 32;
    if (st.header_bytes > self(u)->c_->server->limits.header_bytes) {
      st.too_large_head = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (n == ":method") st.req.method = std::string(v);
    else if (n == ":path") split_target(v, st.req);
    else if (n == ":authority") st.req.headers.push_back({"host", std::string(v)});
    else if (!n.starts_with(":")) st.req.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    H2Session* s = self(u);
    const bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = s->streams_.find(f->hd.stream_id);
      if (it == s->streams_.end()) return 0;
      StreamState& st = it->second;
      if (st.too_large_head) {
        Response r;
        r.status = 431;
        return s->submit(f->hd.stream_id, std::move(r));
      }
      if (auto cl = st.req.header("content-length")) {
        std::uint64_t n = 0;
        for (char c : *cl) n = (c >= '0' && c <= '9') ? n * 10 + static_cast<unsigned>(c - '0') : n;
        st.req.content_length = n;
      }
      st.head_only = st.req.method == "HEAD";
      if (auto refused = s->c_->server->handler.check_head(st.req)) return s->submit(f->hd.stream_id, std::move(*refused));
      if (end) s->dispatch(f->hd.stream_id);
    } else if (f->hd.type == NGHTTP2_DATA && end) {
      auto it = s->streams_.find(f->hd.stream_id);
      if (it != s->streams_.end() && !it->second.answered) s->dispatch(f->hd.stream_id);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    H2Session* s = self(u);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end() || it->second.answered) return 0;
    StreamState& st = it->second;
    // Counted as it comes: a body over the limit is answered at once and the rest dropped.
    if (st.req.body.size() + len > kBodyLimit) {
      Response r;
      r.status = 413;
      r.set("content-type", "text/plain; charset=utf-8");
      r.body = "Failed to buffer the request body: length limit exceeded";
      return s->submit(id, std::move(r));
    }
    st.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* u) {
    auto it = self(u)->streams_.find(id);
    if (it != self(u)->streams_.end() && it->second.gone) *it->second.gone = true;
    self(u)->streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* u) {
    auto it = self(u)->streams_.find(id);
    if (it == self(u)->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    StreamState& st = it->second;
    if (st.streaming) {
      if (st.pending.empty()) {
        if (!st.stream_ended) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      const std::size_t n = std::min(length, st.pending.size());
      std::memcpy(buf, st.pending.data(), n);
      st.pending.erase(0, n);
      if (st.pending.empty() && st.stream_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    const std::string_view body = st.res.bytes();
    const std::size_t n = std::min(length, body.size() - st.sent);
    std::memcpy(buf, body.data() + st.sent, n);
    st.sent += n;
    if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.answered = true;
    Request req = std::move(it->second.req);
    auto self = shared_from_this();
    c_->server->handler.handle(std::move(req), [self, id](Response r) {
      self->c_->life->post(self->c_->stream.get_executor(), [self, id, r = std::move(r)]() mutable {
        self->submit(id, std::move(r));
        self->flush();
      });
    });
  }

  int submit(int32_t id, Response r) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    StreamState& st = it->second;
    st.answered = true;
    st.res = std::move(r);
    std::vector<std::string> texts;
    texts.reserve(2 + st.res.headers.size() * 2);
    const std::string status = std::to_string(st.res.status);
    const std::string length = std::to_string(st.res.bytes().size());
    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string_view n, std::string_view v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& h : st.res.headers)
      if (h.name != "connection" && h.name != "content-length" && h.name != "transfer-encoding") add(h.name, h.value);
    st.streaming = static_cast<bool>(st.res.stream) && !st.head_only;
    if (!st.streaming) add("content-length", length);
    if (st.streaming) {
      nghttp2_data_provider dp{};
      dp.read_callback = read_body;
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), &dp);
      std::weak_ptr<H2Session> weak = shared_from_this();
      auto writer = std::make_shared<PostedWriter>(c_->life, c_->stream.get_executor(), [weak, id](std::optional<std::string> piece) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        if (piece) it->second.pending += *piece;
        else it->second.stream_ended = true;
        nghttp2_session_resume_data(self->session_, id);
        self->flush();
      });
      st.gone = writer->gone;
      BodyStream start = std::move(st.res.stream);
      start(writer);
    } else if (st.head_only || st.res.bytes().empty()) {
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), nullptr);
    } else {
      nghttp2_data_provider dp{};
      dp.read_callback = read_body;
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), &dp);
    }
    return 0;
  }

  void read() {
    auto& low = beast::get_lowest_layer(c_->stream);
    low.expires_after(streams_.empty() ? c_->server->limits.idle : c_->server->limits.body);
    c_->stream.async_read_some(net::buffer(in_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->drop();
      const auto rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      if (rv < 0) return self->drop();
      self->flush();
      if (!self->closed_) self->read();
    });
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (true) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return drop();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() > (1u << 16)) break;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) drop();
      return;
    }
    writing_ = true;
    net::async_write(c_->stream, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->drop();
      self->flush();
    });
  }

  // The connection is gone: its streamed answers' writers learn it.
  void drop() {
    closed_ = true;
    for (auto& [id, st] : streams_)
      if (st.gone) *st.gone = true;
    c_->close();
  }

  std::unique_ptr<Conn> c_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;
  std::array<uint8_t, 16384> in_{};
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
};

void serve(std::unique_ptr<Conn> c) {
  auto conn = std::make_shared<std::unique_ptr<Conn>>(std::move(c));
  Conn& ref = **conn;
  beast::get_lowest_layer(ref.stream).expires_after(ref.server->limits.handshake);
  ref.stream.async_handshake(ssl::stream_base::server, [conn](beast::error_code ec) {
    if (ec) return (*conn)->close();
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected((*conn)->stream.native_handle(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")), len) ==
        "h2") {
      auto s = std::make_shared<H2Session>(std::move(*conn));
      if (s->init()) s->start();
      return;
    }
    std::make_shared<H1Session>(std::move(*conn))->start();
  });
}

unsigned io_threads(unsigned asked) {
  if (asked) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

}  // namespace

void HttpsServer::Impl::accept() {
  net::io_context& target = *contexts[next++ % contexts.size()];
  acceptor->async_accept(target, [self = shared_from_this(), &target](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ep = socket.remote_endpoint(ignored);
      const std::string key = peer_key(ep.address());
      if (!ignored && self->admit(key)) {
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
      return;
    } else if (ec != net::error::connection_aborted && ec.value() != EPROTO && ec.value() != ECONNRESET) {
      if (!self->stopped.exchange(true) && self->on_error) self->on_error("The remote server stopped: " + ec.message());
      return;
    }
    self->accept();
  });
}

HttpsServer::HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() { shutdown(); }

Result<std::shared_ptr<HttpsServer>> HttpsServer::start(int listener_fd, std::shared_ptr<TlsSlot> tls, Handler handler,
                                                        ServerLimits limits, std::function<void(std::string)> on_error) {
  auto impl = std::make_shared<Impl>();
  impl->tls = std::move(tls);
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->on_error = std::move(on_error);
  try {
    for (unsigned i = 0, n = io_threads(limits.threads); i < n; ++i) {
      impl->contexts.push_back(std::make_unique<net::io_context>(1));
      impl->work.push_back(net::make_work_guard(*impl->contexts.back()));
      // Makes the context's reactor (its descriptors) now, not on its first connection, when the
      // program may have no descriptor left for it.
      tcp::socket probe(*impl->contexts.back());
    }
  } catch (const boost::system::system_error& e) {
    ::close(listener_fd);
    return fail(ErrorCode::io, "Could not start the server: " + e.code().message());
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->contexts.front());
  impl->pause = std::make_unique<net::steady_timer>(*impl->contexts.front());
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return fail(ErrorCode::io, "Could not start the server: " + ec.message());
  }
  impl->accept();
  for (auto& c : impl->contexts) impl->threads.emplace_back([ctx = c.get()] { ctx->run(); });
  // Returns once every thread runs its loop, so its first turn is done while descriptors remain
  // (a sanitizer build's check of a type met for the first time opens a pipe).
  std::latch running(static_cast<std::ptrdiff_t>(impl->contexts.size()));
  for (auto& c : impl->contexts) net::post(*c, [&running] { running.count_down(); });
  running.wait();
  return std::shared_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

void HttpsServer::shutdown() {
  if (!impl_) return;
  impl_->stopped = true;
  if (!impl_->life->end()) return;
  impl_->work.clear();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  // The connections waiting in the contexts' queues go with them: every socket is closed.
  impl_->pause.reset();
  impl_->acceptor.reset();
  impl_->contexts.clear();
}

std::size_t HttpsServer::open_connections() const { return impl_->open.load(); }

}  // namespace mv::remote
