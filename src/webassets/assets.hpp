#pragma once
// The web front end stored in the program: every file of the built front end, Brotli-compressed
// and gzip-compressed (for clients that take only gzip), with its content type and an ETag (its SHA-256). When the
// program was built without the front end, the table holds one built-in page that says so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace mv::webassets {

// One stored front-end file: views into the program's own tables, valid for its whole life.
struct Asset {
  std::string_view path;                 // begins with "/": "/index.html", "/_app/immutable/..."
  std::string_view mime;                 // the Content-Type to answer with
  std::string_view etag;                 // quoted: "\"<sha256 hex>\""
  std::span<const std::uint8_t> brotli;  // the stored, compressed bytes
  std::size_t size;                      // the size once decompressed
  std::span<const std::uint8_t> gzip{};  // the same file as one gzip member
};

// Every stored file, sorted by path.
std::span<const Asset> all();

// The file stored under exactly this path (case-sensitive), or nullptr.
const Asset* find(std::string_view path);

// The file that answers a request for `request_path` (the URL's path, without query or
// fragment): one trailing "/" dropped, percent-decoded, the leading "/" dropped, an empty path
// meaning "index.html"; then the path, path + ".html", path + "/index.html", and finally
// "index.html" are tried. Only when even the entry document is missing is the answer nullptr.
const Asset* resolve(std::string_view request_path);

// The same rules over another table (sorted by path, as all() is).
const Asset* resolve_in(std::span<const Asset> sorted, std::string_view request_path);

// The decompressed bytes of a file: decompressed on first use, then kept as long as the
// program runs (the view stays valid). Thread-safe.
Result<std::string_view> decompress(const Asset& asset);

// Where a stored compressed copy (an Asset's brotli or gzip bytes) also lies in the program's
// one private file of such copies, so a server can send it with sendfile(2) from the page cache
// instead of copying it out of the program's memory. The file is made on first use, filled once
// and sealed (nothing can write, grow or shrink it), and stays open for the program's life. Only
// copies of at least kFileCopyMin bytes are in it: a smaller one goes out with its head in one
// write anyway. nullopt for any other bytes, or when the file could not be made (the copy is then
// sent from memory). Thread-safe.
inline constexpr std::size_t kFileCopyMin = 64 * 1024;
struct FilePlace {
  int fd = -1;
  std::uint64_t offset = 0;
};
std::optional<FilePlace> file_place(std::span<const std::uint8_t> stored);

// True when the real front end is stored; false when only the built-in page is.
bool front_end_built();

// The CSP source expressions ("'sha256-...'") of the inline scripts of the stored HTML files.
std::vector<std::string> inline_script_hashes();

// Build output whose name carries a content hash ("/assets/index-DVwUaWPx.js",
// "/_app/immutable/nodes/0.ab12cd34.js"): it never changes under that name, so it may be cached
// for good; everything else is checked on every use. Read by the window shell and the phone
// server alike.
bool is_hashed_build_file(std::string_view path);

// Percent-decodes a URL path; a "%" not followed by two hex digits is kept as it is.
using text::percent_decode;

}  // namespace mv::webassets
