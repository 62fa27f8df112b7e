/*
 * Maps a path to a content type by looking up its lowercased last extension in a fixed table, with
 * one fallback type for whatever does not match.
 */
#pragma once
// Content types by file extension, shared by the build-time embedder and the servers.

#include <string_view>

#include "base/text.hpp"

namespace mv::webassets {

// The content type for a file path, chosen by its last extension (ASCII case-insensitive).
// Unknown extensions give "application/octet-stream".
inline std::string_view mime_type(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  char lower[16] = {};
  // Extensions of up to 15 characters pass; the longest in the table, "webmanifest", has 11, so a
  // longer one could not match anyway. A path that ends in a dot gives an empty extension, which
  // passes here and matches no row.
  if (ext.size() >= sizeof lower) return "application/octet-stream";
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = text::ascii_lower(ext[i]);
  const std::string_view e(lower, ext.size());
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "application/xml"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (const auto& r : kTypes)
    if (r.ext == e) return r.type;
  return "application/octet-stream";
}

}  // namespace mv::webassets
