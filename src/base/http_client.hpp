#pragma once
// The program's HTTP client, over libcurl, which is opened by the first send (the program does
// not link it): when it cannot be opened, every send fails with the sentence that says so.
//
// One `Client` serves the whole program: copies share the same connection cache and settings,
// and any number of threads may send through it at once. `send` is blocking: run it on the
// blocking pool. Each request carries its own limits (connect, reply head, idle, total), an
// optional cancel token that ends the transfer at once (it wakes the transfer), and either a
// streamed-body callback (bytes as they arrive) or the whole-body mode with a size cap.
//
// A status outside 200-299 is a reply like any other; only transport faults are failures.
// A failure is an mv::Error: its ErrorCode is cancelled (the request's token was set),
// timed_out (one of its limits ran out), invalid (refused before sending: a bad address, header
// or method; or the reply went past its size cap) or unavailable (any other transport fault: no
// connection, TLS, connection reset, closed mid-body, ...; or libcurl missing). Its detail
// (ErrorDetail) says what it was (connect, TLS, too large; which limit) and carries the
// operating system's cause where there is one ("Connection refused (os error 111)"). Its text
// names the address and never quotes a credential: `user:pass@` is stripped from every address named in a message.
//
// TLS peers are always verified; a client may be given its own CA file (tests use one).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mv::http {

// Timeouts.
using Duration = std::chrono::milliseconds;

// Header fields in order, names as given (requests) or as received (replies).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// The most of a reply body that the program's clients read whole (a model call's answer, an error
// reply): a longer success body fails to read; of a longer error body the first this many
// bytes are kept.
inline constexpr std::size_t kMaxWholeBodyBytes = std::size_t{4} << 20;

// The "retry-after" value of a reply when it is made of visible ASCII characters and tabs only.
std::optional<std::string> retry_after_of(const Headers& headers);

// A failure of `send` is an Error with its detail (ErrorDetail): the fault (connect, TLS, too
// large), which limit ran out, the errno, whether the reply head had arrived, and the cause.
using mv::Fault;
using mv::TimeoutKind;

// The status line and headers of the final reply (after any redirects).
struct Head {
  int status = 0;
  Headers headers;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// What a callback answers: go on with the transfer, or end it here.
enum class Flow { proceed, stop };

// One request; send() reads it and keeps no reference to it after returning.
struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order. A name given twice (any letter case): the later value replaces the earlier
  // one in the earlier one's place. Names must be HTTP tokens; values must not hold CR, LF or
  // NUL. An empty value is sent as an empty header.
  Headers headers;
  // Sent with a Content-Length when present (an empty body too). No Content-Type is added:
  // give one in `headers`.
  std::optional<std::string> body;

  // Limits. Absent: the client's connect limit, no other limit.
  std::optional<Duration> connect_timeout;
  std::optional<Duration> head_timeout;  // from the start until the reply head has arrived
  // No byte received or sent for this long: at any point, or, with a head limit, once the head
  // has arrived (the head limit alone governs the wait for it).
  std::optional<Duration> idle_timeout;
  std::optional<Duration> total_timeout;  // the whole exchange, body included

  // Redirects followed (http and https only); 0 returns the 3xx reply itself.
  int max_redirects = 10;

  // Connects only to these addresses for the URL's host and port, with no name look-up of its
  // own (each "ip" in textual form, IPv6 without brackets). Empty: the system's resolver.
  std::vector<std::string> pinned_addresses;
  // Never goes through a proxy (neither the environment's nor the system's).
  bool no_proxy = false;
  // Asks for gzip or deflate and decodes it; limits count decoded bytes.
  bool decode_compressed = false;

  // Whole-body mode (no on_body): the body is kept in Response::body up to this many bytes;
  // a longer body fails with ErrorCode::invalid and Fault::too_large.
  std::size_t max_body = std::size_t{64} << 20;

  // Called once when the final reply head has arrived, before any body byte.
  std::function<Flow(const Head&)> on_head;
  // Streamed-body mode: called with the body's bytes as they arrive, in order. Response::body
  // stays empty.
  std::function<Flow(std::string_view)> on_body;

  // Ends the transfer (ErrorCode::cancelled) at once when set: the token wakes the transfer's
  // poll. A token already set when `send` starts means nothing is sent.
  std::optional<CancelToken> cancel;
};

// A reply: status and headers as received.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;      // whole-body mode only
  bool stopped = false;  // a callback ended the transfer before the body was complete
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Settings of a client for all its requests.
struct ClientOptions {
  Duration connect_timeout{15000};
  // A PEM file of CA certificates to trust instead of the system's (empty: the system's).
  std::string ca_file;
  // Sent as User-Agent unless the request gives one.
  std::string user_agent = "Morrowvane";
};

// An HTTP client over libcurl; copies share one connection pool, and any thread may send.
class Client {
 public:
  // Does not fail: libcurl is opened and set up by the first send, which fails when it cannot be.
  static Result<Client> create(ClientOptions options = {});

  // Sends one request and waits for its outcome. Thread-safe; callbacks run on this thread.
  Result<Response> send(const Request& request) const;

  // As given to create().
  const ClientOptions& options() const;

  struct Impl;

 private:
  // Made by create() alone.
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mv::http
