// The phone server's HTTP/1.1 connections, by Beast.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>

#include "base/text.hpp"
#include "remote/internal/https_parts.hpp"

namespace mv::remote::https {

namespace http = beast::http;

namespace {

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
      c_->stream.async_read_some(buffer_.prepare(4096),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
    http::async_read_header(c_->stream, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec == http::error::header_limit) {
                                self->keep_ = false;
                                Response r;
                                r.status = 431;
                                return self->write(std::move(r));
                              }
                              if (ec == http::error::body_limit)
                                return self->head(true);  // a declared length over the limit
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
      self->c_->life->post(self->c_->stream.get_executor(),
                           [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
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
      auto writer =
          std::make_shared<PostedWriter>(c_->life, c_->stream.get_executor(), [weak](std::optional<std::string> piece) {
            if (auto self = weak.lock()) self->stream_piece(std::move(piece));
          });
      gone_ = writer->gone;
      watch();
      r.stream(writer);
      return;
    }
    net::async_write(c_->stream, net::buffer(*out),
                     [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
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
    if (piece->empty() || closing_) return;
    // A client that does not read: past the connection's budget of waiting bytes the answer ends
    // and its writer reads closed(), so nothing more is made for it.
    if (queued_ > 0 && queued_ + piece->size() > c_->server->limits.queued_bytes) {
      closing_ = true;
      if (gone_) *gone_ = true;
      return;
    }
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
    send_chunk(std::string(size, static_cast<std::size_t>(n)) + *piece + "\r\n");
  }
  void send_chunk(std::string bytes) {
    queued_ += bytes.size();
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
    if (closing_) {
      chunks_.clear();
      return c_->close();
    }
    chunk_writing_ = true;
    auto piece = std::make_shared<std::string>(std::move(chunks_.front()));
    chunks_.pop_front();
    beast::get_lowest_layer(c_->stream).expires_after(c_->server->limits.idle);
    net::async_write(c_->stream, net::buffer(*piece),
                     [self = shared_from_this(), piece](beast::error_code ec, std::size_t) {
                       self->queued_ -= std::min(self->queued_, piece->size());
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
  std::size_t queued_ = 0;  // the bytes of chunks_, and of the chunk being written
  bool closing_ = false;    // ended for not reading: the chunk being written is the last
  bool chunk_writing_ = false;
  bool ending_ = false;
  std::shared_ptr<std::atomic<bool>> gone_;
  std::optional<Parser> parser_;
  Request req_;
  bool head_only_ = false;
  bool keep_ = true;
  unsigned version_ = 11;
};

}  // namespace

void split_target(std::string_view target, Request& req) {
  if (auto h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty()) req.path = "/";
}

void serve_http1(std::unique_ptr<Conn> c) { std::make_shared<H1Session>(std::move(c))->start(); }

}  // namespace mv::remote::https
