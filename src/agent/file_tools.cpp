/*
 * Carries out the file operations a model asks for in a project folder and turns each result or
 * failure into text. A request enters through file_tools_blocking, which picks the operation by
 * name; the operations written here first pass their path through resolve_in_project and open only
 * the path it returns. Reading streams blocks through ShownLines, which keeps the wanted range and
 * counts the rest, while whole-file writes and edits both end in write_bytes. The one piece of
 * state shared between calls is the replaceable writer, guarded by a mutex.
 */
#include "agent/file_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "agent/search.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

// A zero byte within this many leading bytes makes a file binary; one further in does not.
constexpr std::size_t kProbeBytes = 8000;
constexpr std::size_t kReadLines = 400;
// Limits the numbered text of one read_file answer, line numbers and tabs included. The first
// shown line is let through even when it is larger.
constexpr std::size_t kReadBytes = 40960;
// read_file reads in blocks and holds one shown line at a time, so its memory is bounded
// whatever the file: a line past kLineKeep is shown cut, and counting the lines stops after
// kCountLimit bytes (the note then says "at least").
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kLineKeep = 256 * 1024;
constexpr std::uint64_t kCountLimit = std::uint64_t{256} << 20;
// edit_file holds the whole file; past this it is refused rather than read.
constexpr std::size_t kEditFileLimit = std::size_t{16} << 20;

// Guards test_writer, and is held only while that is copied or replaced, not while a write runs.
std::mutex writer_mutex;
FileWriter test_writer;

// Compares whole path components, so root /a/b holds /a/b/c but not /a/bc, which a plain prefix
// test would accept. The root itself counts as inside. Neither links nor ".." are interpreted, so
// both paths must be resolved beforehand, and a root with a trailing slash would end in an empty
// component that its children do not match.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

std::string outside_text(std::string_view arg) {
  return "Path " + std::string(arg) + " is outside the project folder.";
}

std::string os_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

Status write_bytes(const fs::path& path, std::string_view bytes) {
  FileWriter w;
  {
    std::lock_guard lk(writer_mutex);
    // Copied under the lock and called after it is released, so a slow writer holds up neither the
    // setter nor other writes.
    w = test_writer;
  }
  if (w) return w(path, bytes);
  return files::write_over(path, bytes);
}

void set_file_writer_for_tests(FileWriter writer) {
  std::lock_guard lk(writer_mutex);
  test_writer = std::move(writer);
}

// Matches one exact, case-sensitive folder name, not a path: "build" is skipped, "Build" is
// entered.
bool is_skipped_folder(std::string_view n) {
  static constexpr std::array<std::string_view, 9> names = {".git",  "node_modules", ".venv", "venv", "__pycache__",
                                                            ".next", "target",       "build", "dist"};
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Joins the path to the root as text, resolves the links of the longest part that exists, appends
// the rest and checks the outcome against the root, which must already be canonical. With root /p
// and "src/../new/a.txt" the join gives /p/new/a.txt; if /p/new does not exist, /p is resolved and
// new/a.txt is appended.
Result<fs::path> resolve_in_project(const fs::path& root, std::string_view arg) {
  // The system's calls end a path at its first NUL: "a.txt\0.x" would name a.txt.
  if (arg.find('\0') != std::string_view::npos) return fail(ErrorCode::invalid, "path holds a NUL character.");
  std::string t(trim_blanks(arg));
  if (t.empty()) t = ".";
  // A backslash separates folders too: "src\a.txt" names src/a.txt. A file whose own name holds a
  // backslash can therefore not be addressed.
  std::replace(t.begin(), t.end(), '\\', '/');
  std::vector<std::string> parts;
  fs::path candidate;
  if (t.front() == '/') {
    candidate = "/";
  } else {
    for (const auto& p : root) parts.push_back(p.string());
  }
  // Lexical join: "." dropped, ".." removes the part before it (never the root itself).
  std::vector<std::string> joined;
  if (t.front() == '/') joined.push_back("/");
  else joined = parts;
  for (auto piece : split(t, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // What the size test protects is the first component "/", not the project folder: with root
      // /p, "../x" becomes /x, and the inside check at the end refuses it.
      if (joined.size() > 1) joined.pop_back();
      continue;
    }
    joined.emplace_back(piece);
  }
  // The longest leading part that exists (a dangling link counts).
  std::size_t have = joined.size();
  fs::path existing;
  for (; have > 0; --have) {
    fs::path p;
    for (std::size_t i = 0; i < have; ++i) p /= joined[i];
    std::error_code ec;
    // Looks at the link itself, so a dangling link is found here and canonical then fails on it,
    // which refuses the path. Following the link would report it as missing and append its name as
    // if it were a new file.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) {
      existing = p;
      break;
    }
  }
  if (have == 0) return fail(outside_text(arg));
  std::error_code ec;
  fs::path result = fs::canonical(existing, ec);
  if (ec) return fail(outside_text(arg));
  // The parts not found are appended as written; this is how a file still to be created, in
  // folders still to be made, gets its path.
  for (std::size_t i = have; i < joined.size(); ++i) result /= joined[i];
  // Checked only after links are resolved, so a link in the project that leads out of it is
  // refused as well.
  if (!inside(root, result)) return fail(outside_text(arg));
  return result;
}

Result<fs::path> resolve_file_in_project(const fs::path& root, std::string_view arg) {
  if (trim_blanks(arg).empty()) return fail(ErrorCode::invalid, "path is empty.");
  return resolve_in_project(root, arg);
}

// Drops as many leading components as the root has: with root /p, /p/src/a.c becomes "src/a.c" and
// /p itself ".". A path outside the root is named in full. The text is for display, as bytes that
// are not valid UTF-8 are replaced.
std::string project_rel_path(const fs::path& root, const fs::path& path) {
  fs::path rest = path;
  if (inside(root, path)) {
    rest.clear();
    auto q = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) ++q;
    for (; q != path.end(); ++q) rest /= *q;
  }
  std::string out;
  for (const auto& p : rest) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += unicode::lossy(p.string());
  }
  return out.empty() ? "." : out;
}

std::string lines_text(std::string_view content) {
  std::size_t n = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++n;
  return std::to_string(n) + (n == 1 ? " line" : " lines");
}

std::string string_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> tool_int_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // Casting a double outside the int64 range is undefined behaviour, so both ends are handled
    // before the cast. The bound is 2^63, since the largest int64 has no exact double.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_string()) {
    std::string_view s = trim_blanks(it->get_ref<const std::string&>());
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Leaves room for any next digit: at the largest v that passes, v * 10 + 9 still fits in 64
      // bits.
      if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (neg) {
      // The lowest int64 has a magnitude one above the highest, so it is returned as a constant;
      // negating it as a signed number would overflow.
      if (v > static_cast<std::uint64_t>(kMax) + 1) return std::nullopt;
      return v == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(v);
    }
    if (v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

namespace {

// Walks depth first: a folder's line is followed at once by its contents, indented two spaces
// more. A folder that cannot be opened keeps its own line and adds nothing below it.
void list_walk(const fs::path& dir, int level, int max, std::vector<std::string>& lines) {
  if (level > max || lines.size() > 399) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Each entry's name taken once and its type from the listing itself (an lstat only where the
  // file system gives none): a step's listing is otherwise one system call per entry.
  struct Entry {
    std::string name;  // as stored, for the order
    bool folder;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    // A link to a folder is listed like a file and not entered, so a link back to a parent cannot
    // make the walk go round. An entry whose type cannot be read is treated the same way.
    const bool folder = !it->is_symlink(ec2) && !ec2 && it->is_directory(ec2) && !ec2;
    entries.push_back({it->path().filename().native(), folder});
  }
  // Directory iteration has no defined order; comparing the stored bytes makes it repeatable, with
  // "B" before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string name = unicode::lossy(e.name);
    if (name == ".DS_Store") continue;
    const bool folder = e.folder;
    std::string line;
    for (int i = 1; i < level; ++i) line += "  ";
    line += name;
    if (folder) line += "/";
    lines.push_back(std::move(line));
    // Descends by the stored name, because the displayed one may have had bytes replaced and then
    // names nothing on disk.
    if (folder && !is_skipped_folder(name)) list_walk(dir / e.name, level + 1, max, lines);
    if (lines.size() > 399) {
      lines.push_back("… listing truncated");
      return;
    }
  }
}

Result<std::string> list_files(const fs::path& root, const json::Value& args) {
  std::string path = string_argument(args, "path");
  if (trim_blanks(path).empty()) path = ".";
  int depth = 3;
  // Clamped while still 64 bits wide, so a huge value becomes 6 instead of being garbled by the
  // cast to int. 0 becomes 1, which lists the direct entries alone.
  if (auto d = tool_int_argument(args, "depth")) depth = static_cast<int>(std::clamp<std::int64_t>(*d, 1, 6));
  auto dir = resolve_in_project(root, path);
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return fail(path + " is not a directory.");
  std::vector<std::string> lines;
  list_walk(*dir, 1, depth, lines);
  if (lines.empty()) return std::string("(empty directory)");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The lines of a file as read_file shows them, fed block by block: only the lines of the shown
// range are held (each up to kLineKeep bytes), the others only counted.
class ShownLines {
 public:
  // `first` is the number of lines to skip and `last_wanted` the number of the last line to show:
  // line k is shown when first < k <= last_wanted. For start_line 11, first is 10.
  ShownLines(std::size_t first, std::size_t last_wanted) : first_(first), last_wanted_(last_wanted) {}

  // False once the start holds a zero byte (a binary file): nothing more is needed.
  bool feed(std::string_view b) {
    // The probe may spread over several blocks: probed_ remembers how much was looked at, so a
    // short first block leaves the remainder to the next.
    if (probed_ < kProbeBytes) {
      const std::string_view head = b.substr(0, std::min(b.size(), kProbeBytes - probed_));
      if (head.find('\0') != std::string_view::npos) {
        binary_ = true;
        return false;
      }
      probed_ += head.size();
    }
    std::size_t pos = 0;
    while (pos < b.size()) {
      const std::string_view rest = b.substr(pos);
      const std::size_t k = n_ + 1;  // the number of the line being read
      if (stopped_ || k > last_wanted_) {
        // Past the shown range everything is counting.
        n_ += static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
        open_ = rest.back() != '\n';
        return true;
      }
      const std::size_t nl = rest.find('\n');
      if (k <= first_) {
        if (nl == std::string_view::npos) {
          open_ = true;
          return true;
        }
        ++n_;
        open_ = false;
        pos += nl + 1;
        continue;
      }
      const std::string_view piece = rest.substr(0, nl);
      // A line may arrive in several blocks and is joined in line_ up to kLineKeep. With 262000
      // bytes held, 144 more fit; what exceeds that is dropped and the line marked as cut, while
      // its line feed is still looked for so the numbering stays right.
      const std::size_t room = kLineKeep - std::min(kLineKeep, line_.size());
      line_.append(piece.substr(0, room));
      if (piece.size() > room) line_cut_ = true;
      open_ = true;
      if (nl == std::string_view::npos) return true;
      end_line();
      pos += nl + 1;
    }
    return true;
  }

  // The file ended (or reading stopped): a last line without its line feed counts too.
  void finish() {
    if (!open_) return;
    const std::size_t k = n_ + 1;
    if (!stopped_ && k > first_ && k <= last_wanted_) end_line();
    else ++n_;
    open_ = false;
  }

  bool binary() const { return binary_; }
  std::size_t lines() const { return n_; }
  std::size_t shown() const { return shown_; }
  std::string& out() { return out_; }

 private:
  // Ends the current line and adds it to the output if it fits. The first line that does not fit
  // sets stopped_ and is counted but not shown, so shown_ stays on the line before it and the
  // caller's hint resumes exactly there. The first line of the range is exempt, so that each read
  // makes progress.
  void end_line() {
    ++n_;
    open_ = false;
    // Drops the carriage return of a CRLF ending. In a cut line the last byte kept is not the
    // line's end, so it stays.
    if (!line_cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    std::string piece = std::to_string(n_) + "\t" + unicode::lossy(line_);
    if (line_cut_) piece += " … (line cut at " + files::limit_text(kLineKeep) + ")";
    piece += "\n";
    line_.clear();
    line_cut_ = false;
    if (shown_ != 0 && out_.size() + piece.size() > kReadBytes) {
      stopped_ = true;
      return;
    }
    out_ += piece;
    shown_ = n_;
  }

  std::size_t first_, last_wanted_;
  std::size_t probed_ = 0;
  bool binary_ = false;
  std::size_t n_ = 0;  // lines ended so far
  bool open_ = false;  // bytes of a line not yet ended were read
  std::string line_;
  bool line_cut_ = false;
  bool stopped_ = false;
  std::size_t shown_ = 0;
  std::string out_;
};

// Reads a regular file in blocks: only the shown range is kept, the rest is counted, up to
// kCountLimit bytes.
Result<std::string> read_file(const fs::path& root, const json::Value& args) {
  const std::string arg = string_argument(args, "path");
  auto p = resolve_file_in_project(root, arg);
  if (!p) return std::move(p).take_error();

  std::size_t first = 0;
  // Turns the 1-based start_line into lines to skip: 11 gives 10. A missing, zero or negative
  // value starts at the first line.
  if (auto s = tool_int_argument(args, "start_line"); s && *s > 1) first = static_cast<std::size_t>(*s - 1);
  std::optional<std::size_t> end;
  // An end_line below 1 becomes 0, so no line is shown and the answer is just the line count.
  if (auto e = tool_int_argument(args, "end_line")) end = *e < 1 ? 0 : static_cast<std::size_t>(*e);
  std::size_t last_wanted = end ? *end : std::numeric_limits<std::size_t>::max();
  // At most 400 lines are shown: start_line 11 ends at 410 unless end_line is lower. The test
  // keeps the addition from wrapping.
  if (first < std::numeric_limits<std::size_t>::max() - kReadLines)
    last_wanted = std::min(last_wanted, first + kReadLines);

  ShownLines lines(first, last_wanted);
  auto read = files::read_blocks(*p, kCountLimit, kReadBlock, [&](std::string_view b) { return lines.feed(b); });
  if (!read) return fail("Cannot read " + arg + ": " + read.error());
  if (lines.binary()) return fail(arg + " is a binary file.");
  // Must come before the counts are read, since a last line without a line feed is only added
  // here.
  lines.finish();
  // Stopped at the count's limit: the file may hold more lines than were counted.
  const bool counted_all = read->at_end;
  const std::size_t n = lines.lines();
  const std::size_t shown = lines.shown();
  // Reached for an empty file, a start past the end, or an end before the start.
  if (shown == 0) {
    if (counted_all) return "\n(file has " + text::count_of(n, "line") + ")";
    return "\n(file has at least " + std::to_string(n) + " lines; they were counted only in its first " +
           files::limit_text(kCountLimit) + ")";
  }
  std::string out = std::move(lines.out());
  out.pop_back();
  const std::string next = std::to_string(shown + 1);
  if (counted_all) {
    if (shown < n)
      out +=
          "\n… " + text::count_of(n - shown, "more line", "more lines") + " (use start_line " + next + " to continue)";
  } else {
    out +=
        "\n… " +
        (n > shown ? "at least " + text::count_of(n - shown, "more line", "more lines") : std::string("more lines")) +
        " (use start_line " + next + " to continue; lines are counted only in the first " +
        files::limit_text(kCountLimit) + ")";
  }
  return out;
}

// The path is resolved before any folder is made, so a refused path leaves nothing behind on disk.
// Folders made here stay if the write then fails.
Result<std::string> write_into_project(const fs::path& root, std::string_view arg_view, std::string_view bytes) {
  const std::string arg(arg_view);
  auto p = resolve_file_in_project(root, arg);
  if (!p) return std::move(p).take_error();
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(*p, ec))) return fail(arg + " is a directory.");
  fs::create_directories(p->parent_path(), ec);
  if (ec) return fail("Cannot create folder: " + os_text(ec));
  if (Status w = write_bytes(*p, bytes); !w) return fail("Cannot write " + arg + ": " + w.error());
  return project_rel_path(root, *p);
}

Result<std::string> write_file(const fs::path& root, const json::Value& args) {
  const std::string content = string_argument(args, "content");
  auto rel = write_into_project(root, string_argument(args, "path"), content);
  if (!rel) return rel;
  return "Wrote " + *rel + " (" + lines_text(content) + ").";
}

// Replaces the single exact occurrence of old_text. Each check comes before the write, so a
// missing or repeated text leaves the file as it was.
Result<std::string> edit_file(const fs::path& root, const json::Value& args) {
  const std::string arg = string_argument(args, "path");
  const std::string old_text = string_argument(args, "old_text");
  const std::string new_text = string_argument(args, "new_text");
  auto p = resolve_file_in_project(root, arg);
  if (!p) return std::move(p).take_error();
  // An empty text matches at every position without moving the search below forward, so that loop
  // would never end.
  if (old_text.empty()) return fail("old_text is empty.");
  auto read = files::read_whole(*p, kEditFileLimit);
  if (!read) return fail("Cannot read " + arg + ": " + read.error());
  std::string text = std::move(*read);
  if (!unicode::is_valid(text)) return fail(arg + " is not valid UTF-8 text.");
  std::size_t count = 0, at = std::string::npos;
  // Resumes after each match, so occurrences are counted without overlap; `at` stays on the first.
  for (std::size_t pos = text.find(old_text); pos != std::string::npos;
       pos = text.find(old_text, pos + old_text.size())) {
    if (count++ == 0) at = pos;
  }
  if (count == 0) return fail("old_text was not found. Read the file and copy the text exactly.");
  if (count > 1)
    return fail("old_text appears " + std::to_string(count) +
                " times; include more surrounding lines so it is unique.");
  text.replace(at, old_text.size(), new_text);
  if (Status w = write_bytes(*p, text); !w) return fail("Cannot write " + arg + ": " + w.error());
  return "Edited " + project_rel_path(root, *p) + ".";
}

}  // namespace

// For search the path is passed on as given, while the other four tools resolve theirs before
// touching the disk.
Result<std::string> file_tools_blocking(const fs::path& root, std::string_view tool, const json::Value& args) {
  if (tool == "search") return search_tool(root, string_argument(args, "pattern"), string_argument(args, "path"));
  if (tool == "read_file") return read_file(root, args);
  if (tool == "edit_file") return edit_file(root, args);
  if (tool == "write_file") return write_file(root, args);
  if (tool == "list_files") return list_files(root, args);
  return fail("Unknown tool " + std::string(tool) + ".");
}

Result<std::string> write_project_file(const fs::path& root, std::string_view arg, std::string_view bytes) {
  return write_into_project(root, arg, bytes);
}

}  // namespace mv::agent
