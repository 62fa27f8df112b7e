/*
 * Answers requests for the front end with stored assets or files of the web-root folder, and sets
 * the content type, the cache rule and, for HTML, a content security policy made from the page
 * itself. serve_web_ui checks the path, WebFiles::find gets the bytes, and file_answer builds the
 * reply. A path that names no file and has no dot in its last part gets index.html. The policy
 * allows inline scripts and styles by hash, so it is worked out from the bytes of each HTML
 * answer.
 */
#include "remote/web_ui.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "remote/router.hpp"
#include "webassets/assets.hpp"

namespace mv::remote {

namespace {
constexpr std::size_t kMaxFolderFile = std::size_t{64} << 20;
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
// The style the front end's script sets at run time on its hidden announcement element.
constexpr std::string_view kAnnouncerStyle =
    "position: absolute; left: 0; top: 0; clip: rect(0 0 0 0); clip-path: inset(50%); overflow: hidden; "
    "white-space: nowrap; width: 1px; height: 1px";

std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Base64 of 32 bytes takes 4 * 11 = 44 characters, plus one for the NUL that EVP_EncodeBlock
  // adds but does not count in n.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}
}  // namespace

std::string_view folder_content_type(std::string_view name) {
  const auto dot = name.find_last_of('.');
  // A name with no dot is itself taken as the extension, so a file called just "js" is typed as a
  // script.
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& r : kTypes)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

std::optional<std::string> read_beneath(const std::filesystem::path& root, std::string_view name) {
  process::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a FIFO, since the file's kind is looked at only once
  // it is open.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel(name);
  process::Fd fd(static_cast<int>(::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how)));
  if (!fd) return std::nullopt;
  auto read = files::read_regular_fd(fd.get(), kMaxFolderFile);
  // A file over the limit is refused whole, not cut.
  if (!read || read->longer) return std::nullopt;
  return std::move(read->bytes);
}

std::optional<WebFile> WebFiles::find(std::string_view name) const {
  // A stored file wins over a folder file of the same name, and one that fails to decompress gives
  // nothing rather than falling through to the folder.
  if (const auto* asset = webassets::find("/" + std::string(name))) {
    if (auto bytes = webassets::decompress(*asset)) return WebFile{{}, *bytes, std::string(asset->mime)};
    return std::nullopt;
  }
  if (!webroot_) return std::nullopt;
  auto bytes = read_beneath(*webroot_, name);
  if (!bytes) return std::nullopt;
  return WebFile{std::move(*bytes), {}, std::string(folder_content_type(name))};
}

std::vector<std::string> csp_script_hashes(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto at = html.find(open, pos);
    if (at == std::string_view::npos) break;
    std::size_t after = at + open.size();
    if (after >= html.size()) break;
    std::size_t p = after;
    const char32_t c = unicode::next(html, p);
    // The tag name must end here: "<script>" and "<script src" count, while "<scripts" does not
    // and the search goes on after it.
    if (c != U'>' && !unicode::is_white_space(c)) {
      pos = after;
      continue;
    }
    const auto gt = html.find('>', after);
    if (gt == std::string_view::npos) break;
    const auto end = html.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    const std::string_view attrs = html.substr(after, gt - after);
    const std::string_view content = html.substr(gt + 1, end - gt - 1);
    // The hash covers the exact text between the tags, spaces and line ends included. A script
    // with src= is loaded by address, so it is left to 'self' in the policy.
    if (!(tag == "script" && attrs.find("src=") != std::string_view::npos)) out.push_back(hash_source(content));
    pos = end + close.size();
  }
  return out;
}

std::string page_policy(std::string_view bytes) {
  // Hashed as text with invalid bytes replaced, since a browser hashes the decoded page, not its
  // raw bytes.
  const std::string html = unicode::lossy(bytes);
  const std::string s = join(csp_script_hashes(html, "script"));
  const std::string t = join(csp_script_hashes(html, "style"));
  std::vector<std::string> attrs;
  // Attributes are found in this spelling only, with a space before and double quotes; for
  // style="top:0" the hashed text is top:0.
  constexpr std::string_view kAttr = " style=\"";
  std::size_t pos = 0;
  while (true) {
    const auto at = html.find(kAttr, pos);
    if (at == std::string::npos) break;
    const auto start = at + kAttr.size();
    const auto end = html.find('"', start);
    if (end == std::string::npos) break;
    attrs.push_back(hash_source(std::string_view(html).substr(start, end - start)));
    pos = end + 1;
  }
  // A script sets this style, so the loop above cannot find it in the HTML. In the policy,
  // 'unsafe-hashes' is what lets a hash apply to a style attribute.
  attrs.push_back(hash_source(kAnnouncerStyle));
  return "default-src 'self'; script-src 'self' " + s + "; style-src 'self' " + t +
         "; style-src-attr 'unsafe-hashes' " + join(attrs) +
         "; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
}

namespace {
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Response file_answer(const std::string& name, WebFile file, bool index_fallback) {
  Response r;
  std::string type = file.content_type;
  if (name.size() >= 12 && name.ends_with(".webmanifest")) type = "application/manifest+json";
  if (valid_header_value(type)) r.set("content-type", type);
  if (name.ends_with(".html")) r.set("content-security-policy", page_policy(file.view()));
  // The year-long life is kept for hashed build files; no-cache lets a browser keep a copy but
  // makes it ask again before use. An index.html standing in for another path always gets
  // no-cache.
  r.set("cache-control", !index_fallback && webassets::is_hashed_build_file("/" + name) ? kImmutable : "no-cache");
  if (file.stored.data()) r.stored = file.stored;
  else r.body = std::move(file.bytes);
  return r;
}
}  // namespace

Response serve_web_ui(const Request& req, const WebFiles& files) {
  // Comes before the method check, so an unknown API path gets the API's 404 even for a POST, not
  // a bare 405. "/apis" does not match and is looked up as a file.
  if (req.path == "/api" || req.path.starts_with("/api/"))
    return api_error_response(api_error(404, "No such endpoint."));
  if (req.method != "GET" && req.method != "HEAD") return empty(405);
  std::string_view rest = req.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string name = rest.empty() ? "index.html" : std::string(rest);
  if (name.ends_with(".map")) return empty(404);
  std::size_t start = 0;
  while (true) {
    // Walks the parts between slashes: "a//b" and "a/" have an empty part and end in 404. So does
    // a "%", as nothing is decoded here.
    const auto slash = name.find('/', start);
    const std::string_view part =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A component that begins with "." (".", "..", ".env", ".git") is never served.
    if (part.empty() || part.front() == '.') return empty(404);
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return empty(404);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (auto file = files.find(name)) return file_answer(name, std::move(*file), false);
  const std::string last = name.substr(name.find_last_of('/') + 1);
  // A dot in the last part means a file was asked for, so a missing "assets/gone.js" is 404, while
  // "runs/42" is taken as a page of the front end and gets index.html.
  if (last.find('.') != std::string::npos) return empty(404);
  auto index = files.find("index.html");
  if (!index) return empty(404);
  return file_answer("index.html", std::move(*index), true);
}

}  // namespace mv::remote
