#include "base/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace mv::unicode {

namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one sequence at bytes[pos]. Returns the length consumed (>= 1) and stores the
// character, or U+FFFD for a maximal ill-formed subpart. Follows the table of well-formed byte
// sequences: the second byte's range depends on the lead byte (E0: A0..BF, ED: 80..9F,
// F0: 90..BF, F4: 80..8F).
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out, bool& ok) {
  ok = false;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) {
    out = b0;
    ok = true;
    return 1;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    out = kReplacement;  // 80..C1, F5..FF: can begin nothing
    return 1;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      out = kReplacement;
      return i - pos;
    }
    const unsigned char b = at(i);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      out = kReplacement;
      return i - pos;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  ok = true;
  return i - pos;
}

// Like next(), and tells whether the sequence was well-formed.
char32_t next_checked(std::string_view bytes, std::size_t& pos, bool& ok) {
  char32_t c = 0;
  pos += decode_one(bytes, pos, c, ok);
  return c;
}

}  // namespace

char32_t next(std::string_view bytes, std::size_t& pos) {
  bool ok = false;
  return next_checked(bytes, pos, ok);
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < text.size() && ok) {
    // Plain ASCII eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + pos, 8);
      if (w & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    else next_checked(text, pos, ok);
  }
  return ok;
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    bool ok = false;
    next_checked(bytes, pos, ok);
    if (ok) out.append(bytes.substr(start, pos - start));
    else append(out, kReplacement);
  }
  return out;
}

std::u32string decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) out.push_back(next(bytes, pos));
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
    } else {
      next(text, pos);
    }
    ++n;
  }
  return n;
}

std::string truncate(std::string_view text, std::size_t max) {
  // No longer than max bytes: nothing is cut. Plain ASCII up to max: one character a byte.
  if (text.size() <= max) return lossy(text);
  std::size_t ascii = 0;
  while (ascii < max && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == max) return std::string(text.substr(0, max));
  std::size_t pos = 0;
  std::size_t n = 0;
  bool clean = true;
  while (pos < text.size() && n < max) {
    bool ok = false;
    next_checked(text, pos, ok);
    clean = clean && ok;
    ++n;
  }
  if (clean) return std::string(text.substr(0, pos));
  return lossy(text.substr(0, pos));
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c == 0x85) return true;
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t after = pos;
    const std::size_t start = pos;
    const char32_t c = next(text, after);
    if (!is_white_space(c)) return text.substr(start);
    pos = after;
  }
  return text.substr(text.size());
}

std::string_view trim_end(std::string_view text) {
  // A last byte below 0x80 is a character of its own whatever comes before it: when it is not
  // White_Space there is nothing to trim (the common case of a whole line, read at once).
  if (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !is_white_space(last)) return text;
  }
  // Otherwise walk forward, remembering where the last character that is not White_Space ended: a
  // backward walk would have to re-derive the maximal subparts of ill-formed bytes.
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    const char32_t c = next(text, pos);
    if (!is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    const char32_t c = next(text, pos);
    if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i + COMBINING DOT ABOVE
      out.push_back('i');
      append(out, 0x0307);
      continue;
    }
    append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace mv::unicode
