#include "base/json_scan.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace mv::json {

namespace {

// Eight bytes are read as one little-endian word: the lowest bits are the first byte.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of w that is '"', '\\', below 0x20 or 0x80 and above: a byte a
// string's fast path must stop at. The lowest bit set marks the first such byte exactly (the
// tricks below can only mark too much above a byte they rightly marked).
inline std::uint64_t special_bytes(std::uint64_t w) {
  const auto zero_in = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t quote = zero_in(w ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_in(w ^ (kOnes * '\\'));
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return quote | backslash | control | (w & kHighs);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tokens of JSON text, read as strictly as json::parse reads them: blanks, strings (checked,
// and decoded when asked), numbers and the UTF-8 inside strings. The scanner and the tree
// builder below both read through it.
class Lexer {
 protected:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // A number token as written; `magnitude` is its digits' value when it is an integer that fits
  // 64 bits (`overflow` false).
  struct Number {
    const char* start;
    bool negative = false;
    bool integer = true;
    bool exponent = false;
    bool overflow = false;
    std::size_t int_digits = 0;
    std::uint64_t magnitude = 0;
  };

  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The rest of a string after its opening quote, up to and past the closing one, decoded into
  // `out` when given; `escaped` is set when an escape was met.
  bool string_body(std::string* out, bool* escaped) {
    for (;;) {
      // Plain bytes eight at a time, straight to the first that is not plain.
      const char* run = p_;
      bool stopped = false;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (const std::uint64_t special = special_bytes(w)) {
          p_ += std::countr_zero(special) >> 3;
          stopped = true;
          break;
        }
        p_ += 8;
      }
      while (!stopped && p_ < end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      if (out && p_ > run) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) {
        const char* start = p_;
        if (!utf8_sequence()) return false;
        if (out) out->append(start, static_cast<std::size_t>(p_ - start));
        continue;
      }
      // A backslash.
      if (escaped) *escaped = true;
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) unicode::append(*out, static_cast<char32_t>(cp));
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence at p_.
  bool utf8_sequence() {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const auto left = end_ - p_;
    const unsigned char b0 = at(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left < 2 || !cont(at(1))) return false;
      p_ += 2;
      return true;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3) return false;
      const unsigned char b1 = at(1);
      if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return false;
      if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return false;
      if (!cont(b1) || !cont(at(2))) return false;
      p_ += 3;
      return true;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4) return false;
      const unsigned char b1 = at(1);
      if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return false;
      if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return false;
      if (!cont(b1) || !cont(at(2)) || !cont(at(3))) return false;
      p_ += 4;
      return true;
    }
    return false;
  }

  // A number token at p_, moved past; false when it is not one.
  bool number_token(Number& n) {
    n.start = p_;
    if (*p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    n.int_digits = static_cast<std::size_t>(p_ - digits);
    if (p_ < end_ && *p_ == '.') {
      n.integer = false;
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.integer = false;
      n.exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
    }
    if (n.integer) {
      std::uint64_t v = 0;
      for (const char* d = digits; d < p_; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        if (v > (UINT64_MAX - digit) / 10) {
          n.overflow = true;
          break;
        }
        v = v * 10 + digit;
      }
      n.magnitude = n.overflow ? 0 : v;
    }
    return true;
  }

  // The token's value as a double (as parse() reads numbers it does not keep as integers).
  double number_value(const Number& n) const {
    const std::string token(n.start, p_);
    return std::strtod(token.c_str(), nullptr);
  }

  const char* p_;
  const char* end_;
};

class Scanner : Lexer {
 public:
  Scanner(std::string_view text, std::span<const ScanPath> paths, std::span<Scanned> found, bool huge_as_null)
      : Lexer(text), paths_(paths), found_(found), huge_null_(huge_as_null) {}

  bool run() {
    if (paths_.size() != found_.size()) return false;
    // Only what an earlier scan found (or began to read) needs clearing; a text keeps its room.
    for (auto& f : found_) {
      if (f.kind == Scanned::Kind::absent && f.text.empty()) continue;
      f.kind = Scanned::Kind::absent;
      f.boolean = f.is_count = false;
      f.count = 0;
      f.number = 0;
      f.text.clear();
      f.raw = {};
    }
    skip_blanks();
    if (!value(paths_.empty() ? -1 : 0)) return false;
    // The containers, without recursion.
    while (depth_ > 0) {
      Open& top = stack_[depth_ - 1];
      skip_blanks();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == (top.array ? ']' : '}')) {
        if (top.count > 0 && top.after_comma) return false;  // "[1,]"
        ++p_;
        --depth_;
        if (top.node >= 0)
          found_[static_cast<std::size_t>(top.node)].raw =
              std::string_view(top.start, static_cast<std::size_t>(p_ - top.start));
        if (!after_value()) return false;
        continue;
      }
      if (top.count > 0 && !top.after_comma) return false;
      top.after_comma = false;
      const int parent = top.node;
      const std::size_t index = top.count++;
      int node = -1;
      if (top.array) {
        static constexpr std::string_view kIndexes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
        if (index < std::size(kIndexes) && parent >= 0) node = child(parent, kIndexes[index]);
      } else {
        if (c != '"') return false;
        ++p_;
        // Member names are compared as written; only one with an escape is decoded first.
        const char* start = p_;
        bool escaped = false;
        if (!string_body(nullptr, &escaped)) return false;
        if (parent >= 0) {
          std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
          if (escaped) {
            key_.clear();
            const char* after = p_;
            p_ = start;
            string_body(&key_, nullptr);
            p_ = after;
            key = key_;
          }
          node = child(parent, key);
        }
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_blanks();
      }
      if (!value(node)) return false;
    }
    skip_blanks();
    return p_ == end_;
  }

 private:
  struct Open {  // left uninitialised in the stack until pushed
    bool array;
    int node;
    std::size_t count;
    bool after_comma;
    const char* start;  // the opening bracket
  };

  // A path comes after its parent: the search starts there.
  int child(int parent, std::string_view key) const {
    for (std::size_t i = static_cast<std::size_t>(parent) + 1; i < paths_.size(); ++i) {
      const ScanPath& p = paths_[i];
      if (p.parent != parent || p.key.size() != key.size()) continue;
      if (key.empty() || (p.key[0] == key[0] && std::memcmp(p.key.data(), key.data(), key.size()) == 0))
        return static_cast<int>(i);
    }
    return -1;
  }

  // A member given again replaces its earlier value, and everything found below that.
  void reset(int node) {
    if (found_[static_cast<std::size_t>(node)].kind == Scanned::Kind::absent) return;  // the usual case
    found_[static_cast<std::size_t>(node)] = Scanned{};
    for (std::size_t i = static_cast<std::size_t>(node) + 1; i < paths_.size(); ++i) {
      for (int a = paths_[i].parent; a >= 0; a = paths_[static_cast<std::size_t>(a)].parent) {
        if (a == node) {
          found_[i] = Scanned{};
          break;
        }
      }
    }
  }

  // After a value inside a container: a comma or the closing bracket (left for the loop).
  bool after_value() {
    if (depth_ == 0) return true;
    skip_blanks();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      stack_[depth_ - 1].after_comma = true;
      return true;
    }
    return *p_ == (stack_[depth_ - 1].array ? ']' : '}');
  }

  bool value(int node) {
    if (p_ == end_) return false;
    Scanned* f = nullptr;
    if (node >= 0) {
      reset(node);
      f = &found_[static_cast<std::size_t>(node)];
    }
    const char c = *p_;
    switch (c) {
      case '{':
      case '[': {
        const char* start = p_++;
        if (depth_ >= kMaxDepth) return false;
        stack_[depth_++] = Open{c == '[', node, 0, false, start};
        if (f) f->kind = c == '[' ? Scanned::Kind::array : Scanned::Kind::object;
        return true;
      }
      case '"': {
        ++p_;
        if (!string_body(f ? &f->text : nullptr, nullptr)) return false;
        if (f) f->kind = Scanned::Kind::string;
        return after_value();
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
          return false;
        p_ += word.size();
        if (f) {
          f->kind = c == 'n' ? Scanned::Kind::null : Scanned::Kind::boolean;
          f->boolean = c == 't';
        }
        return after_value();
      }
      default:
        if (!number(f)) return false;
        return after_value();
    }
  }

  bool number(Scanned* f) {
    Number n;
    if (!number_token(n)) return false;
    // Counts as json::count_of reads them: unsigned integers that fit, and minus zero.
    const bool whole = n.integer && !n.overflow;
    const bool is_count = whole && (!n.negative || n.magnitude == 0);
    const bool fits = whole && (!n.negative || n.magnitude <= std::uint64_t{1} << 63);
    // A number parse() keeps as a double must be finite: only a long one or one with an
    // exponent can be too large. Values are read only where they are asked for.
    double value = 0;
    if (f || (!fits && (n.exponent || n.int_digits > 300))) {
      value = number_value(n);
      if (!fits && !std::isfinite(value)) {
        if (!huge_null_) return false;
        if (f) f->kind = Scanned::Kind::null;
        return true;
      }
    }
    if (f) {
      f->kind = Scanned::Kind::number;
      f->is_count = is_count;
      f->count = is_count ? n.magnitude : 0;
      f->number = value;
    }
    return true;
  }

  std::span<const ScanPath> paths_;
  std::span<Scanned> found_;
  const bool huge_null_;
  std::array<Open, kMaxDepth> stack_;  // the open containers, innermost last
  std::size_t depth_ = 0;
  std::string key_;
};

// Builds the tree of a whole text in one pass of the lexer. Members named twice keep the first
// one's place and the last one's value, as nlohmann's reader does; with `refuse_duplicates` the
// text is not taken (parse() reads it again for its message).
template <class J>
class Builder : Lexer {
 public:
  Builder(std::string_view text, bool refuse_duplicates, bool huge_as_null)
      : Lexer(text), refuse_(refuse_duplicates), huge_null_(huge_as_null) {}

  bool run(J& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;  // objects this large look names up in a set

  bool value(J& slot, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(slot, depth);
      case '[': return array(slot, depth);
      case '"': {
        ++p_;
        std::string s;
        if (!string_body(&s, nullptr)) return false;
        slot = J(std::move(s));
        return true;
      }
      case 't': return word("true", slot, J(true));
      case 'f': return word("false", slot, J(false));
      case 'n': return word("null", slot, J(nullptr));
      default: return number(slot);
    }
  }

  bool word(std::string_view w, J& slot, J v) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    slot = std::move(v);
    return true;
  }

  bool number(J& slot) {
    Number n;
    if (!number_token(n)) return false;
    if (n.integer && !n.overflow) {
      if (!n.negative) {
        slot = J(static_cast<typename J::number_unsigned_t>(n.magnitude));
        return true;
      }
      if (n.magnitude <= std::uint64_t{1} << 63) {
        slot = J(static_cast<typename J::number_integer_t>(0 - n.magnitude));
        return true;
      }
    }
    const double v = number_value(n);
    if (!std::isfinite(v)) {
      if (!huge_null_) return false;
      slot = J(nullptr);
      return true;
    }
    slot = J(v);
    return true;
  }

  bool array(J& slot, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    slot = J::array();
    auto& arr = *slot.template get_ptr<typename J::array_t*>();
    skip_blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_blanks();
      arr.emplace_back();
      if (!value(arr.back(), depth + 1)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(J& slot, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    slot = J::object();
    auto& obj = *slot.template get_ptr<typename J::object_t*>();
    std::unordered_set<std::string> names;  // filled once the object is large
    skip_blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string key;
      if (!string_body(&key, nullptr)) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      bool known;
      if (!names.empty()) {
        known = !names.insert(key).second;
      } else {
        known = obj.find(key) != obj.end();
        if (!known && obj.size() >= kIndexFrom) {
          for (const auto& member : obj) names.insert(member.first);
          names.insert(key);
        }
      }
      if (known && refuse_) return false;
      // A new member goes straight on the end: the map's own insert looks for the name again,
      // member by member, which made a wide object cost the square of its width.
      J* member = nullptr;
      if constexpr (requires { typename J::object_t::Container; }) {
        if (!known) {
          using Members = typename J::object_t::Container;
          obj.Members::emplace_back(std::move(key), J());
          member = &obj.back().second;
        }
      }
      // Moved above only when it made the member, so `key` is whole here.
      if (!member) member = &obj[std::move(key)];  // NOLINT(bugprone-use-after-move)
      if (!value(*member, depth + 1)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool refuse_;
  const bool huge_null_;
};

// Splits an object into its members' texts; values are checked but not built, and numbers are
// not read for their value.
class MemberSplitter : Lexer {
 public:
  explicit MemberSplitter(std::string_view text) : Lexer(text) {}

  bool run(std::vector<RawMember>& out) {
    skip_blanks();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    skip_blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return done();
    }
    for (;;) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      RawMember m;
      if (!string_body(&m.name, nullptr)) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      const char* from = p_;
      if (!value(1)) return false;
      m.value = std::string_view(from, static_cast<std::size_t>(p_ - from));
      out.push_back(std::move(m));
      skip_blanks();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return done();
      if (c != ',') return false;
    }
  }

 private:
  bool done() {
    skip_blanks();
    return p_ == end_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': ++p_; return string_body(nullptr, nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '[':
      case '{': {
        if (depth >= kMaxDepth) return false;
        const char close = *p_ == '[' ? ']' : '}';
        const bool object = close == '}';
        ++p_;
        skip_blanks();
        if (p_ < end_ && *p_ == close) {
          ++p_;
          return true;
        }
        for (;;) {
          skip_blanks();
          if (object) {
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            if (!string_body(nullptr, nullptr)) return false;
            skip_blanks();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_blanks();
          }
          if (!value(depth + 1)) return false;
          skip_blanks();
          if (p_ == end_) return false;
          const char c = *p_++;
          if (c == close) return true;
          if (c != ',') return false;
        }
      }
      default: {
        Number n;
        return number_token(n);
      }
    }
  }
};

}  // namespace

namespace detail {

bool build_tree(std::string_view text, Ordered& out, bool refuse_duplicates, bool huge_as_null) {
  return Builder<Ordered>(text, refuse_duplicates, huge_as_null).run(out);
}
bool build_tree(std::string_view text, Value& out, bool refuse_duplicates, bool huge_as_null) {
  return Builder<Value>(text, refuse_duplicates, huge_as_null).run(out);
}

}  // namespace detail

Status scan(std::string_view text, std::span<const ScanPath> paths, std::span<Scanned> found, bool huge_as_null) {
  if (Scanner(text, paths, found, huge_as_null).run()) return {};
  if (nests_deeper_than(text)) return fail(ErrorCode::invalid, kTooDeepText);
  return fail(ErrorCode::invalid, "The text is not valid JSON.");
}

Result<std::vector<RawMember>> object_members(std::string_view text) {
  std::vector<RawMember> out;
  if (MemberSplitter(text).run(out)) return out;
  if (nests_deeper_than(text)) return fail(ErrorCode::invalid, kTooDeepText);
  return fail(ErrorCode::invalid, "The text is not a valid JSON object.");
}

}  // namespace mv::json
