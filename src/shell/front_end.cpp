/*
 * Builds the answers for the page's stored files and the security headers that go with them. A
 * caller makes the policy text with content_security_policy, picks a coding from the request's
 * Accept-Encoding, and passes both to serve_front_end. That function resolves the path, settles
 * caching and revalidation, and only then fetches bytes, so a 304 costs no decompression. The
 * functions keep no state between calls.
 */
#include "shell/front_end.hpp"

#include <cctype>
#include <charconv>

#include "base/text.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

std::string content_security_policy(const PolicyTarget& t) {
  std::string scripts = "script-src 'self' 'wasm-unsafe-eval'";
  // Each hash is appended as its own source after a space; inline scripts without a listed hash
  // stay blocked, because script-src has no 'unsafe-inline'.
  for (const auto& h : webassets::inline_script_hashes()) scripts += " " + h;
  std::string media = "'self' data: blob:";
  if (!t.asset_origin.empty()) media += " " + t.asset_origin;
  std::string connect = "connect-src 'self'";
  if (!t.bridge_socket.empty()) connect += " " + t.bridge_socket;
  std::string out = "default-src 'self'; " + scripts + "; style-src 'self' 'unsafe-inline'; img-src " + media +
                    "; media-src " + media + "; font-src 'self' data:; " + connect +
                    "; worker-src 'self' blob:; frame-src " + std::string(kPreviewFrames) +
                    "; object-src 'none'; base-uri 'self'; "
                    "form-action 'none'";
  if (t.frame_ancestors) out += "; frame-ancestors 'none'";
  return out;
}

std::vector<std::pair<std::string, std::string>> common_headers(const std::string& csp) {
  return {{"Content-Security-Policy", csp},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cross-Origin-Opener-Policy", "same-origin"}};
}

namespace {

// The q value of one Accept-Encoding element's parameters (";q=0.5"); 1 when none is given and
// 0 when it cannot be read, so a garbled element never widens what the client takes.
double quality(std::string_view params) {
  // The first q parameter decides. The number must fill the whole value: "0.5" gives 0.5, while
  // "0.5x" stops early and gives 0.
  for (std::string_view p : text::split(params, ';')) {
    const auto eq = p.find('=');
    if (eq == std::string_view::npos || !text::iequals(text::trim_blanks(p.substr(0, eq)), "q")) continue;
    const std::string_view v = text::trim_blanks(p.substr(eq + 1));
    double q = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    return ec == std::errc() && end == v.data() + v.size() ? q : 0;
  }
  return 1;
}

}  // namespace

Encoding pick_encoding(std::string_view accept_encoding) {
  // The q values only say whether a coding is accepted; they don't rank it. "gzip, br;q=0.1"
  // therefore still picks Brotli.
  double br = -1, gz = -1, any = -1;  // -1: not named
  for (std::string_view element : text::split(accept_encoding, ',')) {
    const auto semi = element.find(';');
    const std::string_view name = text::trim_blanks(element.substr(0, semi));
    const double q = quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (text::iequals(name, "br")) br = q;
    else if (text::iequals(name, "gzip") || text::iequals(name, "x-gzip")) gz = q;
    else if (name == "*") any = q;
  }
  // "*" fills in only codings that were not named, so an explicit refusal stands: "br;q=0, *"
  // leaves br at 0, sets gz to 1 and picks gzip.
  if (br < 0) br = any;
  if (gz < 0) gz = any;
  if (br > 0) return Encoding::brotli;
  if (gz > 0) return Encoding::gzip;
  return Encoding::identity;
}

FileAnswer serve_front_end(std::string_view path, const std::string& csp, Encoding encoding,
                           std::string_view if_none_match, bool borrow) {
  FileAnswer a;
  // Set before the lookup so that the 404 and the other early returns carry the policy too.
  a.headers = common_headers(csp);
  const webassets::Asset* asset = webassets::resolve(path);
  if (!asset) {
    a.status = 404;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "asset not found: " + std::string(path);
    return a;
  }
  a.content_type = std::string(asset->mime);
  a.headers.emplace_back("ETag", std::string(asset->etag));
  // Hashed build files never change under their name; everything else is checked each time.
  a.headers.emplace_back("Cache-Control",
                         is_hashed_build_file(asset->path) ? "public, max-age=31536000, immutable" : "no-cache");
  // The same path can go out in three codings, so a cache has to keep them apart by the request's
  // Accept-Encoding.
  a.headers.emplace_back("Vary", "Accept-Encoding");
  // A substring search, so the tag is also found inside a list of several or behind a W/ prefix.
  // The 304 keeps the headers gathered so far and has no body.
  if (!if_none_match.empty() && if_none_match.find(asset->etag) != std::string_view::npos) {
    a.status = 304;
    return a;
  }
  std::string_view bytes;
  if (encoding != Encoding::identity) {
    const auto stored = encoding == Encoding::brotli ? asset->brotli : asset->gzip;
    // Must name the same coding as the copy chosen above, since the bytes are sent still
    // compressed.
    a.content_encoding = encoding == Encoding::brotli ? "br" : "gzip";
    bytes = std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
  } else {
    auto plain = webassets::decompress(*asset);
    if (!plain) {
      a.status = 500;
      a.content_type = "text/plain; charset=utf-8";
      a.body = plain.error();
      return a;
    }
    bytes = *plain;
  }
  if (borrow) a.stored = bytes;
  else a.body = std::string(bytes);
  return a;
}

}  // namespace mv::shell
