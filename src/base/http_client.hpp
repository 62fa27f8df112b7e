#pragma once
// The program's HTTP client, over libcurl.
//
// One `Client` serves the whole program: copies share the same connection cache and settings,
// and any number of threads may send through it at once. `send` is blocking: run it on the
// blocking pool. Each request carries its own limits (connect, reply head, idle, total), an
// optional cancel token that ends the transfer at once (it wakes the transfer), and either a
// streamed-body callback (bytes as they arrive) or the whole-body mode with a size cap.
//
// A status outside 200-299 is a reply like any other; only transport faults are failures.
// A failure carries its ErrorCode (cancelled, timed_out, invalid, unavailable) and what it was
// (connect, TLS, too large; which limit), carries the operating
// system's cause where there is one ("Connection refused (os error 111)"), and never quotes a
// credential: `user:pass@` is stripped from every address named in a message.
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

using Duration = std::chrono::milliseconds;

// Header fields in order, names as given (requests) or as received (replies).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// `url` with any `user:pass@` (or `user@`) removed from its authority; the rest is unchanged.
std::string redact_url(std::string_view url);

enum class TimeoutKind { none, connect, head, idle, total };

// What a transport failure was, beyond its ErrorCode.
enum class Fault {
  none,
  connect,    // the connection could not be made: refused, unreachable, host name not found
  tls,        // the secure connection could not be set up or verified
  too_large,  // the whole body went past the request's size cap
};

struct Failure {
  // cancelled: the request's cancel token was set; timed_out: one of its limits ran out (see
  // `timeout`); invalid: the request was refused before sending (bad address, header, method)
  // or the reply went past its size cap; unavailable: any other transport fault (no
  // connection, TLS, connection reset, closed mid-body, ...).
  ErrorCode code = ErrorCode::unavailable;
  Fault fault = Fault::none;
  TimeoutKind timeout = TimeoutKind::none;  // which limit, when code == timed_out
  int os_error = 0;                         // the errno behind the fault, 0 when none
  bool head_received = false;               // the reply's status and headers had arrived
  // What went wrong, without the address: "Connection refused (os error 111)".
  std::string cause;
  // One sentence for the user naming the address (credentials removed):
  // "Could not connect to http://127.0.0.1:9/: Connection refused (os error 111)."
  std::string text;

  bool is_connect() const { return fault == Fault::connect; }
  bool is_timeout() const { return code == ErrorCode::timed_out; }
  bool is_cancelled() const { return code == ErrorCode::cancelled; }
};

// A value or a Failure. Reads like mv::Result; `error()` is the failure's sentence and `code()`
// its ErrorCode.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Outcome(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Failure& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().text; }
  ErrorCode code() const { return failure().code; }

  // The plain Result form: the value, or the failure's sentence and code.
  Result<T> result() && {
    if (ok()) return std::get<0>(std::move(v_));
    Failure& f = std::get<1>(v_);
    return fail(f.code, std::move(f.text));
  }

 private:
  std::variant<T, Failure> v_;
};

// The status line and headers of the final reply (after any redirects).
struct Head {
  int status = 0;
  Headers headers;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// What a callback answers: go on with the transfer, or end it here.
enum class Flow { proceed, stop };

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
  std::optional<Duration> total_timeout; // the whole exchange, body included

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

struct Response {
  int status = 0;
  Headers headers;
  std::string body;      // whole-body mode only
  bool stopped = false;  // a callback ended the transfer before the body was complete
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct ClientOptions {
  Duration connect_timeout{15000};
  // A PEM file of CA certificates to trust instead of the system's (empty: the system's).
  std::string ca_file;
  // Sent as User-Agent unless the request gives one.
  std::string user_agent = "Morrowvane";
};

class Client {
 public:
  // Fails only when libcurl cannot be set up.
  static Result<Client> create(ClientOptions options = {});

  // Sends one request and waits for its outcome. Thread-safe; callbacks run on this thread.
  Outcome<Response> send(const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mv::http
