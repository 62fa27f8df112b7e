#pragma once
// Result<T>: a value or one error sentence for the user. This is how failures travel through the
// program: a command body returns its value or the text that the page shows as the reason.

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

// The failure side of a Result: one whole sentence, written for the user, and its kind.
struct Error {
  std::string text;
  ErrorCode code = ErrorCode::other;
};

inline Error fail(std::string text) { return Error{std::move(text), ErrorCode::other}; }
inline Error fail(ErrorCode code, std::string text) { return Error{std::move(text), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_->text; }
  ErrorCode code() const { return err_->code; }
  Error take_error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace mv
