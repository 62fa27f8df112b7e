#pragma once
// The ship panel's two read-only questions: one file's whole change as diff text, and whether a
// project (or a run's working folder) is in a git repository at all.

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/result.hpp"

namespace mv::ship {

// The longest diff shown; a longer one is cut at a character boundary and ends in the cut note.
inline constexpr std::size_t kFileDiffMax = 204800;

// The change of `path` against HEAD (a file git does not know yet: its whole text as added).
Result<std::string> file_diff(app::AppState& st, const std::string& git, const std::string& project_path,
                              const std::string& path, const std::optional<std::string>& run_id);

// Whether the project (or the run's folder) lies in a git repository. Fails only when git could
// not say (it could not start: a process or descriptor limit, no git installed).
Result<bool> ship_is_repo(app::AppState& st, const std::string& git, const std::string& project_path,
                          const std::optional<std::string>& run_id);

}  // namespace mv::ship
