/*
 * Parses browser-mode request targets and decides from the head alone whether a request may go on.
 * check_address compares Host and Origin with our own port, needs_key tells which paths require
 * the token, and carries_token checks for it. The rest splits targets, reads query parameters and
 * ids, and builds redirect locations. The functions share no state; the views in a RequestHead
 * must outlive the call that reads them.
 */
#include "shell/http_request.hpp"

#include <charconv>

#include "base/text.hpp"
#include "shell/text.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

Target split_target(std::string_view target) {
  Target t;
  // The fragment is cut first, so a "?" after "#" does not start a query: "/a#b?c" gives path "/a"
  // and no query.
  if (auto h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
  const auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (t.path.empty()) t.path = "/";
  return t;
}

std::optional<std::string> take_param(std::string& query, std::string_view name) {
  std::optional<std::string> value;
  std::string rest;
  std::string_view q = query;
  // Removes all pairs with this name and keeps the last value: taking "key" from "key=1&a=2&key=3"
  // returns "3" and leaves "a=2". Names are compared undecoded, and empty pairs are dropped.
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      value = eq == std::string_view::npos ? std::string() : webassets::percent_decode(pair.substr(eq + 1));
    } else if (!pair.empty()) {
      if (!rest.empty()) rest += '&';
      rest += pair;
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  query = rest;
  return value;
}

// The query is taken by value, so the removal touches only this copy.
std::optional<std::string> query_param(std::string query, std::string_view name) { return take_param(query, name); }

bool valid_page_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<std::uint64_t> event_id(std::string_view text) {
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the parse to reach the end refuses "12x"; a sign, or a number too large for 64 bits,
  // fails as well.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// Strips leading slashes of both kinds and puts one back, so "//host/a" becomes "/host/a" and an
// empty path becomes "/".
std::string local_location(std::string_view path, std::string_view query) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::string out = "/" + std::string(path);
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

namespace {

// `value` is `prefix` followed by the port, letters in any case (no copy: every request's head
// passes here).
bool names_us(std::string_view value, std::string_view prefix, std::string_view port) {
  // The length test comes first, so both substr calls stay in range and nothing may follow the
  // port.
  return value.size() == prefix.size() + port.size() && text::iequals(value.substr(0, prefix.size()), prefix) &&
         value.substr(prefix.size()) == port;
}

}  // namespace

Refusal check_address(const RequestHead& head, std::uint16_t port) {
  // A missing Host is refused as well, which also makes front() below valid.
  if (head.hosts.size() != 1 || head.origins.size() > 1) return Refusal::bad_request;
  // A 16-bit port has at most five digits, so the conversion always fits.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  const std::string_view p(digits, static_cast<std::size_t>(end - digits));
  const std::string_view host = head.hosts.front();
  if (!names_us(host, "127.0.0.1:", p) && !names_us(host, "localhost:", p)) return Refusal::misdirected;
  // A request without an Origin passes on its Host alone.
  if (!head.origins.empty()) {
    const std::string_view origin = head.origins.front();
    if (!names_us(origin, "http://127.0.0.1:", p) && !names_us(origin, "http://localhost:", p))
      return Refusal::forbidden;
  }
  return Refusal::none;
}

bool needs_key(std::string_view path) {
  return path == "/bridge/invoke" || path == "/bridge/events" || path.starts_with("/asset/");
}

bool carries_token(const RequestHead& head, std::string_view token) {
  if (head.authorizations.size() != 1) return false;
  const std::string_view v = head.authorizations.front();
  // "Bearer " is seven characters long, so the size test demands something after it. The scheme
  // matches in any letter case; the token must match exactly, apart from blanks around it.
  return v.size() > 7 && text::ascii_lower(v.substr(0, 7)) == "bearer " &&
         same_secret(text::trim_blanks(v.substr(7)), token);
}

}  // namespace mv::shell
