#pragma once
// Reading a few members of one JSON text without building its tree: one pass over the text, as
// strict as json::parse (the same texts are refused: bad syntax, bad escapes or surrogates,
// ill-formed UTF-8, control characters in strings, numbers too large for a double, nesting past
// kMaxDepth), that keeps only the values at the paths it is given. Made for streamed replies,
// where every line is read for two or three members.
//
//   constexpr json::ScanPath kPaths[] = {{-1, ""}, {0, "message"}, {1, "content"}};
//   json::Scanned found[3];
//   if (json::scan(line, kPaths, found)) ... found[2].kind == Scanned::Kind::string ...
//
// A path is a member `key` of an earlier path's value (`parent`, an index into the list; -1
// only for the first, the whole text). Under an object the key is a member name; under an array
// "0" to "9" match the first ten elements (as json::at_path reads indexes). A member named twice
// keeps its last value, as parse() does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::json {

// A member's place in a scan: the index of its parent path (-1 for the root) and its name.
struct ScanPath {
  int parent;
  std::string_view key;
};

// The value found at one path.
struct Scanned {
  enum class Kind : std::uint8_t { absent, null, boolean, number, string, object, array };
  Kind kind = Kind::absent;
  bool boolean = false;
  // number: a count is an integer written without fraction or exponent that is not negative
  // (json::count_of's rule) and fits 64 bits.
  bool is_count = false;
  std::uint64_t count = 0;
  double number = 0;
  std::string text;      // string: decoded
  std::string_view raw;  // object or array: its whole text, a view into the scanned text

  // Whether it is a value of kind k.
  bool is(Kind k) const { return kind == k; }
  // The count, when this is one (json::count_of's reading).
  std::optional<std::uint64_t> as_count() const {
    if (kind == Kind::number && is_count) return count;
    return std::nullopt;
  }
  // A non-empty string, or nullptr.
  const std::string* piece() const { return kind == Kind::string && !text.empty() ? &text : nullptr; }
};

// parse() of an outside server's reply: a number too large for a double (1e400, valid JSON) is
// read as null instead of refusing the whole text, so that one such count (a model's usage)
// costs nothing else of the reply. Every other text parse() refuses is refused the same way.
Result<Ordered> parse_reply(std::string_view text);

// Fills found[i] for paths[i] (found must be as long as paths). Fails (ErrorCode::invalid) on
// any text parse() refuses; what was found is then meaningless. With `huge_as_null`, a number
// too large for a double is found as a null, as parse_reply reads it.
Status scan(std::string_view text, std::span<const ScanPath> paths, std::span<Scanned> found,
            bool huge_as_null = false);

// One member of an object as written: its name, decoded, and its value's text (a view into the
// scanned text).
struct RawMember {
  std::string name;
  std::string_view value;
};

// The members of a JSON object text, in their order (a name given twice comes twice). The text
// is checked as parse() checks it, except that a number is taken as written whatever its size:
// one member whose value parse() would refuse for its range (1e999) costs no other member its
// reading. Fails (ErrorCode::invalid) on any other text parse() refuses, and on a text that is
// no object.
Result<std::vector<RawMember>> object_members(std::string_view text);

namespace detail {
// The whole text's tree, read by the scanner's own lexer: json::parse's fast path. False for any
// text it does not take (refused, too deep, or a repeated member while refusing those); parse()
// then reads that text the slow way, for its verdict and its message.
bool build_tree(std::string_view text, Ordered& out, bool refuse_duplicates, bool huge_as_null = false);
bool build_tree(std::string_view text, Value& out, bool refuse_duplicates, bool huge_as_null = false);
}  // namespace detail

}  // namespace mv::json
