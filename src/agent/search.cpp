/*
 * Tests the lines of a project's regular files against an RE2 pattern and gathers the hits in one
 * list. search_tool compiles the pattern, resolves the start path and hands a Search to walk for a
 * folder or to file for a single file. walk recurses and calls file, which appends to `lines` and
 * raises `full`; that flag then ends the walk at each level. What cannot be opened or read is
 * passed over without a word.
 */
#include "agent/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cstring>
#include <vector>

#include "agent/file_tools.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

constexpr std::size_t kMaxFile = 1048576;
constexpr std::size_t kProbe = 8000;
constexpr std::size_t kMaxMatches = 200;

struct Search {
  const fs::path& root;
  const re2::RE2& re;
  std::vector<std::string> lines;
  bool full = false;  // a 201st match was seen

  void file(const std::string& path, const struct stat& st) {
    // The size the walk saw is only a first filter; the read repeats the limit, since the file may
    // have grown.
    if (static_cast<std::size_t>(st.st_size) > kMaxFile) return;
    // Opened here, without following a link that replaced the file since the walk saw it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    auto read = files::read_regular_fd(fd, kMaxFile);
    ::close(fd);
    if (!read || read->longer) return;
    const std::string& buf = read->bytes;
    // A zero byte within the first 8000 bytes marks the file as binary.
    if (std::memchr(buf.data(), 0, std::min(buf.size(), kProbe))) return;
    std::string decoded;
    std::string_view text = buf;
    if (!unicode::is_valid(text)) {
      // `text` is a view, so `decoded` has to live as long as the loop below.
      decoded = unicode::lossy(text);
      text = decoded;
    }
    // Lines that cannot match are skipped without splitting the whole file first.
    std::size_t pos = 0, number = 0;
    std::string rel;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      // Without this a pattern such as `foo$` would miss lines ending in CRLF.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (re2::RE2::PartialMatch(line, re)) {
        // Tested before adding, so exactly 200 matches carry no truncation note.
        if (lines.size() == kMaxMatches) {
          full = true;
          return;
        }
        if (rel.empty()) rel = project_rel_path(root, path);
        lines.push_back(rel + ":" + std::to_string(number) + ":" + unicode::truncate(unicode::trim_end(line), 300));
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  void walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (!full) {
      dirent* e = ::readdir(d);
      if (!e) break;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      std::string child = dir + "/" + n;
      struct stat st {};
      // lstat keeps links as links: neither branch below takes them, so a link cannot lead into a
      // cycle.
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!is_skipped_folder(n)) walk(child);
      } else if (S_ISREG(st.st_mode)) {
        file(child, st);
      }
    }
    ::closedir(d);
  }
};

}  // namespace

Result<std::string> search_tool(const fs::path& root, std::string_view pattern, std::string_view path) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return fail("Invalid regex: " + re.error());
  auto start = resolve_in_project(root, trim_blanks(path).empty() ? std::string_view(".") : path);
  if (!start) return std::move(start).take_error();
  Search s{root, re, {}, false};
  struct stat st {};
  const std::string p = start->string();
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) s.walk(p);
    else if (S_ISREG(st.st_mode)) s.file(p, st);
  }
  if (s.lines.empty()) return std::string("No matches.");
  std::string out = join(s.lines, "\n");
  if (s.full) out += "\n… more matches truncated";
  return out;
}

}  // namespace mv::agent
