#pragma once
// Reading browser-mode requests without Beast: the target, query parameters, and the
// guards every request passes on its head alone (before any body is read).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::shell {

// A request's path and query as the request line carried them, still percent-encoded.
struct Target {
  std::string path;   // "/" when the request named none
  std::string query;  // without the "?"
};

// Splits a request target into path and query; a fragment is dropped.
Target split_target(std::string_view target);

// The percent-decoded value of `name` in a query ("" for a bare name), and the query without it.
std::optional<std::string> take_param(std::string& query, std::string_view name);
std::optional<std::string> query_param(std::string query, std::string_view name);

// A page id: letters, digits, "-" and "_", 1 to 64 of them.
bool valid_page_id(std::string_view id);

// A decimal event id (Last-Event-ID), or nothing when the text is not one.
std::optional<std::uint64_t> event_id(std::string_view text);

// The Location for a redirect to our own `path` and `query`: always one leading "/", since a
// browser reads "//host" and "/\host" as another site.
std::string local_location(std::string_view path, std::string_view query);

// What the guards look at in a request's head (each header as often as it came).
struct RequestHead {
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  std::vector<std::string_view> authorizations;
};

// Why a request head is refused before any route sees it, with its HTTP status.
enum class Refusal {
  none,
  bad_request,  // 400: the head is ambiguous (two Host or two Origin headers)
  misdirected,  // 421: a Host that is not ours (another site's name for 127.0.0.1)
  forbidden,    // 403: a foreign Origin
};

// Only our own address: a page of another site reaching 127.0.0.1 through a name of its own
// (DNS rebinding) names a different host, and its requests carry its origin.
Refusal check_address(const RequestHead& head, std::uint16_t port);

// The routes that open the bridge or read files: they want the key, the stored front end
// does not.
bool needs_key(std::string_view path);

// True when the head carries the token as its one "Authorization: Bearer T" (compared in
// constant time). No cookie counts: browsers send a cookie of 127.0.0.1 to every port of it.
bool carries_token(const RequestHead& head, std::string_view token);

}  // namespace mv::shell
