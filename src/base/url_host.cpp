/*
 * Turns address text into a Url of normalised parts, and a Url back into text. parse reads the
 * scheme and then takes one of three routes: an opaque address is kept almost as written, a
 * relative one borrows what it lacks from the base, and the rest is cut into user info, host and
 * port. On each route take_query_fragment runs before the path is stored. parse_host chooses
 * between IPv6, IPv4 number forms and plain domains.
 */
#include "base/url_host.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace mv::url {

using namespace mv::text;

namespace {

bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Percent-encodes the bytes the given set asks for (controls and non-ASCII always).
std::string encode(std::string_view s, std::string_view set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "%" is in none of the sets, so an escape already written stays as it is: "%2F" does not
    // become "%252F".
    if (c < 0x21 || c > 0x7e || set.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// Cuts "#fragment", then "?query", off the end of r, encoded.
void take_query_fragment(std::string_view& r, std::optional<std::string>& query, std::optional<std::string>& fragment,
                         std::string_view query_set) {
  // The fragment goes first because a "?" after "#" belongs to it: "a?b#c?d" gives query "b" and
  // fragment "c?d".
  auto hash = r.find('#');
  if (hash != std::string_view::npos) {
    fragment = encode(r.substr(hash + 1), kFragmentSet);
    r = r.substr(0, hash);
  }
  auto q = r.find('?');
  if (q != std::string_view::npos) {
    query = encode(r.substr(q + 1), query_set);
    r = r.substr(0, q);
  }
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Appends the segments of `rest` to `segs`, resolving dot segments.
void push_path(std::vector<std::string>& segs, std::string_view rest, bool special) {
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    std::string_view seg = rest.substr(pos, end - pos);
    const bool last = end >= rest.size();
    if (double_dot(seg)) {
      // At the root ".." has nothing to remove and is dropped. As the last segment it leaves an
      // empty one, so "a/b/.." becomes "/a/" with its slash.
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(encode(seg, kPathSet));
    }
    if (last) break;
    pos = end + 1;
  }
}

std::string join_path(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segs;
  if (path.empty() || path == "/") return segs;
  for (auto s : split(path.substr(1), '/')) segs.emplace_back(s);
  return segs;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part, bool& bad) {
  if (part.empty()) {
    bad = true;
    return std::nullopt;
  }
  int radix = 10;
  // The prefix picks the radix: "0x7f" and "0177" both give 127, while a lone "0" is too short for
  // either and stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = radix == 16 ? hex_value(c) : (digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) {
      bad = true;
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping stops a long run of digits from wrapping round to a small, valid number. The cap
    // lies above 2^32, the highest limit parse_ipv4 sets, so a capped value is still refused.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // too large either way
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, whatever the radix: "a.09" counts as a number here, and parse_ipv4
  // then refuses it instead of letting it pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

std::string ipv6_text(const unsigned char* b) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // Starting at 1 means only a run of two or more zero groups is shortened; of equal runs the
  // first wins, because the test below is strict.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The group before the run has already written one colon, so a second completes "::"; at the
      // start both are needed. Groups 1,0,0,0,0,0,0,1 give "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  return out + "]";
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (!parts.empty() && parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    bool bad = false;
    auto n = ipv4_number(p, bad);
    if (bad || !n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const std::size_t k = nums.size();
  // The last part fills the bytes the others leave: with two parts it may go up to 2^24 - 1, with
  // four up to 255. One part alone gives 2^32, hence the 64-bit type.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - k));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  // "127.1" is 1 + (127 << 24) = 0x7F000001, that is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < k; ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail(ErrorCode::invalid, "empty host");
  if (input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return fail(ErrorCode::invalid, "invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    unsigned char b[16];
    if (inet_pton(AF_INET6, inner.c_str(), b) != 1) return fail(ErrorCode::invalid, "invalid IPv6 address");
    return ipv6_text(b);
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused just like a
  // plain "/".
  std::string decoded = percent_decode(input);
  std::string host;
  for (unsigned char c : decoded) {
    if (c >= 0x80) return fail(ErrorCode::invalid, "international host names are not supported");
    if (c <= 0x20 || c == 0x7f || std::strchr("#%/:<>?@[\\]^|", c))
      return fail(ErrorCode::invalid, "invalid domain character");
    host += ascii_lower(static_cast<char>(c));
  }
  if (host.empty()) return fail(ErrorCode::invalid, "empty host");
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return fail(ErrorCode::invalid, "invalid IPv4 address");
    return ipv4_text(*v4);
  }
  return host;
}

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  // An opaque address has no host, so "mailto:a" comes back without "//". The parts are written as
  // they stand, so they must already be encoded, as parse leaves them.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  // s, and the views cut from it below, point into `in`, which must not change from here on.
  std::string_view s = in;

  Url u;
  std::size_t colon = 0;
  bool has_scheme = false;
  // Without a letter first and a ":" after the scheme characters the text is relative.
  // "example.com:80" does have both, so it reads as scheme "example.com" with the opaque path "80"
  // and no host.
  if (!s.empty() && alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (alpha(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      has_scheme = true;
      colon = i;
    }
  }
  std::string_view rest;
  if (has_scheme) {
    u.scheme = ascii_lower(s.substr(0, colon));
    u.special = is_special(u.scheme);
    rest = s.substr(colon + 1);
    if (!u.special) {
      // An opaque address (mailto:, javascript:, tel:): kept as written, lightly encoded.
      std::string_view r = rest;
      take_query_fragment(r, u.query, u.fragment, kQuerySet);
      if (r.substr(0, 2) == "//") return fail(ErrorCode::invalid, "addresses of this kind are not handled");
      u.path = encode(r, "");
      return u;
    }
    if (base && base->scheme == u.scheme && !rest.empty() && rest[0] != '/' && rest[0] != '\\') {
      // "http:foo" relative to an http base.
      has_scheme = false;
    }
  }
  // Captures u by reference because the relative branch sets special only afterwards, and "\"
  // counts as a slash from then on.
  auto is_slash = [&](char c) { return c == '/' || (u.special && c == '\\'); };
  if (!has_scheme) {
    if (!base) return fail(ErrorCode::invalid, "relative URL without a base");
    if (!base->special) return fail(ErrorCode::invalid, "relative URL against an opaque base");
    u.scheme = base->scheme;
    u.special = true;
    if (in.size() > colon && colon > 0 && !rest.empty()) s = rest;  // dropped "http:" prefix
    if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
      rest = s;  // scheme-relative: parsed as an authority below
    } else {
      u.username = base->username;
      u.password = base->password;
      u.host = base->host;
      u.port = base->port;
      std::string_view r = s;
      std::optional<std::string> query;
      take_query_fragment(r, query, u.fragment, kSpecialQuerySet);
      // Only a query, a fragment or nothing at all: the base's path stays, and its query too
      // unless the input has one. The base's fragment is never carried over.
      if (r.empty()) {
        u.path = base->path;
        u.query = query ? query : base->query;
        return u;
      }
      std::vector<std::string> segs;
      if (!is_slash(r[0])) {
        segs = split_path(base->path);
        // The base's last segment is replaced: "c" against "/a/b" gives "/a/c", and against "/a/"
        // also "/a/c".
        if (!segs.empty()) segs.pop_back();
      } else {
        r.remove_prefix(1);
      }
      push_path(segs, r, true);
      u.path = join_path(segs);
      u.query = query;
      return u;
    }
  }
  // An authority after the scheme: any run of slashes is skipped.
  std::size_t i = 0;
  while (i < rest.size() && is_slash(rest[i])) ++i;
  rest = rest.substr(i);
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  // The last "@" ends the user info, so "a@b@host" gives user name "a%40b" and host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto c = info.find(':');
    u.username = encode(info.substr(0, c), kUserinfoSet);
    if (c != std::string_view::npos) u.password = encode(info.substr(c + 1), kUserinfoSet);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits at the last one only.
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      host_text = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }
  if (host_text.empty()) return fail(ErrorCode::invalid, "empty host");
  auto host = parse_host(host_text);
  if (!host) return std::move(host).take_error();
  u.host = *host;
  if (!port_text.empty()) {
    std::uint32_t p = 0;
    for (char c : port_text) {
      if (!digit(c)) return fail(ErrorCode::invalid, "invalid port number");
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so p never passes 655359 and cannot overflow however long the
      // text is.
      if (p > 65535) return fail(ErrorCode::invalid, "invalid port number");
    }
    // A scheme without a default compares unequal to every port, so its port is kept; port 80 is
    // dropped for http but kept for https.
    if (default_port(u.scheme) != p) u.port = static_cast<std::uint16_t>(p);
  }
  std::string_view r = tail;
  take_query_fragment(r, u.query, u.fragment, kSpecialQuerySet);
  std::vector<std::string> segs;
  // What is left is empty or starts with a slash, as the authority ends only at a slash, "?" or
  // "#"; empty becomes "/" in join_path.
  if (!r.empty()) push_path(segs, r.substr(1), true);
  u.path = join_path(segs);
  return u;
}

}  // namespace mv::url

namespace mv {

std::optional<std::string> url_host_of(std::string_view address) {
  auto u = url::parse(address);
  if (!u || !u->host) return std::nullopt;
  return *u->host;
}

}  // namespace mv
