/*
 * Finds skill folders on disk, reads their front matter, hands their files to agents and creates
 * new skills from a template. A listing walks each root, drops skills nested in other skills, and
 * then merges the roots by name. find_skill repeats that listing on each call, so an id works only
 * while its folder is still listed. read_skill_file takes a folder and resolves the requested name
 * to a real path before checking that it lies inside.
 */
#include "mcp/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "mcp/config.hpp"

namespace mv::mcp {

namespace {

constexpr std::size_t kAgentBytes = 40000;
constexpr std::size_t kPageBytes = 200000;
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kOtherFiles = 60;
// The root is depth 0 and walk enters depths 0 to 4, so root/a/b/c/d/SKILL.md is found but one a
// folder deeper is not.
constexpr int kMaxDepth = 5;

Result<std::string> read_prefix(const fs::path& path, std::size_t limit) {
  auto r = files::read_regular_prefix(path, limit);
  if (!r) return std::move(r).take_error();
  return std::move(r->bytes);
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

bool starts_blank(std::string_view l) { return !l.empty() && (l.front() == ' ' || l.front() == '\t'); }

// Drops a character cut at the end, so a prefix of a UTF-8 file still reads as UTF-8.
std::string_view without_cut_character(std::string_view s) {
  // Steps back over the trailing continuation bytes (10xxxxxx) to reach the byte that should lead
  // them.
  std::size_t i = s.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i == 0) return s;
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  // The lead byte tells the character's length. For "a" followed by E2 82, the lead E2 needs 3
  // bytes but only 2 are there, so the result is "a". A complete last character is kept.
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > 1 && back + 1 < need) return s.substr(0, i - 1);
  return s;
}

// Compares whole path components, so /x/skills2 is not inside /x/skills, as a plain string prefix
// test would claim. Equal paths count as inside. Links and ".." are not resolved here, so callers
// needing that must pass canonical paths.
bool inside_by_components(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Collects skills depth first and goes on below a folder that already has a SKILL.md;
// scan_skills_dir removes the nested ones afterwards. Entries that cannot be read or do not
// qualify are skipped without an error, so one bad skill does not end the scan.
void walk(const fs::path& dir, int depth, const std::string& source, std::set<fs::path>& seen,
          std::vector<Skill>& out) {
  std::error_code ec;
  // The canonical path serves only to recognise folders already visited, including ones reached
  // through another link. The skill itself keeps the path by which it was reached.
  fs::path canon = fs::canonical(dir, ec);
  if (ec || !seen.insert(canon).second) return;  // unreadable, or a link loop
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code sec;
    const bool is_dir = fs::is_directory(p, sec);
    if (is_dir) {
      if (depth + 1 < kMaxDepth) walk(p, depth + 1, source, seen, out);
      continue;
    }
    if (name != "SKILL.md") continue;
    // A skill tells an agent what to do: one another user can change is not listed.
    if (!files::check_trusted(p, "The skill")) continue;
    auto text = read_prefix(p, kPageBytes);
    if (!text) continue;
    std::string_view body = without_cut_character(*text);
    if (!unicode::is_valid(body)) continue;
    FrontMatter fm = parse_front_matter(body);
    Skill s;
    // The folder path doubles as the id, which find_skill compares exactly, so renaming or moving
    // the folder changes the id.
    s.id = s.dir = dir.string();
    s.name = fm.name && !fm.name->empty() ? *fm.name : dir.filename().string();
    s.description = fm.description.value_or("");
    s.source = source;
    out.push_back(std::move(s));
  }
}

}  // namespace

json::Ordered Skill::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["description"] = description;
  o["dir"] = dir;
  o["source"] = source;
  return o;
}

Result<fs::path> skills_dir() {
  auto h = home_folder();
  if (!h) return std::move(h).take_error();
  return *h / ".morrowvane" / "skills";
}

Result<fs::path> claude_skills_dir() {
  auto h = home_folder();
  if (!h) return std::move(h).take_error();
  return *h / ".claude" / "skills";
}

// Reads simple "key: value" lines between a first line of "---" and the next one, or the end of
// the text if no second one comes. Without that first line both fields stay unset. When a key is
// repeated, the last value wins.
FrontMatter parse_front_matter(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  FrontMatter fm;
  if (lines.empty() || trimmed(lines[0]) != "---") return fm;
  std::size_t end = 1;
  while (end < lines.size() && trimmed(lines[end]) != "---") ++end;
  std::size_t i = 1;
  while (i < end) {
    std::string_view l = lines[i];
    // An indented line here belongs to some nested value, not to a top-level key. Those of a block
    // value are consumed further down and do not get here.
    if (starts_blank(l)) {
      ++i;
      continue;
    }
    // Only the first colon splits, so "description: Use when: testing" keeps "Use when: testing"
    // as its value.
    auto colon = l.find(':');
    if (colon == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string key = trimmed(l.substr(0, colon));
    std::string value = trimmed(l.substr(colon + 1));
    ++i;
    if (key.empty()) continue;
    if (value == ">" || value == "|" || value == ">-" || value == "|-" || value == ">+" || value == "|+") {
      // Takes the indented or blank lines that follow, without the trailing blank ones. After
      // "description: >", the lines "  Reads" and "  files" become "Reads files"; with "|" a line
      // break would join them. The + and - suffixes make no difference.
      std::vector<std::string> block;
      while (i < end && (unicode::trim(lines[i]).empty() || starts_blank(lines[i])))
        block.push_back(trimmed(lines[i++]));
      while (!block.empty() && block.back().empty()) block.pop_back();
      const char* sep = value[0] == '>' ? " " : "\n";
      value.clear();
      for (std::size_t k = 0; k < block.size(); ++k) value += (k ? sep : "") + block[k];
    } else if (value.size() >= 2 &&
               ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
      // Removes just the outer quotes; escapes inside are left as written. The length test above
      // keeps a lone quote character from being treated as a pair.
      value = value.substr(1, value.size() - 2);
    }
    if (key == "name") fm.name = value;
    else if (key == "description") fm.description = value;
  }
  return fm;
}

std::vector<Skill> scan_skills_dir(const fs::path& root, const std::string& source) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  std::vector<Skill> found;
  std::set<fs::path> seen;
  walk(root, 0, source, seen, found);
  // A folder's path is shorter than that of anything below it, so sorting by length puts each
  // outer skill before its nested ones, which the next loop relies on.
  std::stable_sort(found.begin(), found.end(), [](const Skill& a, const Skill& b) {
    return a.dir.size() != b.dir.size() ? a.dir.size() < b.dir.size() : a.dir < b.dir;
  });
  std::vector<Skill> kept;
  for (auto& s : found) {
    bool nested = false;
    // With root/a and root/a/b both found, only root/a is kept. A SKILL.md directly in the root
    // therefore hides all the others below it.
    for (const auto& k : kept) nested = nested || inside_by_components(fs::path(k.dir), fs::path(s.dir));
    if (!nested) kept.push_back(std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Skill& a, const Skill& b) {
    return unicode::to_lower(a.name) < unicode::to_lower(b.name);
  });
  return kept;
}

// Our own skills come first and the first use of a name wins, so they hide Claude Code skills with
// exactly the same name. The same holds for two folders of one root that share a name. A root that
// cannot be determined adds nothing.
std::vector<Skill> list_skills(bool include_claude) {
  std::vector<Skill> all;
  if (auto d = skills_dir()) all = scan_skills_dir(*d, kOwnSource);
  if (include_claude) {
    if (auto d = claude_skills_dir()) {
      auto more = scan_skills_dir(*d, kClaudeSource);
      all.insert(all.end(), more.begin(), more.end());
    }
  }
  std::vector<Skill> out;
  std::set<std::string> names;
  for (auto& s : all)
    if (names.insert(s.name).second) out.push_back(std::move(s));
  return out;
}

bool include_claude_setting(app::AppState& st) {
  return app::setting_bool(st.settings_get("include_claude_skills"), true);
}

// The id is only compared with listed skills, never opened as a path. A skill hidden by a name
// clash, or by the setting being off, is thus not found either.
Result<Skill> find_skill(app::AppState& st, const std::string& id) {
  for (auto& s : list_skills(include_claude_setting(st)))
    if (s.id == id) return s;
  return fail(ErrorCode::not_found, "That skill is no longer in the library. Rescan.");
}

// Subfolders are named too, but not entered. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_skill_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (n == "SKILL.md" || n.empty() || n.front() == '.') continue;
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> read_skill_file(const fs::path& folder, const std::optional<std::string>& file) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(ErrorCode::io, "Cannot open the skill folder: " + os_error_text(ec));
  std::string requested = file ? trimmed(*file) : std::string();
  const bool named = !requested.empty();
  // A missing name and a blank one both mean SKILL.md, and only then is the list of other files
  // appended below.
  if (!named) requested = "SKILL.md";
  // Resolving links and ".." has to come before the containment check. "../other/SKILL.md" becomes
  // a path in the sibling folder and is refused as outside, as is a link that leads out of the
  // folder. An absolute name replaces root when joined, so it meets the same check.
  fs::path target = fs::canonical(root / requested, ec);
  if (ec) return fail(ErrorCode::io, "Cannot read " + requested + ": " + os_error_text(ec));
  if (target == root || !inside_by_components(root, target))
    return fail(ErrorCode::outside, "That file is outside the skill folder.");
  if (auto trusted = files::check_trusted(target, "The skill file"); !trusted) return std::move(trusted).take_error();
  auto bytes = read_prefix(target, kAgentBytes);
  if (!bytes) return fail(bytes.code(), "Cannot read " + target.string() + ": " + bytes.error());
  // A zero byte among the first 8000 marks the file as binary; one that first appears later does
  // not.
  if (bytes->substr(0, kBinaryProbe).find('\0') != std::string::npos)
    return fail(ErrorCode::invalid, target.filename().string() + " is a binary file.");
  std::string text = unicode::lossy(*bytes);
  if (!named) {
    auto others = list_skill_files(root);
    if (!others.empty()) {
      text += "\n\n[Other files in this skill folder, readable with use_skill(name, file): ";
      for (std::size_t i = 0; i < others.size() && i < kOtherFiles; ++i) text += (i ? ", " : "") + others[i];
      text += "]";
    }
  }
  return text;
}

Status open_folder(const Opener& opener, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec))
    return fail(ErrorCode::invalid, ec ? os_error_text(ec) : std::string("it is not a folder"));
  if (!opener.open_folder) return fail(ErrorCode::unavailable, "no file manager is available");
  return opener.open_folder(path);
}

// An existing path needs opener.reveal, and a missing one falls back to opening its parent through
// open_folder. Both outcomes wrap the error with the path concerned while keeping its code.
Status reveal_path(const Opener& opener, const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    Status st = opener.reveal ? opener.reveal(path) : fail(ErrorCode::unavailable, "no file manager is available");
    if (!st) return fail(st.code(), "Could not open " + path.string() + ": " + st.error());
    return {};
  }
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent and "/" is its own parent; neither leaves a folder to
  // open.
  if (parent.empty() || parent == path) return fail(ErrorCode::invalid, "No folder to open.");
  if (auto made = files::make_dirs(parent); !made)
    return fail(ErrorCode::io, "Could not create " + parent.string() + ": " + made.error());
  Status st = open_folder(opener, parent);
  if (!st) return fail(st.code(), "Could not open " + parent.string() + ": " + st.error());
  return {};
}

namespace {

// The front matter has the shape parse_front_matter reads, and its name equals the folder name
// create_skill picks for the same n.
std::string skill_template(unsigned n) {
  const std::string name = "my-skill-" + std::to_string(n);
  return "---\nname: " + name +
         "\ndescription: One sentence on what this skill does and when the agent should use it.\n---\n\n# " + name +
         "\n\nStep-by-step instructions the agent follows when this skill applies.\nPut extra reference files next "
         "to this one; the agent can open them with use_skill.\n";
}

}  // namespace

// Showing the new skill is a courtesy: the status of reveal_path is dropped, and the folder is
// returned even when no file manager is available.
Result<fs::path> create_skill(const Opener& opener) {
  auto root = skills_dir();
  if (!root) return std::move(root).take_error();
  if (auto made = files::make_dirs(*root); !made)
    return fail(ErrorCode::io, "Could not create " + root->string() + ": " + made.error());
  for (unsigned n = 1;; ++n) {
    const fs::path dir = *root / ("my-skill-" + std::to_string(n));
    // mkdir is the claim: of two creations at once, only one gets each number.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      // A taken number moves on to the next: with my-skill-1 and my-skill-3 present, the new
      // folder is my-skill-2. Any other failure ends the loop, since trying further numbers could
      // go on forever.
      if (errno == EEXIST) continue;
      return fail(ErrorCode::io, "Could not create " + dir.string() + ": " + os_error_text(errno));
    }
    const fs::path file = dir / "SKILL.md";
    // O_EXCL refuses a file or link already at that name instead of writing through it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string text = skill_template(n);
    bool ok = fd >= 0;
    int err = ok ? 0 : errno;
    // write may take only part of the text, so `off` tracks what is done and the rest is sent
    // again. An interrupted call is repeated.
    for (std::size_t off = 0; ok && off < text.size();) {
      ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        err = errno;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    // close can report a write error that came late, so it counts as a failure too, but an earlier
    // error is kept in preference.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return fail(ErrorCode::io, "Could not write SKILL.md: " + os_error_text(err));
    (void)reveal_path(opener, file);
    return dir;
  }
}

}  // namespace mv::mcp
