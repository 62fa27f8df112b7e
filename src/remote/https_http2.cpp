// The phone server's HTTP/2 connections, by nghttp2's server session.
//
// What a client does not read is bounded: an answer's unsent bytes are taken from the
// connection's, the address's and the server's budgets (Impl::hold) and given back as they go;
// an answer past them is refused (RST_STREAM REFUSED_STREAM) and a streamed one reset. A whole
// request waits its turn for one of its address's places for a handler at work (`turns_`), so
// one device cannot keep every pool thread building answers it will not read. A connection with
// `queued_streams` answers under way, or whose answer did not fit, has its next requests refused
// before any handler runs, and an answer that goes `stalled` without a byte taken is reset by
// one timer per connection: a stream whose window stays shut costs no work.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "base/memory.hpp"
#include "remote/internal/https_parts.hpp"

namespace mv::remote::https {

namespace {

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  ~H2Session() {
    settle_all();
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
    stall_timer_.emplace(c_->stream.get_executor());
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
    std::size_t pending_sent = 0;  // the bytes of `pending` already sent
    bool streaming = false;        // then `sent` counts the bytes sent and not yet given back
    bool stream_ended = false;
    std::shared_ptr<std::atomic<bool>> gone;
    // The budgets' part: counted among the connection's answers under way (from the handler on);
    // the owned bytes taken and not given back; whether bytes wait to be sent, and since when
    // none went.
    bool counted = false;
    std::shared_ptr<void> place;  // a streamed answer's place among the address's handlers at work
    std::size_t held = 0;
    std::size_t alone = 0;  // of `held`, the first piece taken alone (see take)
    bool stalls = false;
    std::chrono::steady_clock::time_point moved;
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
      if (!s->may_begin()) return s->refuse(f->hd.stream_id, st);
      if (auto refused = s->c_->server->handler.check_head(st.req))
        return s->submit(f->hd.stream_id, std::move(*refused));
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
    if (it == self(u)->streams_.end()) return 0;
    if (it->second.gone) *it->second.gone = true;
    self(u)->settle(it->second);
    const bool large = it->second.res.body.size() >= memory::kLarge || it->second.pending.size() >= memory::kLarge;
    self(u)->streams_.erase(it);
    if (large) self(u)->c_->server->give_back_soon();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* u) {
    auto it = self(u)->streams_.find(id);
    if (it == self(u)->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    StreamState& st = it->second;
    if (st.streaming) {
      if (st.pending_sent == st.pending.size()) {
        if (!st.stream_ended) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Sent from an offset, the buffer emptied once all of it is out: a piece of megabytes (a
      // run's whole history) is not moved up once per frame.
      const std::size_t n = std::min(length, st.pending.size() - st.pending_sent);
      std::memcpy(buf, st.pending.data() + st.pending_sent, n);
      st.pending_sent += n;
      st.moved = std::chrono::steady_clock::now();
      st.sent += n;
      if (st.pending_sent == st.pending.size()) {
        st.pending.clear();
        st.pending_sent = 0;
        st.stalls = false;
        self(u)->give_back(st, st.held);
        if (st.stream_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (st.sent >= (1u << 16)) {
        // A stream that never drains, read as fast as it is made, still gives back what went.
        self(u)->give_back(st, st.sent);
      }
      return static_cast<ssize_t>(n);
    }
    const std::string_view body = st.res.bytes();
    const std::size_t n = std::min(length, body.size() - st.sent);
    std::memcpy(buf, body.data() + st.sent, n);
    st.sent += n;
    st.moved = std::chrono::steady_clock::now();
    if (st.sent == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.stalls = false;
      self(u)->give_back(st, st.held);
    }
    return static_cast<ssize_t>(n);
  }

  // ---- the budgets of what waits for the client ----

  // Whether this connection may begin another answer (see the top of this file).
  bool may_begin() const { return waiting_ < c_->server->limits.queued_streams && may_answer(); }
  bool may_answer() const { return !full_ && c_->server->may_answer(c_->key, held_); }
  // Refuses a stream before its answer begins: the client may send it again.
  int refuse(int32_t id, StreamState& st) {
    st.answered = true;
    st.res = Response{};
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  void count(StreamState& st) {
    if (st.counted) return;
    st.counted = true;
    ++waiting_;
    ++c_->server->waiting;
  }
  // Takes `n` bytes for the stream from the budgets; false when they have no room.
  // A streamed answer's first piece taken alone (a run's whole history) is not counted against
  // the connection's budget for the pieces after it, so a client still reading it gets them.
  bool take(StreamState& st, std::size_t n) {
    if (n == 0) return true;
    const std::size_t counted = held_ - alone_;
    if (!c_->server->hold(c_->key, counted, n)) {
      full_ = counted > 0;
      return false;
    }
    if (counted == 0 && st.streaming && alone_ == 0) {
      st.alone = n;
      alone_ = n;
    }
    held_ += n;
    st.held += n;
    return true;
  }
  // Gives back `n` of the stream's bytes (a streamed answer's count of sent bytes starts again).
  void give_back(StreamState& st, std::size_t n) {
    n = std::min(n, st.held);
    if (n > 0) full_ = false;
    c_->server->release(c_->key, n);
    held_ -= n;
    st.held -= n;
    const std::size_t alone = std::min(n, st.alone);
    st.alone -= alone;
    alone_ -= alone;
    if (st.streaming) st.sent = 0;
  }
  // Bytes begin to wait: the stall timer watches the stream from now.
  void waits(StreamState& st) {
    if (st.stalls) return;
    st.stalls = true;
    st.moved = std::chrono::steady_clock::now();
    arm_stall();
  }
  // The stream is over: its bytes and its place go back (once).
  void settle(StreamState& st) {
    free_place(st);
    give_back(st, st.held);
    st.stalls = false;
    if (!st.counted) return;
    st.counted = false;
    --waiting_;
    --c_->server->waiting;
  }
  void settle_all() {
    for (auto& [id, st] : streams_) settle(st);
  }

  // One timer for the connection, due when its longest-waiting stream would have stalled.
  void arm_stall() {
    if (stall_armed_ || closed_ || !stall_timer_) return;
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& [id, st] : streams_)
      if (st.stalls && (!first || st.moved < *first)) first = st.moved;
    if (!first) return;
    stall_armed_ = true;
    stall_timer_->expires_at(*first + c_->server->limits.stalled);
    stall_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      self->stall_armed_ = false;
      if (!ec && !self->closed_) self->reset_stalled();
    });
  }
  // Every stream whose client took none of its bytes for the stall limit is reset.
  void reset_stalled() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, st] : streams_) {
      if (!st.stalls || now - st.moved < c_->server->limits.stalled) continue;
      // Its bytes go back when the stream closes, once the reset is out.
      st.stalls = false;
      if (st.gone) *st.gone = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    flush();
    arm_stall();
  }

  // The request is whole: it waits its turn for a handler (one address has only so many at work).
  void dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.answered = true;
    count(it->second);
    turns_.push_back(id);
    next_turns(false);
  }

  // Hands waiting requests to the handler while the address has places; one past the budgets is
  // refused unread. Without a place the connection asks once to be woken when one frees.
  void next_turns(bool woken) {
    bool took = false;
    while (!turns_.empty() && !closed_) {
      const int32_t id = turns_.front();
      auto it = streams_.find(id);
      if (it == streams_.end()) {
        turns_.pop_front();
        continue;
      }
      if (!may_answer()) {
        turns_.pop_front();
        refuse(id, it->second);
        continue;
      }
      std::function<bool()> wake;
      if (!wake_asked_)
        wake = [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return false;
          self->c_->life->post(self->c_->stream.get_executor(), [self] {
            self->wake_asked_ = false;
            self->next_turns(true);
            self->flush();
          });
          return true;
        };
      if (!c_->server->start_handler(c_->key, std::move(wake))) {
        wake_asked_ = true;
        return;
      }
      turns_.pop_front();
      took = true;
      Request req = std::move(it->second.req);
      auto self = shared_from_this();
      c_->server->handler.handle(std::move(req), [self, id](Response r) {
        // A streamed answer keeps its place until its first piece, where its work is (or until
        // its stream or the connection goes, whichever drops the last holder).
        std::shared_ptr<void> place;
        if (r.stream)
          place = std::shared_ptr<void>(
              nullptr, [server = self->c_->server, key = self->c_->key](void*) { server->end_handler(key); });
        else self->c_->server->end_handler(self->c_->key);
        self->c_->life->post(self->c_->stream.get_executor(), [self, id, r = std::move(r), place]() mutable {
          self->submit(id, std::move(r), std::move(place));
          self->flush();
        });
      });
    }
    // Woken and no place taken: the place goes on to the next connection.
    if (woken && !took) c_->server->wake_next(c_->key);
  }
  // The handler's place of a streamed answer goes back with its first piece, its end or its close.
  static void free_place(StreamState& st) { st.place.reset(); }

  int submit(int32_t id, Response r, std::shared_ptr<void> place = {}) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    StreamState& st = it->second;
    st.place = std::move(place);
    st.answered = true;
    count(st);
    st.streaming = static_cast<bool>(r.stream) && !st.head_only;
    const bool has_body = !st.streaming && !st.head_only && !r.bytes().empty();
    // A stored file's bytes are the program's already: only an answer's own are taken.
    if (has_body && !r.stored.data() && !take(st, r.body.size())) {
      if (r.body.size() >= memory::kLarge) c_->server->give_back_soon();
      return refuse(id, st);
    }
    st.res = std::move(r);
    if (has_body) waits(st);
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
    if (!st.streaming) add("content-length", length);
    if (st.streaming) {
      nghttp2_data_provider dp{};
      dp.read_callback = read_body;
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), &dp);
      std::weak_ptr<H2Session> weak = shared_from_this();
      auto writer = std::make_shared<PostedWriter>(
          c_->life, c_->stream.get_executor(), [weak, id](std::optional<std::string> piece) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            auto it = self->streams_.find(id);
            if (it == self->streams_.end()) return;
            StreamState& st = it->second;
            free_place(st);
            if (*st.gone) return;  // reset already
            if (piece && !self->take(st, piece->size())) {
              // The client does not take what it asked for: the stream goes, and its writer
              // learns it, so nothing more is made for it.
              st.stalls = false;
              *st.gone = true;
              nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
              return self->flush();
            }
            if (piece) {
              // What was sent goes once it is the larger part, so the buffer stays within twice what waits.
              if (st.pending_sent > (1u << 16) && st.pending_sent * 2 > st.pending.size()) {
                st.pending.erase(0, st.pending_sent);
                st.pending_sent = 0;
              }
              st.pending += *piece;
              if (!piece->empty()) self->waits(st);
            } else {
              st.stream_ended = true;
            }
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
    settle_all();
    if (stall_timer_) stall_timer_->cancel();
    c_->close();
  }

  std::unique_ptr<Conn> c_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;
  std::array<uint8_t, 16384> in_{};
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  std::uint32_t waiting_ = 0;  // streams counted (StreamState::counted)
  std::deque<int32_t> turns_;  // whole requests waiting for a handler, in order
  bool wake_asked_ = false;    // a wake-up of this connection waits among the address's
  std::size_t held_ = 0;       // the bytes its streams hold
  bool full_ = false;          // an answer did not fit beside what it holds; until bytes go back
  std::size_t alone_ = 0;      // of held_, a streamed first piece taken alone
  std::optional<net::steady_timer> stall_timer_;
  bool stall_armed_ = false;
};

}  // namespace

void serve_http2(std::unique_ptr<Conn> c) {
  auto s = std::make_shared<H2Session>(std::move(c));
  if (s->init()) s->start();
}

}  // namespace mv::remote::https
