#pragma once
// Result<T>: a value or one error sentence for the user. This is how failures travel through the
// program: a command body returns its value or the text that the page shows as the reason.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mv {

// What kind of failure an Error is. Callers that must act differently on a failure (answer 403
// rather than 404, retry, report a cancel quietly) branch on this, never on the sentence.
enum class ErrorCode {
  other,        // nothing more specific applies
  not_found,    // the thing asked for does not exist
  outside,      // a path or address lies outside what the caller may reach
  refused,      // the request is understood and not allowed (access, guard, state)
  invalid,      // the input is malformed or out of range
  cancelled,    // the caller (or the program's exit) stopped the work
  timed_out,    // a time limit ran out
  unavailable,  // a service or peer could not be reached or answered with a failure
  io,           // reading or writing a file, a pipe or the database failed
};

// What a transport failure was, beyond its ErrorCode.
enum class Fault {
  none,
  connect,    // the connection could not be made: refused, unreachable, host name not found
  tls,        // the secure connection could not be set up or verified
  too_large,  // a reply went past the size the caller allowed
};

// Which time limit ran out (with ErrorCode::timed_out).
enum class TimeoutKind { none, connect, head, idle, total };

// The detail a failure of the transport carries (the HTTP client fills it); other failures
// carry none.
struct ErrorDetail {
  Fault fault = Fault::none;
  TimeoutKind timeout = TimeoutKind::none;  // which limit, when the code is timed_out
  int os_error = 0;                         // the errno behind the fault, 0 when none
  bool head_received = false;               // the reply's status and headers had arrived
  // What went wrong, without the address: "Connection refused (os error 111)".
  std::string cause;
};

// The failure side of a Result: one whole sentence, written for the user, its kind, and for
// transport failures their detail.
struct Error {
  std::string text;
  ErrorCode code = ErrorCode::other;
  std::shared_ptr<const ErrorDetail> extra;  // null: no detail

  // The detail, or an empty one (Fault::none, no cause) when there is none.
  const ErrorDetail& detail() const {
    static const ErrorDetail kNone;
    return extra ? *extra : kNone;
  }
};

// The Error of a failure, for `return fail(ErrorCode::not_found, "...")` in a Result's function.
// The text is the whole sentence the user reads.
inline Error fail(ErrorCode code, std::string text) {
  Error e;
  e.text = std::move(text);
  e.code = code;
  return e;
}
inline Error fail(std::string text) { return fail(ErrorCode::other, std::move(text)); }
inline Error fail(ErrorCode code, std::string text, ErrorDetail detail) {
  Error e = fail(code, std::move(text));
  e.extra = std::make_shared<const ErrorDetail>(std::move(detail));
  return e;
}

// A value or an Error. Reading the side it does not hold is undefined: test ok() first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  // True when it holds a value.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value (only when ok()); the rvalue form moves it out.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure (only when !ok()): its sentence, its code, the whole Error, or the Error moved out.
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  const Error& failure() const { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  // Index 0 the value, 1 the Error.
  std::variant<T, Error> v_;
};

// Success without a value, or an Error; the same readers as Result<T>.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT

  // True when it succeeded; the error readers only when it did not.
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_->text; }
  ErrorCode code() const { return err_->code; }
  const Error& failure() const { return *err_; }
  Error take_error() && { return std::move(*err_); }

 private:
  // Empty on success.
  std::optional<Error> err_;
};

// What a function returns that succeeds with nothing to say.
using Status = Result<void>;

}  // namespace mv
