/*
 * Takes snapshots of a work tree through git and compares them. git_changes maps the paths git
 * reports to signatures, changed_paths finds where two such maps differ, and folder_changes
 * narrows the result to one folder and names the kind of change. git_present joins the tracked
 * files with a snapshot, so that PresentBefore can later tell whether a file was there. When git
 * fails the snapshot functions return nothing, not an empty result.
 */
#include "cli/changes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/unicode.hpp"
#include "cli/internal/dialects.hpp"
#include "ship/proc.hpp"

namespace mv::cli {

namespace {

std::optional<std::string> git_line(const std::string& folder, const std::vector<std::string>& args) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  auto out = ship::git_captured_isolated("git", folder, args, kGitCheckLimit);
  if (!out || !out->success) return std::nullopt;
  std::string line(unicode::trim(unicode::lossy(out->out)));
  if (line.empty()) return std::nullopt;
  return line;
}

std::string signature(const std::string& full) {
  // lstat signs a link itself, not its target. The nanoseconds are padded to nine digits, so 5 ns
  // after second 1000 reads "1000.000000005".
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return "gone";
  char when[48];
  std::snprintf(when, sizeof when, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + when;
}

}  // namespace

std::optional<std::string> git_toplevel(const std::string& folder) {
  return git_line(folder, {"rev-parse", "--show-toplevel"});
}

std::optional<std::string> git_head(const std::string& folder) {
  // --verify makes git fail where HEAD names no commit, and git_line turns that into nothing.
  return git_line(folder, {"rev-parse", "--verify", "--quiet", "HEAD"});
}

std::optional<ChangeMap> git_changes(const std::string& folder, std::set<std::string>* untracked) {
  auto top = git_toplevel(folder);
  if (!top) return std::nullopt;
  // -z keeps unusual names unquoted, and -uall lists the files inside an untracked folder one by
  // one instead of the folder.
  auto out = ship::git_captured_isolated("git", *top, {"status", "--porcelain", "-z", "-uall"}, kGitCheckLimit);
  if (!out || !out->success) return std::nullopt;
  ChangeMap map;
  for (std::string piece : ship::nul_entries(unicode::lossy(out->out))) {
    const bool new_file = piece.starts_with("?? ");
    if (piece.size() > 3 && piece[2] == ' ') piece.erase(0, 3);
    if (new_file && untracked) untracked->insert(piece);
    map[piece] = signature(*top + "/" + piece);
  }
  return map;
}

std::optional<PresentBefore> git_present(const std::string& top, const ChangeMap& before) {
  auto out = ship::git_captured_isolated("git", top, {"ls-files", "-z", "--cached"}, kGitCheckLimit);
  // A list cut at the output cap would call files it left out new.
  if (!out || !out->success || out->out_cut) return std::nullopt;
  std::set<std::string> paths;
  for (std::string& piece : ship::nul_entries(unicode::lossy(out->out))) paths.insert(std::move(piece));
  // The index still lists a tracked file deleted from disk, and does not list untracked ones; the
  // snapshot corrects both.
  for (const auto& [path, sig] : before) {
    if (sig == "gone") paths.erase(path);
    else paths.insert(path);
  }
  return PresentBefore(top, std::move(paths));
}

bool PresentBefore::existed(const std::string& root, const std::string& path) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(root) / path;
  // git names the top folder through links; the tool may write through one.
  if (auto real = fs::weakly_canonical(full, ec); !ec) full = real;
  auto rel = inside_root(top_, full.string());
  if (!rel || rel->empty()) return true;
  if (paths_.count(*rel)) return true;
  // check-ignore refuses the literal pathspecs the runner sets; ls-files names an ignored file.
  auto ignored = ship::git_captured_isolated(
      "git", top_, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--", *rel}, kGitCheckLimit);
  // ls-files succeeds with empty output when the file is not ignored, so the output decides.
  return ignored && ignored->success && !ignored->out.empty();
}

std::vector<std::string> changed_paths(const ChangeMap& before, const ChangeMap& after) {
  std::set<std::string> paths;
  const auto differing = [&](const ChangeMap& a, const ChangeMap& b) {
    for (const auto& [path, sig] : a) {
      auto it = b.find(path);
      if (it == b.end() || it->second != sig) paths.insert(path);
    }
  };
  // The first pass finds altered signatures and paths that left the map, the second those that
  // only `after` holds.
  differing(before, after);
  differing(after, before);
  return {paths.begin(), paths.end()};
}

std::vector<GitFileChange> folder_changes(const ChangeMap& before, const ChangeMap& after,
                                          const std::set<std::string>& untracked, const std::string& top,
                                          const std::string& folder) {
  // git names the top folder through links; the run's folder may be written through one.
  std::error_code ec;
  std::string root = folder;
  if (auto real = std::filesystem::canonical(folder, ec); !ec) root = real.string();
  std::vector<GitFileChange> out;
  for (const auto& path : changed_paths(before, after)) {
    auto rel = inside_root(root, top + "/" + path);
    if (!rel || rel->empty()) continue;
    const auto now = after.find(path);
    // Stays for a tracked file that was clean before: it is absent from `before`, yet not in
    // `untracked` either.
    std::string kind = "modified";
    if (now == after.end() || now->second == "gone") kind = "deleted";
    else if (!before.count(path) && untracked.count(path)) kind = "created";
    out.push_back({std::move(*rel), std::move(kind)});
  }
  return out;
}

std::optional<std::string> read_only_violation(const std::string& name, const std::vector<std::string>& paths,
                                               const std::optional<std::string>& head_before,
                                               const std::optional<std::string>& head_after) {
  // Changed paths take precedence: the commit is looked at only when there are none.
  if (!paths.empty()) {
    std::string list;
    for (std::size_t i = 0; i < paths.size() && i < 10; ++i) {
      if (i) list += ", ";
      list += paths[i];
    }
    if (paths.size() > 10) list += " and " + std::to_string(paths.size() - 10) + " more";
    return name + " changed files in Read only mode: " + list + ". Use git to review or undo them.";
  }
  // A missing commit differs from any commit, so the first one in a new repository is reported
  // with "none" as the old one.
  if (head_before != head_after) {
    const auto shortened = [](const std::optional<std::string>& h) {
      return h ? h->substr(0, 12) : std::string("none");
    };
    return name + " made a commit in Read only mode (" + shortened(head_before) + " → " + shortened(head_after) +
           "). Use git to review or undo it.";
  }
  return std::nullopt;
}

}  // namespace mv::cli
