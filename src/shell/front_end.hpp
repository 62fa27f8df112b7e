#pragma once
// Serving the stored front end, the same way for the native window's custom scheme and for the
// browser-mode HTTP server: the content-security policy, the index fallback for client-side
// routes, content types, ETags and caching.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webassets/assets.hpp"

namespace mv::shell {

// The page's content-security policy. Scripts only from the page's own origin plus the inline
// scripts whose hashes the build recorded; frames only from loopback (the project previews the
// preview pane shows: the static preview servers and a project's own dev server); no plug-ins;
// images also from data:,
// blob: and the asset origin; connections only to the page's own origin (and, in browser mode,
// the bridge's WebSocket).
inline constexpr const char* kPreviewFrames =
    "http://127.0.0.1:* https://127.0.0.1:* http://localhost:* https://localhost:*";

// Where the page's policy lets it reach, which differs between the window and browser mode.
struct PolicyTarget {
  std::string asset_origin;      // "mv://asset" in the window; empty in browser mode (same origin)
  std::string bridge_socket;     // "ws://127.0.0.1:PORT" in browser mode; empty in the window
  bool frame_ancestors = false;  // only meaningful in an HTTP header (browser mode)
};
std::string content_security_policy(const PolicyTarget& target);

// Which stored copy of a file a request takes, from its Accept-Encoding: Brotli where the client
// takes it, else gzip, else the plain bytes. A coding with q=0 is refused, "*" stands for any
// coding not named.
enum class Encoding { identity, brotli, gzip };
Encoding pick_encoding(std::string_view accept_encoding);

// The answer to a request of the page's files.
struct FileAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  // When not empty, the body is these bytes of a stored file instead (they live as long as the
  // program, so an answer can be written without copying them) and `body` is empty.
  std::string_view stored;
  // "br" or "gzip" when the body is that stored compressed copy (the Content-Encoding), else empty.
  std::string_view content_encoding;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type

  // The answer's body, whichever holds it.
  std::string_view bytes() const { return stored.empty() ? std::string_view(body) : stored; }
};

// The answer to a GET of `path` (no query, no fragment). `encoding` other than identity sends that
// stored compressed copy as it is; `if_none_match` gives 304 when it names the file's ETag. A file's bytes are
// copied into `body`, or with `borrow` only viewed through `stored`.
FileAnswer serve_front_end(std::string_view path, const std::string& csp, Encoding encoding,
                           std::string_view if_none_match, bool borrow = false);

// Build output whose name carries a content hash (webassets/assets.hpp).
using webassets::is_hashed_build_file;

// Headers every answer of ours carries (the policy and the usual guards).
std::vector<std::pair<std::string, std::string>> common_headers(const std::string& csp);

}  // namespace mv::shell
