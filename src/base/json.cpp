#include "base/json.hpp"
#include "base/json_append.hpp"
#include "base/json_scan.hpp"

#include "base/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace mv::json {

// ---- numbers -----------------------------------------------------------------------------------

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  // Shortest round-trip digits, in scientific form: "d.ddde[+-]x".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int exp10 = std::stoi(sci.substr(epos + 1));
  // Value = 0.digits * 10^kk, with kk = exp10 + 1.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;  // exponent of the last digit

  std::string out = neg ? "-" : "";
  if (k >= 0 && kk <= 16) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // 1e30
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // 1234e30 -> 1.234e33
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

double f32_value(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}

// ---- writing -----------------------------------------------------------------------------------

namespace {

// The binary subtype that marks a value made by written().
constexpr std::uint64_t kWrittenSubtype = 0x4a53;

void write_string(std::string& out, std::string_view raw) {
  // A JSON text is UTF-8: bytes that are not (child-process output, file names) are written as
  // U+FFFD rather than producing a text no reader accepts.
  std::string repaired;
  std::string_view s = raw;
  if (!unicode::is_valid(raw)) {
    repaired = unicode::lossy(raw);
    s = repaired;
  }
  out.push_back('"');
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A run that needs no escape goes over whole.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != '"' && s[j] != '\\') ++j;
    if (j > i) {
      out.append(s, i, j - i);
      if (j == n) break;
      i = j;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes with an explicit stack of open arrays and objects, so a value nested however deep
// (one built in code; parsed ones are capped at kMaxDepth) never exhausts the call stack.
template <class J>
void write_value(std::string& out, const J& root, int indent) {
  auto newline = [&](std::size_t d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * d, ' ');
  };
  auto scalar = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: out += format_double(v.template get<double>()); break;
      case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::binary: {
        const auto& b = v.get_binary();
        if (b.has_subtype() && b.subtype() == kWrittenSubtype) out.append(b.begin(), b.end());
        else out += "null";
        break;
      }
      default: out += "null"; break;  // null, discarded
    }
  };
  struct Open {
    const J* v;
    typename J::const_iterator it;
    bool first = true;
  };
  std::vector<Open> stack;
  // Opens a container (pushing it) or writes a scalar.
  auto begin = [&](const J& v) {
    if (v.is_array() || v.is_object()) {
      out.push_back(v.is_array() ? '[' : '{');
      stack.push_back(Open{&v, v.cbegin()});
    } else {
      scalar(v);
    }
  };
  begin(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.it == top.v->cend()) {
      const bool array = top.v->is_array();
      const bool empty = top.first;
      stack.pop_back();
      if (!empty) newline(stack.size());
      out.push_back(array ? ']' : '}');
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    newline(stack.size());
    const auto it = top.it++;
    if (top.v->is_object()) {
      write_string(out, it.key());
      out.push_back(':');
      if (indent >= 0) out.push_back(' ');
    }
    begin(*it);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) { write_string(out, s); }

Ordered written(std::string_view text) {
  return Ordered::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenSubtype);
}

void append(std::string& out, const Value& v) { write_value(out, v, -1); }

std::string write(const Value& v) {
  std::string out;
  write_value(out, v, -1);
  return out;
}

std::string write(const Ordered& v) {
  std::string out;
  write_value(out, v, -1);
  return out;
}

std::string write_pretty(const Ordered& v) {
  std::string out;
  write_value(out, v, 2);
  return out;
}

// ---- conversion --------------------------------------------------------------------------------

namespace {

template <class To, class From>
To scalar_of(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer: return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return To(v.template get<double>());
    case nlohmann::json::value_t::string: return To(v.template get<std::string>());
    default: return To(nullptr);
  }
}

// Copies with an explicit stack, depth first. Each new container gets its room reserved before
// its first member goes in, so an insertion never moves (and so copies, recursively) a member
// that is already filled.
template <class To, class From>
To convert(const From& root) {
  To out;
  struct Open {
    const From* src;
    typename From::const_iterator it;
    To* dst;
  };
  std::vector<Open> stack;
  auto begin = [&](const From& src, To& dst) {
    if (src.is_array()) {
      dst = To::array();
      dst.template get_ref<typename To::array_t&>().reserve(src.size());
      stack.push_back(Open{&src, src.cbegin(), &dst});
    } else if (src.is_object()) {
      dst = To::object();
      if constexpr (requires(typename To::object_t & o) { o.reserve(std::size_t{}); })
        dst.template get_ref<typename To::object_t&>().reserve(src.size());
      stack.push_back(Open{&src, src.cbegin(), &dst});
    } else {
      dst = scalar_of<To>(src);
    }
  };
  begin(root, out);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.it == top.src->cend()) {
      stack.pop_back();
      continue;
    }
    const auto it = top.it++;
    To* slot = nullptr;
    if (top.src->is_array()) {
      top.dst->push_back(To());
      slot = &top.dst->back();
    } else {
      slot = &(*top.dst)[it.key()];
    }
    begin(*it, *slot);  // may grow the stack: `top` is not used after this
  }
  return out;
}

}  // namespace

Value to_sorted(const Ordered& v) { return convert<Value>(v); }
Ordered to_ordered(const Value& v) { return convert<Ordered>(v); }

// ---- parsing -----------------------------------------------------------------------------------

std::size_t string_end(std::string_view text, std::size_t from) {
  const char* const body = text.data() + from;
  const char* const end = text.data() + text.size();
  for (const char* p = body; p < end;) {
    const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (!q) return std::string_view::npos;
    const char* quote = static_cast<const char*>(q);
    std::size_t backslashes = 0;
    for (const char* b = quote; b > body && b[-1] == '\\'; --b) ++backslashes;
    p = quote + 1;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(p - text.data());
  }
  return std::string_view::npos;
}

bool nests_deeper_than(std::string_view text, std::size_t max) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      const std::size_t after = string_end(text, static_cast<std::size_t>(p - text.data()));
      if (after == std::string_view::npos) return false;
      p = text.data() + after;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Builds the tree in the same single pass as nlohmann's own reader, refusing a text nested
// deeper than kMaxDepth and a member given twice: a new member name is looked up in the object being built (objects
// with many members keep a side index of their names, so a large object is not searched member by member).
template <class J>
class StrictDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictDom(J& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t /*len*/) {
    deeper();
    open_.push_back(Open{slot(J::value_t::object), {}});
    return true;
  }
  bool key(string_t& k) {
    Open& o = open_.back();
    auto* obj = o.value->template get_ptr<typename J::object_t*>();
    if (o.names) {
      if (!o.names->insert(k).second) duplicate(k);
    } else if (obj->find(k) != obj->end()) {
      duplicate(k);
    } else if (obj->size() >= kIndexFrom) {
      o.names = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& member : *obj) o.names->insert(member.first);
      o.names->insert(k);
    }
    element_ = &(*obj)[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*len*/) {
    deeper();
    open_.push_back(Open{slot(J::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    throw ex;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  struct Open {
    J* value;
    std::unique_ptr<std::unordered_set<std::string>> names;  // made once the object is large
  };

  // The nesting limit, checked as the text is read (the plain reader looks first, in a pass of
  // its own).
  void deeper() const {
    if (open_.size() >= kMaxDepth) throw DecodeError(kTooDeepText);
  }
  [[noreturn]] static void duplicate(const string_t& k) { throw DecodeError("duplicate field `" + k + "`"); }

  template <class V>
  bool put(V&& v) {
    slot(std::forward<V>(v));
    return true;
  }
  // Places a new value: the root, the next array element, or the member whose name came last.
  template <class V>
  J* slot(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J* top = open_.back().value;
    if (auto* arr = top->template get_ptr<typename J::array_t*>()) {
      arr->emplace_back(std::forward<V>(v));
      return &arr->back();
    }
    *element_ = J(std::forward<V>(v));
    return element_;
  }

  J& root_;
  std::vector<Open> open_;
  J* element_ = nullptr;
};

template <class J>
Result<J> parse_impl(std::string_view text, ParseOptions opts, bool huge_as_null = false) {
  // A JSON text is only the value and the blanks around it: a byte order mark is not one of them.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail(ErrorCode::invalid, "expected value at line 1 column 1");
  // Most texts are well formed: the fast reader takes them; anything it refuses is read again by
  // nlohmann's reader, whose verdict and message stand.
  if (J fast; detail::build_tree(text, fast, opts.refuse_duplicates, huge_as_null)) return fast;
  try {
    if (!opts.refuse_duplicates) {
      if (nests_deeper_than(text)) return fail(ErrorCode::invalid, kTooDeepText);
      return J::parse(text.begin(), text.end());
    }
    J out;
    StrictDom<J> dom(out);
    J::sax_parse(text.begin(), text.end(), &dom);
    return out;
  } catch (const DecodeError& e) {
    return fail(ErrorCode::invalid, e.what());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's texts begin with "[json.exception.parse_error.101] parse error at ...";
    // keep the part after the bracketed tag.
    std::string what = e.what();
    const auto close = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos) what = what.substr(close + 2);
    return fail(ErrorCode::invalid, what);
  }
}

}  // namespace

Result<Ordered> parse(std::string_view text, ParseOptions opts) { return parse_impl<Ordered>(text, opts); }
Result<Value> parse_sorted(std::string_view text, ParseOptions opts) { return parse_impl<Value>(text, opts); }
Result<Ordered> parse_reply(std::string_view text) { return parse_impl<Ordered>(text, {}, true); }

// ---- decoding messages -------------------------------------------------------------------------

std::string describe(const Ordered& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: {
      std::string s;
      write_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
  }
}

void throw_invalid_type(const Ordered& v, std::string_view expected) {
  throw DecodeError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

void throw_out_of_range(const Ordered& v, std::string_view expected) {
  throw DecodeError("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

const Ordered* at_path(const Ordered& root, std::initializer_list<std::string_view> path) {
  const Ordered* cur = &root;
  for (std::string_view seg : path) {
    if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (seg.empty() || (seg.size() > 1 && seg[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : seg) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        if (index > cur->size()) return nullptr;
      }
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::optional<std::uint64_t> count_of(const Ordered* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto s = v->get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

Fields::Fields(const Ordered& v, std::string_view what) : v_(&v) {
  if (!v.is_object()) throw_invalid_type(v, what);
}

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

const Ordered* Fields::find(std::string_view key) const {
  auto it = v_->find(key);
  if (it == v_->end()) return nullptr;
  return &*it;
}

}  // namespace mv::json
