/*
 * Maps file names to content types and builds the page that lists a folder without an index. The
 * type lookup works on the name's text alone and does not touch the disk. The listing collects the
 * visible entries, sorts them and then writes them out with link and HTML escaping kept as
 * separate steps.
 */
#include "preview/content.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::preview {

namespace {

constexpr std::string_view kOctets = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"webmanifest", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"wasm", "application/wasm"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
}};

struct Entry {
  std::string name;
  bool is_dir = false;
};

}  // namespace

// Takes the part after the last slash, then the part after its last dot. "a/site.min.JS" gives
// "js" and so the JavaScript type, while ".html" has its dot in front and counts as a name without
// an extension.
std::string_view content_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return kOctets;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctets;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !unicode::is_valid(ext)) return kOctets;
  const std::string low = text::ascii_lower(ext);
  for (const auto& [e, type] : kTypes)
    if (!e.empty() && e == low) return type;
  return kOctets;
}

std::string directory_listing(const std::filesystem::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A failed step sets ec and ends the loop, so the entries read until then are still listed.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = unicode::lossy(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    std::error_code tec;
    // Asks about the entry itself and not a link's target, so a link to a folder is listed without
    // the slash. An entry whose status cannot be read is left out.
    const auto status = it->symlink_status(tec);
    if (tec) continue;
    entries.push_back({std::move(name), std::filesystem::is_directory(status)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;  // std::string compares as unsigned bytes
    return a.is_dir < b.is_dir;
  });
  std::string page =
      "<!doctype html><meta charset=utf-8><title>Project files</title><body style=\"font:14px "
      "monospace;padding:16px\"><h3>No index.html yet</h3><ul>";
  for (const auto& e : entries) {
    const std::string suffix = e.is_dir ? "/" : "";
    // The percent sign must go first, or the escapes added below would be escaped again. "a
    // b%.txt" becomes "a b%25.txt" and then "a%20b%25.txt".
    std::string target = text::replace_all(e.name, "%", "%25");
    target = text::replace_all(target, "#", "%23");
    target = text::replace_all(target, "?", "%3F");
    target = text::replace_all(target, " ", "%20");
    target = "./" + target + suffix;
    // The target is escaped once more for HTML because it sits inside a quoted attribute; the
    // visible name skips the URL escapes and reads as it is on disk.
    page += "<li><a href=\"" + text::html_escape(target) + "\">" + text::html_escape(e.name) + suffix + "</a></li>";
  }
  page += "</ul>";
  return page;
}

}  // namespace mv::preview
