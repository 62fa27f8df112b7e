#pragma once
// Waiting on a model backend without hanging: the reply head under a time limit, then the body
// piece by piece under an idle limit, both while watching a cancel flag of the cancel registry.
//
//   auto sent = send_with_timeout(client, std::move(request), kStreamLimit, *guard.flag());
//   if (sent.kind == SendOutcome::Kind::reply) {
//     for (;;) {
//       auto piece = next_chunk_with_timeout(*sent.reply, kStreamLimit, *guard.flag());
//       ...
//     }
//   }
//
// The request runs on a transfer thread of its own; the waiting side wakes every kWaitTick to
// look at the flag and the clock, so a cancel is noticed within about 200 ms and a limit fires
// within about 200 ms after it ran out. When a wait gives up (cancelled, timed out), the
// transfer is ended through the HTTP client's cancel token, which stops it within 50 ms.
//
// All of these block: call them from the blocking pool, never from the task workers.
// Lines of a streamed body are cut with LineBuffer / split_lines / take_rest_line
// (ollama/stream_parsers.hpp).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/http_client.hpp"
#include "ollama/stream_parsers.hpp"

namespace mv::ollama {

// A cancel flag as the cancel registry stores it; only read here.
using CancelFlag = std::atomic<bool>;

// How often a wait looks at its cancel flag and its clock.
inline constexpr http::Duration kWaitTick{200};
// The limit every model exchange uses: for the reply to start, and for silence mid-body.
inline constexpr http::Duration kStreamLimit{300'000};

// A request whose reply head has arrived: its status and headers, and the body still arriving.
// Dropping it abandons the transfer (ends it and waits for its thread).
class ReplyStream {
 public:
  struct Shared;

  ReplyStream(const http::Client& client, http::Request request);
  ~ReplyStream();
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // The head; valid once send_with_timeout gave this stream as its reply.
  const http::Head& head() const;
  int status() const { return head().status; }

  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

struct SendOutcome {
  enum class Kind { reply, failed, cancelled, timed_out };
  Kind kind = Kind::failed;
  std::unique_ptr<ReplyStream> reply;  // reply only
  http::Failure failure;               // failed only: the client's transport error, unchanged
};

struct ChunkOutcome {
  enum class Kind { chunk, error, ended, cancelled, timed_out };
  Kind kind = Kind::ended;
  std::string bytes;      // chunk only: the next bytes of the body, in order
  http::Failure failure;  // error only: the client's error while reading the body
};

// Starts the request and waits for its reply head, at most `limit` from now. A flag already
// set when the wait begins gives Cancelled and nothing is sent. The request's own cancel token
// and body callbacks are replaced; its other limits are kept (give none for a streamed body).
SendOutcome send_with_timeout(const http::Client& client, http::Request request, http::Duration limit,
                              const CancelFlag& cancel);

// Waits for the next piece of the body, at most `idle` from now (each call has its own clock,
// so a body that keeps sending never times out).
ChunkOutcome next_chunk_with_timeout(ReplyStream& body, http::Duration idle, const CancelFlag& cancel);

// The rest of a body read whole, as text (invalid UTF-8 replaced by U+FFFD), keeping at most
// `max` bytes: reading stops at the cap, and a cancel, a silence of `idle` or a read error ends
// it with what had arrived (so a failed read counts as a short or empty body).
std::string read_rest_text(ReplyStream& body, http::Duration idle, const CancelFlag& cancel,
                           std::size_t max = kMaxWholeBodyBytes);

}  // namespace mv::ollama
