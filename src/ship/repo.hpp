#pragma once
// The small git questions asked before every copy, review and ship operation: the repository's
// top folder, branch names, the changed files, and whether a path from outside may be handed to
// git as a file of this repository. Each answers a value or one sentence for the user; nothing
// here changes the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::ship {

// One changed path of the working tree.
struct StatusEntry {
  std::string path;  // relative to the top folder, "/" separators, as git prints it
  std::string kind;  // "modified", "added", "deleted", "untracked" or "conflict"
  bool staged = false;
  json::Ordered to_json() const;
  bool operator==(const StatusEntry&) const = default;
};

// The canonical top folder of the repository that holds `folder`. Errors: "{folder} is not a
// folder.", git's missing-program text, "This project is not a git repository, so there is
// nothing to ship.", "Could not open the repo folder {top}: {error}".
Result<std::filesystem::path> git_require_repo(const std::string& git, const std::string& folder);

// Whether `folder` lies in a git repository: false for a folder git says is none (or no folder),
// the error when git could not say (it could not start, or is not installed).
Result<bool> git_is_repo(const std::string& git, const std::string& folder);

// A branch-name part of at most 40 ASCII characters, never empty ("changes" when the text has
// no ASCII letters or digits).
std::string branch_slug(std::string_view text);
// The first n ASCII letters and digits of the text.
std::string branch_suffix(std::string_view text, std::size_t n);

// Whether `name` may be used as a new branch in the repository of `folder`. The name is never
// changed; a refusal is one sentence that names it.
Status check_branch_name(const std::string& git, const std::filesystem::path& folder, const std::string& name);

// The kind and staged flag of a status entry from its two status letters.
StatusEntry status_entry(std::string path, std::string_view xy);

// The changed paths of the working tree (untracked files each by its own path), sorted by path,
// each once. A listing cut at the output cap is refused, never read in part.
Result<std::vector<StatusEntry>> git_status_entries(const std::string& git, const std::filesystem::path& folder);

// `path` (from the page, the phone or a model) as a path relative to `root` (as
// git_require_repo returned it) with "/" separators, or "Refusing {path}: {reason}.".
Result<std::string> check_ship_paths(const std::string& git, const std::filesystem::path& root,
                                     const std::string& path);
// check_ship_paths for many paths at once with one git call: each path's normalised form, or
// nothing where check_ship_paths would refuse it (a listing cut at the cap refuses them all).
// Without `submodules` the git call is left out: for a caller that already knows from its own
// listing which paths are submodules.
std::vector<std::optional<std::string>> check_ship_path_list(const std::string& git, const std::filesystem::path& root,
                                                             const std::vector<std::string>& paths,
                                                             bool submodules = true);
// The submodule step of check_ship_path_list on its answer: clears every path that is, or lies
// inside or above, a submodule of the index.
void drop_submodule_paths(const std::string& git, const std::filesystem::path& root,
                          std::vector<std::optional<std::string>>& checked);

}  // namespace mv::ship
