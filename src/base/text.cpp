/*
 * Works on strings byte by byte, with no locale and no notion of multi-byte characters. Splitting
 * and trimming return views into the caller's bytes, so those bytes must outlive the result, while
 * the rewriting functions build new strings. Encoding to base64 goes through ever smaller steps,
 * 12, 6 and 3 bytes and then the last 1 or 2, which hand on one read position and one write
 * position. Decoding checks a whole group of four characters before it writes bytes from it.
 */
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mv::text {

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n) + " ";
  if (n == 1) out += one;
  else if (!many.empty()) out += many;
  else (out += one) += "s";
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a suffix longer than s the subtraction would wrap round
  // and substr would throw.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    // When no sep is left, at is npos and substr takes the whole rest. For "a," that rest is empty
    // and is still pushed.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Both tests are needed: "1.5x" converts without an error but stops at the x, and "1e999" is
  // consumed whole but reports a value out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

bool ends_authority(char c) {
  // Quotes, angle brackets and blanks count too, because strip_url_credentials looks through
  // running text, where an "@" in a later word must not be taken for part of the address.
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '\\':
    case '"':
    case '\'':
    case '<':
    case '>':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v': return true;
    default: return false;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < max; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string strip_url_credentials(std::string_view text, std::string_view mark) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const auto at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    // The user information ends at the authority's last "@" (a password may hold "@" too).
    pos = at == std::string_view::npos ? start : start + at + 1;
    if (at != std::string_view::npos && !mark.empty()) out.append(mark).append("@");
  }
  out.append(text.substr(pos));
  return out;
}

std::string percent_encode_path(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // c must be unsigned: as a negative signed char, a byte such as 0xE9 would index digits before
  // its start.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits is copied alone and scanning goes on at the next byte, so
    // "%%41" gives "%A". Decoded bytes are not looked at again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  base64_append(out, data, size);
  return out;
}

namespace {

constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12 bits as their two characters, in memory order: one look-up for two characters
// halves the work of the loop a terminal's whole output goes through.
struct Base64Pairs {
  std::uint16_t pair[4096];
  constexpr Base64Pairs() : pair{} {
    for (unsigned i = 0; i < 4096; ++i) {
      const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Alphabet[i >> 6]));
      const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Alphabet[i & 63]));
      // The first character must lie at the lower address, as the pairs are copied out with
      // memcpy. Entry 1 is "AB": 0x4241 on a little-endian machine, 0x4142 on a big-endian one.
      pair[i] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(hi | (lo << 8))
                                                           : static_cast<std::uint16_t>((hi << 8) | lo);
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

#if defined(__x86_64__)
// Twelve bytes into sixteen characters per step, with SSSE3's byte shuffles: each 32-bit lane
// takes three bytes, multiplies move their four 6-bit values into bytes of their own, and one
// table of 16 offsets per range of values ('A'.., 'a'.., '0'.., '+', '/') gives the characters.
// The table loop above took about 5 % of a terminal's output through a page; this takes a
// fifth of that. Reads 16 bytes per step, so it stops 16 bytes before the end; returns the
// bytes it took.
__attribute__((target("ssse3"))) std::size_t base64_ssse3(const std::uint8_t* data, std::size_t size, char* o) {
  // Bytes b0, b1, b2 of a group become b1, b0, b2, b1 in memory, so that each 16-bit half holds
  // two of the four 6-bit values whole.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 12, o += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), spread);
    // Keeping the high half of each product acts as a right shift, by 10 for the first value and
    // by 6 for the third, which puts them in the even bytes. The low half below shifts the second
    // left by 4 and the fourth by 8, into the odd bytes.
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(hi, lo);
    // 0..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12; then 0..25 -> 13 ('A').
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    // Saturation leaves 0 for 0..25 as well as for 26..51, so the comparison picks out the
    // capitals. A value of 30 keeps range 0 and becomes 30 + 'a' - 26, which is 'e'.
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values));
  }
  return i;
}

// base64_ssse3 may run only after this returns true, as its instructions fault on a processor
// without them. The static asks the processor once.
bool has_ssse3() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return has;
}
#endif

}  // namespace

void base64_append(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t from = out.size();
  // A group that is begun counts whole: 4 bytes give 8 characters. Resizing may move the buffer of
  // out, so o is taken afterwards and data must not point into out.
  out.resize(from + 4 * ((size + 2) / 3));
  char* o = out.data() + from;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (has_ssse3()) {
    i = base64_ssse3(data, size, o);
    o += i / 3 * 4;
  }
#endif
  // Six bytes at a time: eight characters from four look-ups.
  for (; i + 6 <= size; i += 6) {
    // a and b hold three bytes each, and each 12-bit half picks a pair. "Man" is 0x4D616E: 0x4D6
    // gives "TW" and 0x16E gives "Fu".
    const std::uint32_t a = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    const std::uint32_t b = (std::uint32_t{data[i + 3]} << 16) | (std::uint32_t{data[i + 4]} << 8) | data[i + 5];
    const std::uint16_t p[4] = {kBase64Pairs.pair[a >> 12], kBase64Pairs.pair[a & 0xfff], kBase64Pairs.pair[b >> 12],
                                kBase64Pairs.pair[b & 0xfff]};
    std::memcpy(o, p, sizeof p);
    o += sizeof p;
  }
  for (; i + 2 < size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    const std::uint16_t p[2] = {kBase64Pairs.pair[n >> 12], kBase64Pairs.pair[n & 0xfff]};
    std::memcpy(o, p, sizeof p);
    o += sizeof p;
  }
  // One or two bytes remain, and missing bits count as zero: "M" gives "TQ==". With nothing left,
  // no padding is written.
  if (i < size) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    *o++ = kBase64Alphabet[(n >> 18) & 63];
    *o++ = kBase64Alphabet[(n >> 12) & 63];
    *o++ = i + 1 < size ? kBase64Alphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view t) {
  // This also keeps t[i + k] below in range. Empty text passes and gives an empty string, not
  // nullopt.
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a symbol after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // With two pads only the top 2 bits of v[1] are used, with one pad only the top 4 of v[2].
    // "TQ==" passes as Q is 16, "TR==" fails as R is 17, so a byte string has a single accepted
    // spelling.
    if (pad == 2 && (v[1] & 0x0F)) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at the same position again and again, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool mostly_nul(std::string_view bytes) {
  const auto nuls = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
  // Exactly half is not enough: 2 of 4 gives false, while 2 of 3 gives true as 3 / 2 is 1. Empty
  // input gives false.
  return nuls > bytes.size() / 2;
}

}  // namespace mv::text
