#pragma once
// The front end served to the phone: the stored files (exactly as the window shell stores them)
// and, when MORROWVANE_REMOTE_WEBROOT names one, a folder for the names the stored files lack.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/http.hpp"

namespace mv::remote {

// One file of the front end: its bytes (a folder file's own, or a stored file's view) and type.
struct WebFile {
  std::string bytes;        // a folder file's bytes (empty for a stored one)
  std::string_view stored;  // a stored file's bytes, kept for the program's life
  std::string content_type;
  std::string_view view() const { return stored.data() ? stored : std::string_view(bytes); }
};

// The front end the phone is served: the stored files, or a web-root folder's in their place.
// Immutable after construction: safe from any thread.
class WebFiles {
 public:
  // Without a folder only the stored files are served.
  explicit WebFiles(std::optional<std::filesystem::path> webroot) : webroot_(std::move(webroot)) {}
  // `name` is relative ("index.html", "assets/x.js"), already checked by serve_web_ui.
  std::optional<WebFile> find(std::string_view name) const;
  // Whether a folder is consulted (its reads are blocking work).
  bool has_folder() const { return webroot_.has_value(); }

 private:
  std::optional<std::filesystem::path> webroot_;  // never changed
};

// A folder file: opened beneath the folder with no link followed (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), a regular file of at most 64 MiB; nothing for every failure.
std::optional<std::string> read_beneath(const std::filesystem::path& root, std::string_view name);

// The content type of a folder file, by its extension (exact, case included).
std::string_view folder_content_type(std::string_view name);

// The fallback of the router for every path no route matches.
Response serve_web_ui(const Request& req, const WebFiles& files);

// The CSP hash sources of an HTML text's elements of `tag` ("script" or "style").
std::vector<std::string> csp_script_hashes(std::string_view html, std::string_view tag);
// The page's Content-Security-Policy.
std::string page_policy(std::string_view html);

}  // namespace mv::remote
