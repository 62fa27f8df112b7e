/*
 * Answers questions about a repository by running git and parsing its output, with NUL-separated
 * listings for file names so that none needs unquoting. git_require_repo supplies the canonical
 * root that the path checks compare against. A path passes two stages: first its text and its
 * folder on disk, then an index look-up for submodules, made per path by check_ship_paths or once
 * for a whole list by drop_submodule_paths. Failures go back as a Result or Status, except in the
 * list form, where a refused path becomes an empty slot.
 */
#include "ship/repo.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "ship/proc.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

namespace {

// Independent of the locale. The bytes of a non-ASCII UTF-8 character never match, so they
// separate words in branch_slug and are skipped in branch_suffix.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Splits at single spaces into at most `n` parts (the last keeps its spaces).
std::vector<std::string_view> split_parts(std::string_view s, std::size_t n) {
  std::vector<std::string_view> parts;
  // Stops one short of n, so the rest of the text, spaces included, becomes the last part. A short
  // record gives fewer than n parts, which is why callers compare the size before indexing.
  while (parts.size() + 1 < n) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

json::Ordered StatusEntry::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["path"] = path;
  o["kind"] = kind;
  o["staged"] = staged;
  return o;
}

Result<fs::path> git_require_repo(const std::string& git, const std::string& folder_text) {
  const std::string folder(unicode::trim(folder_text));
  std::error_code ec;
  // symlink_status does not follow links, so a folder text whose last part is a symlink is refused
  // too.
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec)))
    return fail(ErrorCode::not_found, folder + " is not a folder.");
  // Only git's own answer says the folder is no repository: a git that could not start (a
  // process or descriptor limit, a missing program) says why instead.
  auto ran = git_captured(git, folder, {"rev-parse", "--show-toplevel"}, kGitLimit, true);
  if (!ran) return std::move(ran).take_error();
  // A failing exit status becomes an empty top, so it gets the same answer as a run that printed
  // nothing.
  const std::string top(ran->success ? unicode::trim(unicode::lossy(ran->out)) : std::string_view());
  if (top.empty())
    return fail(ErrorCode::invalid, "This project is not a git repository, so there is nothing to ship.");
  // Symlinks are resolved here because check_ship_path_text tests canonical parents against this
  // root; an unresolved root would make files inside look outside.
  fs::path canon = fs::canonical(top, ec);
  if (ec) return fail(ErrorCode::io, "Could not open the repo folder " + top + ": " + os_error_text(ec.value()));
  return canon;
}

Result<bool> git_is_repo(const std::string& git, const std::string& folder) {
  auto root = git_require_repo(git, folder);
  if (root) return true;
  std::error_code ec;
  const std::string trimmed(unicode::trim(folder));
  // The folder is looked at again because the error may be about git rather than the folder: when
  // the folder exists and the code is not invalid, git could not answer and the error is passed
  // on.
  if (root.code() == ErrorCode::invalid || trimmed.empty() || !fs::is_directory(fs::symlink_status(trimmed, ec)))
    return false;
  return std::move(root).take_error();
}

// Joins up to six lower-case runs of letters and digits with hyphens: "Fix the login-page bug
// (again)!" gives "fix-the-login-page-bug-again".
std::string branch_slug(std::string_view text) {
  std::string out;
  int pieces = 0;
  std::size_t i = 0;
  while (i < text.size() && pieces < 6 && out.size() <= 35) {
    while (i < text.size() && !ascii_alnum(text[i])) ++i;
    if (i >= text.size()) break;
    std::string piece;
    while (i < text.size() && ascii_alnum(text[i])) piece += ascii_lower(text[i++]);
    if (!out.empty()) out += '-';
    out += piece;
    ++pieces;
  }
  // The loop starts a piece at up to 35 characters and appends it whole, so the text can
  // overshoot: 35 characters, a hyphen and a ten-letter word make 46, cut here to 40 with four
  // letters of that word left.
  if (out.size() >= 40) out.resize(40);
  auto b = out.find_first_not_of('-');
  // A hyphen is written only between pieces, so npos means that no piece was found.
  if (b == std::string::npos) return "changes";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  return out;
}

// Keeps the letter case, unlike branch_slug, and gives a shorter or even empty text when the input
// runs out first.
std::string branch_suffix(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (ascii_alnum(c)) out += c;
  }
  return out;
}

Status check_branch_name(const std::string& git, const fs::path& folder, const std::string& name) {
  std::vector<std::string> remotes;
  // When this call fails the list stays empty and just the remote-name rule drops out; the other
  // rules still apply.
  if (auto r = git_run(git, folder, {"remote"})) {
    std::string_view rest = *r;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = unicode::trim(rest.substr(0, nl));
      if (!line.empty()) remotes.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  // The tests on the text come first, so a name they refuse costs no further git process.
  auto refused = [&] {
    if (name.empty()) return true;
    for (const char* p : {"refs/", "heads/", "tags/", "remotes/"})
      if (name.rfind(p, 0) == 0) return true;
    for (const auto& r : remotes)
      if (name.rfind(r + "/", 0) == 0) return true;
    // A leading hyphen would be read as an option by the git call below.
    if (name[0] == '-' || name[0] == '@') return true;
    if (name.find("@{") != std::string::npos) return true;
    if (name == "HEAD") return true;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    // Walks code points, not bytes, because the control characters U+0080 to U+009F take two bytes
    // each in UTF-8.
    for (std::size_t pos = 0; pos < name.size();) {
      char32_t c = unicode::next(name, pos);
      if (unicode::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    // With --branch git expands shorthands such as "@{-1}" and prints the resulting name, so the
    // output must equal the input. A git call that fails counts as a refusal.
    auto checked = git_run(git, folder, {"check-ref-format", "--branch", name});
    return !checked || *checked != name;
  };
  if (refused())
    return fail(ErrorCode::invalid, "\"" + name +
                                        "\" is not a usable branch name (it must not be a number, start with refs/, "
                                        "heads/, tags/, remotes/ or a remote's name, or contain @).");
  return {};
}

StatusEntry status_entry(std::string path, std::string_view xy) {
  StatusEntry e{std::move(path), "modified", false};
  if (xy.empty()) return e;
  // The first letter is the index side and the second the working tree, with '.' for unchanged:
  // ".M" is modified and not staged, "M." modified and staged.
  e.staged = xy[0] != '.';
  if (xy.size() == 1) {
    e.kind = xy[0] == 'A' ? "added" : xy[0] == 'D' ? "deleted" : "modified";
    return e;
  }
  // A deletion on either side wins over an addition, so "AD" is deleted and "AM" added, both
  // staged.
  if (xy[0] == 'D' || xy[1] == 'D') e.kind = "deleted";
  else if (xy[0] == 'A') e.kind = "added";
  return e;
}

Result<std::vector<StatusEntry>> git_status_entries(const std::string& git, const fs::path& folder) {
  const std::vector<std::string> args = {"status", "--porcelain=v2", "-z", "--untracked-files=all"};
  auto r = git_captured(git, folder, args, kGitLimit);
  if (!r) return std::move(r).take_error();
  if (!r->success) return fail(failure_text("git", args, *r));
  if (r->out_cut) return fail(ErrorCode::io, "git status listed more than 8 MiB of changes, so the list was not read.");
  const std::string text = unicode::lossy(r->out);
  // The records are views into text, which must therefore stay alive and unchanged until the
  // entries are built.
  std::vector<std::string_view> records;
  for (std::string_view rest = text; !rest.empty();) {
    auto nul = rest.find('\0');
    records.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<StatusEntry> entries;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view rec = records[i];
    if (rec.empty()) continue;
    switch (rec[0]) {
      case '1': {
        // Eight fields stand before the path, so nine parts keep a path with spaces whole; p[1]
        // holds the two status letters.
        auto p = split_parts(rec, 9);
        if (p.size() == 9) entries.push_back(status_entry(std::string(p[8]), p[1]));
        break;
      }
      case '2': {
        auto p = split_parts(rec, 10);
        if (p.size() == 10) {
          entries.push_back(status_entry(std::string(p[9]), p[1]));
          // With -z the earlier path follows as a record of its own without a type letter. It is
          // consumed here, or the loop would take its first character for a record type.
          if (i + 1 < records.size()) {
            ++i;
            entries.push_back(StatusEntry{std::string(records[i]), "deleted", !p[1].empty() && p[1][0] == 'R'});
          }
        }
        break;
      }
      case 'u': {
        // A conflict record has ten fields before the path. Its status letters are not consulted:
        // it is reported as staged in each case.
        auto p = split_parts(rec, 11);
        if (p.size() == 11) entries.push_back(StatusEntry{std::string(p[10]), "conflict", true});
        break;
      }
      case '?':
        if (rec.size() > 2) entries.push_back(StatusEntry{std::string(rec.substr(2)), "untracked", false});
        break;
      default: break;
    }
  }
  // The sort must be stable because unique keeps the first entry of a path. After "git rm --cached
  // f" git lists f as deleted and later as untracked; the deleted entry stays.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StatusEntry& a, const StatusEntry& b) { return a.path < b.path; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const StatusEntry& a, const StatusEntry& b) { return a.path == b.path; }),
                entries.end());
  return entries;
}

namespace {

// Whether each folder looked at lies inside the repository, kept for one list of paths (the
// files of one ship mostly share their folders).
using FolderAnswers = std::unordered_map<std::string, bool>;

// Every check of check_ship_paths but the submodule look-up, which needs git.
Result<std::string> check_ship_path_text(const fs::path& root, const std::string& path, FolderAnswers& folders) {
  auto refuse = [&](const char* reason, ErrorCode code = ErrorCode::outside) -> Result<std::string> {
    return fail(code, "Refusing " + path + ": " + reason + ".");
  };
  // A NUL would end the text early once it is passed on as a C string, so the path checked and the
  // path used would differ.
  if (path.find('\0') != std::string::npos) return refuse("not a file path", ErrorCode::invalid);
  // Must come before the split, which drops empty parts and would turn "/etc/x" into "etc/x".
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return refuse("it is outside the repository");
  std::vector<std::string> parts;
  // Both slashes separate, and empty and "." parts vanish: "src//./a.txt" becomes "src/a.txt". An
  // empty path yields one empty part and so ends with no parts.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    std::string_view c(path.data() + i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // Refused even where the text would stay inside, as in "a/../b", since "a" may be a symlink
    // leading elsewhere.
    if (c == "..") return refuse("it is outside the repository");
    // Case is ignored because ".GIT" opens the same folder on a case-insensitive file system.
    if (iequals_ascii(c, ".git")) return refuse("it is inside a .git folder");
    parts.emplace_back(c);
  }
  if (parts.empty()) return refuse("not a file path", ErrorCode::invalid);
  std::string rel;
  for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
  const fs::path full = root / rel;
  std::error_code ec;
  const fs::path parent = full.parent_path();
  // A parent that does not exist keeps the initial true, so a deleted file whose folder is gone
  // can still be named. An existing parent is resolved, which catches a folder symlink pointing
  // out of the root. The last part is not resolved, since git stores a symlink itself and not its
  // target.
  auto [known, fresh] = folders.try_emplace(parent.native(), true);
  if (fresh && fs::exists(parent, ec)) {
    fs::path canon = fs::canonical(parent, ec);
    known->second = !ec && files::is_within(root, canon);
  }
  if (!known->second) return refuse("it is outside the repository");
  // Any file type counts, because linked worktrees and submodules have a .git file instead of a
  // folder.
  if (fs::symlink_status(full / ".git", ec).type() != fs::file_type::not_found && !ec)
    return refuse("it is a nested git repository");
  return rel;
}

// The submodule entries (mode 160000) of an `ls-files --stage -z` listing.
std::vector<std::string> gitlinks_of(std::string_view rest) {
  std::vector<std::string> links;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    if (entry.rfind("160000", 0) == 0) {
      // The path follows the first tab; later tabs belong to the file name.
      const auto tab = entry.find('\t');
      if (tab != std::string_view::npos) links.emplace_back(entry.substr(tab + 1));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return links;
}

}  // namespace

Result<std::string> check_ship_paths(const std::string& git, const fs::path& root, const std::string& path) {
  auto refuse = [&](const char* reason, ErrorCode code = ErrorCode::outside) -> Result<std::string> {
    return fail(code, "Refusing " + path + ": " + reason + ".");
  };
  FolderAnswers folders;
  auto checked = check_ship_path_text(root, path, folders);
  if (!checked) return checked;
  const std::string& rel = *checked;
  // The "--" keeps a path with a leading hyphen from being read as an option. For a folder git
  // lists everything tracked beneath it, so one submodule there refuses the whole folder.
  auto listed = git_captured(git, root, {"ls-files", "--stage", "-z", "--", rel}, kGitLimit);
  if (listed && listed->success) {
    if (listed->out_cut) return refuse("git ls-files listed too much under it to check it", ErrorCode::io);
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      if (rest.rfind("160000", 0) == 0) return refuse("it is a nested git repository (submodule)");
      auto nul = rest.find('\0');
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return rel;
}

void drop_submodule_paths(const std::string& git, const fs::path& root,
                          std::vector<std::optional<std::string>>& checked) {
  if (std::none_of(checked.begin(), checked.end(), [](const auto& o) { return o.has_value(); })) return;
  auto listed = git_captured(git, root, {"ls-files", "--stage", "-z"}, kGitLimit, true);
  if (!listed || !listed->success) return;
  if (listed->out_cut) {
    // The part cut off could name a submodule, so no path can be kept.
    for (auto& o : checked) o.reset();
    return;
  }
  const std::vector<std::string> links = gitlinks_of(listed->out);
  if (links.empty()) return;
  // With a submodule "lib/sub", the paths "lib", "lib/sub" and "lib/sub/x.c" are cleared, while
  // "lib/sub2" stays because the character after the shared prefix must be a slash.
  for (auto& o : checked) {
    if (!o) continue;
    for (const auto& link : links)
      if (*o == link || (link.size() > o->size() && link.compare(0, o->size(), *o) == 0 && link[o->size()] == '/') ||
          (o->size() > link.size() && o->compare(0, link.size(), link) == 0 && (*o)[link.size()] == '/')) {
        o.reset();
        break;
      }
  }
}

std::vector<std::optional<std::string>> check_ship_path_list(const std::string& git, const fs::path& root,
                                                             const std::vector<std::string>& paths, bool submodules) {
  // Gets one slot per input path in the same order, so callers can pair the two lists by index.
  std::vector<std::optional<std::string>> out;
  out.reserve(paths.size());
  FolderAnswers folders;
  for (const auto& p : paths) {
    auto checked = check_ship_path_text(root, p, folders);
    out.push_back(checked ? std::optional<std::string>(*checked) : std::nullopt);
  }
  if (submodules) drop_submodule_paths(git, root, out);
  return out;
}

}  // namespace mv::ship
