#pragma once
// JSON for the whole program.
//
// Two value types:
//   json::Value   — objects keep their members sorted by key (byte order). This is the form of
//                   settings values: whatever order a page sends, the stored text is sorted.
//   json::Ordered — objects keep insertion order. Records are built field by field in the order
//                   their format fixes, and written in that order.
//
// Reading is strict and typed (see Fields and decode<T>): required vs optional members, null
// counted as missing for optional members, exact integer widths, integers told apart from
// fractions. Failures throw DecodeError whose text reads like "missing field `role`" or
// "invalid type: string \"x\", expected u64"; callers prefix it with where it happened.
//
// Writing goes through write(), never through nlohmann's dump(): floats are written in the
// shortest form that reads back to the same value ("40.0" for a whole float, "1e-7" for small
// ones), non-finite floats as null, strings with standard JSON escaping and raw UTF-8.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace mv::json {

// Value keeps members sorted by name (for comparing and hashing); Ordered keeps them as read or written.
using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// ---- writing -------------------------------------------------------------------------------

// Compact text (no blanks between tokens).
std::string write(const Value& v);
std::string write(const Ordered& v);

// Indented text (two spaces), for files a person may read.
std::string write_pretty(const Ordered& v);

// A double in the shortest form that reads back to the same value: 0.7, 40.0, 1e-7, 1.5e300.
// Non-finite values give "null".
std::string format_double(double d);

// A 32-bit float as the double whose shortest form is the float's own shortest form, so that
// 0.1f is written "0.1" rather than "0.10000000149011612". Non-finite stays non-finite.
double f32_value(float f);

// Converts between the two value kinds (Ordered -> Value sorts every object by key; a repeated
// key keeps its last value).
Value to_sorted(const Ordered& v);
Ordered to_ordered(const Value& v);

// ---- parsing -------------------------------------------------------------------------------

// What parse refuses beyond the grammar.
struct ParseOptions {
  // Refuse an object that holds the same member name twice (otherwise the last one wins).
  bool refuse_duplicates = false;
};

// The deepest nesting of arrays and objects any reader accepts. Deeper texts are refused with
// kTooDeepText: values are copied, compared and destroyed by code that recurses once per level.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr const char* kTooDeepText = "The JSON text is nested more than 128 levels deep.";

// Where the string whose body begins at text[from] (just past its opening quote) ends: the index
// just past its closing quote, over escaped quotes, or npos when it is not closed. Nothing inside
// is checked.
std::size_t string_end(std::string_view text, std::size_t from);

// True when the arrays and objects of `text` nest deeper than `max` (strings are skipped; the
// text need not be valid JSON).
bool nests_deeper_than(std::string_view text, std::size_t max = kMaxDepth);

// Parses one whole JSON text; JSON white space may surround the value, anything else after it
// makes the text invalid. The error is the reader's own description of the fault (code
// invalid); a text nested deeper than kMaxDepth fails with kTooDeepText.
Result<Ordered> parse(std::string_view text, ParseOptions opts = {});
Result<Value> parse_sorted(std::string_view text, ParseOptions opts = {});

// ---- typed reading ---------------------------------------------------------------------------

// What typed reading throws; what() is the sentence ("invalid type: string \"a\", expected u32").
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string \"abc\"", "integer `5`", "floating point `5.5`", "null", "a map", "a sequence",
// "boolean `true`": how a value is named in a decoding message.
std::string describe(const Ordered& v);

// Throws DecodeError "invalid type: {describe(v)}, expected {expected}".
[[noreturn]] void throw_invalid_type(const Ordered& v, std::string_view expected);

// Codec<T>::read(const Ordered&) -> T, throwing DecodeError. Specialised below for the scalar
// types, std::optional, std::vector, std::map<std::string, T> and json values. A record type
// gets decoding by having   static T from_json(const json::Ordered&);
template <class T, class Enable = void>
struct Codec;

// Throws DecodeError when v does not hold a T.
template <class T>
T decode(const Ordered& v) {
  return Codec<T>::read(v);
}

// Decodes, turning a DecodeError into a Result error.
template <class T>
Result<T> try_decode(const Ordered& v) {
  try {
    return Codec<T>::read(v);
  } catch (const DecodeError& e) { return fail(e.what()); }
}

// Reads the members of one object. Unknown members are ignored.
class Fields {
 public:
  // Fails with "invalid type: ..., expected <what>" unless v is an object.
  explicit Fields(const Ordered& v, std::string_view what = "a map");
  // Fields keeps a reference to the object: a temporary would be gone before the first read.
  explicit Fields(Ordered&&, std::string_view = "a map") = delete;

  bool has(std::string_view key) const;             // present, null included
  const Ordered* find(std::string_view key) const;  // nullptr when absent

  // Required member: absent fails with "missing field `key`"; null is read as the type reads
  // null (only json values and optionals accept it).
  template <class T>
  T req(std::string_view key) const {
    const Ordered* m = find(key);
    if (!m) throw DecodeError("missing field `" + std::string(key) + "`");
    return read_member<T>(key, *m);
  }

  // Optional member: absent or null gives nullopt.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Ordered* m = find(key);
    if (!m || m->is_null()) return std::nullopt;
    return read_member<T>(key, *m);
  }

  // The member as a T, or fallback when absent or null; throws DecodeError on the wrong type.
  template <class T>
  T opt_or(std::string_view key, T fallback) const {
    auto v = opt<T>(key);
    return v ? std::move(*v) : std::move(fallback);
  }

  // The object read; lives as long as the value the Fields was made from.
  const Ordered& object() const { return *v_; }

 private:
  // Every typed read of a member goes through here.
  template <class T>
  T read_member(std::string_view /*key*/, const Ordered& m) const {
    return Codec<T>::read(m);
  }
  const Ordered* v_;
};

// ---- codecs ----------------------------------------------------------------------------------
// The scalar codecs: each throws DecodeError naming the type it expected (serde's names: "f64", "a string").
template <>
struct Codec<std::string> {
  static std::string read(const Ordered& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};
template <>
struct Codec<bool> {
  static bool read(const Ordered& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};
template <>
struct Codec<double> {
  static double read(const Ordered& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
};
template <>
struct Codec<float> {
  static float read(const Ordered& v) {
    if (!v.is_number()) throw_invalid_type(v, "f32");
    return static_cast<float>(v.get<double>());
  }
};

// The name of an integer type in messages: u8, u16, u32, u64, i8, ..., i64.
template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

// Throws DecodeError "invalid value: {describe(v)}, expected {expected}".
[[noreturn]] void throw_out_of_range(const Ordered& v, std::string_view expected);

// Integers accept only numbers written without fraction or exponent whose value fits the width.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I read(const Ordered& v) {
    if (v.is_number_unsigned()) {
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw_out_of_range(v, int_name<I>());
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      const std::int64_t s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) throw_out_of_range(v, int_name<I>());
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          throw_out_of_range(v, int_name<I>());
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
          throw_out_of_range(v, int_name<I>());
      }
      return static_cast<I>(s);
    }
    throw_invalid_type(v, int_name<I>());
  }
};
// The json values themselves, and the containers: null reads as an empty optional; a sequence or
// a map refuses any other type, and each element is read with its own codec.
template <>
struct Codec<Ordered> {
  static Ordered read(const Ordered& v) { return v; }
};
template <>
struct Codec<Value> {
  static Value read(const Ordered& v) { return to_sorted(v); }
};
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Ordered& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Ordered& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::read(e));
    return out;
  }
};
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Ordered& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Codec<T>::read(it.value());
    return out;
  }
};

// Records: any type with a static from_json(const Ordered&).
template <class T>
struct Codec<T, std::void_t<decltype(T::from_json(std::declval<const Ordered&>()))>> {
  static T read(const Ordered& v) { return T::from_json(v); }
};

// ---- looking things up -----------------------------------------------------------------------

// The member at a path of object keys and array indexes ("0", "12"; no sign, no leading zero),
// or nullptr when any step is missing or of another kind.
const Ordered* at_path(const Ordered& root, std::initializer_list<std::string_view> path);

// A non-negative integer written without fraction or exponent, or nullopt (also for nullptr).
std::optional<std::uint64_t> count_of(const Ordered* v);

// ---- small writing helpers --------------------------------------------------------------------

// An optional as the value or null.
template <class T>
Ordered or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (requires(const T& t) { t.to_json(); }) {
    return v->to_json();
  } else {
    return Ordered(*v);
  }
}

}  // namespace mv::json
