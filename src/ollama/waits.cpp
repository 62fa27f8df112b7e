/*
 * Runs a blocking HTTP request on a thread of its own and lets another thread collect the head and
 * body through a shared block, with time limits and a polled cancel flag. The client's callbacks
 * fill that block under one mutex: first the head, then pieces, then the finished mark.
 * send_with_timeout starts the transfer and hands over the stream once the head is in;
 * next_chunk_with_timeout then takes pieces from the queue. Dropping the stream stops and joins
 * the transfer.
 */
#include "ollama/waits.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/cancel.hpp"
#include "base/unicode.hpp"

namespace mv::ollama {

namespace {

using Clock = std::chrono::steady_clock;

// Received bytes waiting for the reader. Past this the transfer pauses until the reader has
// caught up, so a slow reader never makes us hold a whole body.
constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

}  // namespace

// Everything from head_ready to abandoned is guarded by m, since both threads touch it. The client
// is held by value, so the transfer doesn't depend on the caller's object.
struct ReplyStream::Shared {
  http::Client client;
  http::Request request;
  CancelToken token;

  std::mutex m;
  std::condition_variable ready;  // the reader: a head, a piece or the end arrived
  std::condition_variable space;  // the transfer: the reader took a piece, or gave up
  bool head_ready = false;
  http::Head head;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool finished = false;
  // Set together with finished, so a reader looks at it only once finished is true.
  std::optional<http::Failure> failure;
  bool abandoned = false;

  std::thread thread;

  Shared(http::Client c, http::Request r) : client(std::move(c)), request(std::move(r)) {}

  // Body of the transfer thread. The callbacks run inside send, so the head and pieces are
  // normally stored before the outcome is.
  void run() {
    std::optional<http::Failure> failed;
    std::optional<http::Head> late_head;
    try {
      auto out = client.send(request);
      if (!out.ok()) failed = out.failure();
      else late_head = http::Head{out->status, out->headers};
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the program, so it becomes an
      // ordinary failure.
      http::Failure f;
      f.cause = e.what();
      f.text = "The request failed: " + f.cause + ".";
      failed = std::move(f);
    }
    std::lock_guard lk(m);
    finished = true;
    failure = std::move(failed);
    // A reply that the client accepted without handing its head to the callback.
    if (!failure && !head_ready && late_head) {
      head = std::move(*late_head);
      head_ready = true;
    }
    ready.notify_all();
  }

  http::Flow on_head(const http::Head& h) {
    std::lock_guard lk(m);
    if (abandoned) return http::Flow::stop;
    head = h;
    head_ready = true;
    ready.notify_all();
    return http::Flow::proceed;
  }

  http::Flow on_body(std::string_view bytes) {
    std::unique_lock lk(m);
    // The size is tested before the piece is added, so the queue may pass the cap by one piece:
    // with 1,048,000 bytes queued, a piece of 16,384 still goes in, and the next one waits until
    // the total is below 1,048,576.
    space.wait(lk, [&] { return abandoned || queued < kMaxQueuedBytes; });
    if (abandoned) return http::Flow::stop;
    pieces.emplace_back(bytes);
    queued += bytes.size();
    ready.notify_all();
    return http::Flow::proceed;
  }
};

ReplyStream::ReplyStream(const http::Client& client, http::Request request)
    : shared_(std::make_shared<Shared>(client, std::move(request))) {
  // The callbacks hold a raw pointer because they are stored inside Shared itself; a shared_ptr
  // there would form a cycle. The destructor's join keeps the pointer valid.
  Shared* s = shared_.get();
  s->request.cancel = s->token;
  s->request.on_head = [s](const http::Head& h) { return s->on_head(h); };
  s->request.on_body = [s](std::string_view b) { return s->on_body(b); };
  // Started last, because run reads the token and callbacks set above.
  s->thread = std::thread([s] { s->run(); });
}

ReplyStream::~ReplyStream() {
  {
    // Set under the mutex so that a transfer about to wait for space can't miss the wake-up that
    // follows.
    std::lock_guard lk(shared_->m);
    shared_->abandoned = true;
  }
  shared_->space.notify_all();
  shared_->token.cancel();
  if (shared_->thread.joinable()) shared_->thread.join();
}

const http::Head& ReplyStream::head() const { return shared_->head; }

SendOutcome send_with_timeout(const http::Client& client, http::Request request, http::Duration limit,
                              const CancelFlag& cancel) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  SendOutcome out;
  if (cancel.load()) {
    out.kind = SendOutcome::Kind::cancelled;
    return out;
  }
  auto stream = std::make_unique<ReplyStream>(client, std::move(request));
  auto& s = stream->shared();
  {
    // This lock must be released before the stream can be destroyed, as its destructor takes the
    // same mutex.
    std::unique_lock lk(s.m);
    for (;;) {
      // Tested before finished: a short reply may already have ended, and a failure after the head
      // is left for next_chunk_with_timeout to report.
      if (s.head_ready) {
        out.kind = SendOutcome::Kind::reply;
        break;
      }
      if (s.finished) {
        out.kind = SendOutcome::Kind::failed;
        if (s.failure) out.failure = *s.failure;
        break;
      }
      // Setting the cancel flag signals no condition variable, hence the short waits. A limit of
      // 500 ms wakes at about 200, 400 and 500 ms.
      const auto wake = std::min(Clock::now() + kWaitTick, deadline);
      if (s.ready.wait_until(lk, wake, [&] { return s.head_ready || s.finished; })) continue;
      // The deadline is looked at before the flag when both are due at the same tick.
      if (Clock::now() >= deadline) {
        out.kind = SendOutcome::Kind::timed_out;
        break;
      }
      if (cancel.load()) {
        out.kind = SendOutcome::Kind::cancelled;
        break;
      }
    }
  }
  // Anything but a reply drops the stream here, which ends the transfer.
  if (out.kind == SendOutcome::Kind::reply) out.reply = std::move(stream);
  return out;
}

ChunkOutcome next_chunk_with_timeout(ReplyStream& body, http::Duration idle, const CancelFlag& cancel) {
  const auto deadline = Clock::now() + idle;
  auto& s = body.shared();
  ChunkOutcome out;
  std::unique_lock lk(s.m);
  for (;;) {
    // Cancel comes before the queue, so pieces already received are not delivered after it.
    if (cancel.load()) {
      out.kind = ChunkOutcome::Kind::cancelled;
      return out;
    }
    // Queued pieces go out before the end or an error is reported, so bytes that arrived ahead of
    // a failure still reach the reader.
    if (!s.pieces.empty()) {
      out.kind = ChunkOutcome::Kind::chunk;
      out.bytes = std::move(s.pieces.front());
      s.pieces.pop_front();
      s.queued -= out.bytes.size();
      s.space.notify_all();
      return out;
    }
    if (s.finished) {
      if (s.failure) {
        out.kind = ChunkOutcome::Kind::error;
        out.failure = *s.failure;
      } else {
        out.kind = ChunkOutcome::Kind::ended;
      }
      return out;
    }
    const auto wake = std::min(Clock::now() + kWaitTick, deadline);
    if (s.ready.wait_until(lk, wake, [&] { return !s.pieces.empty() || s.finished; })) continue;
    if (Clock::now() >= deadline) {
      out.kind = ChunkOutcome::Kind::timed_out;
      return out;
    }
  }
}

std::string read_rest_text(ReplyStream& body, http::Duration idle, const CancelFlag& cancel, std::size_t max) {
  std::string bytes;
  while (bytes.size() < max) {
    auto piece = next_chunk_with_timeout(body, idle, cancel);
    if (piece.kind != ChunkOutcome::Kind::chunk) break;
    // Only what fits is kept: with max 10 and 8 bytes held, a piece of 5 adds 2. A character split
    // by that cut is handled by the lossy conversion below.
    bytes.append(piece.bytes, 0, std::min(piece.bytes.size(), max - bytes.size()));
  }
  return unicode::lossy(bytes);
}

}  // namespace mv::ollama
