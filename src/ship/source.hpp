#pragma once
// Which folder a ship request (and every other request about a run's changes) really works on:
// the run's branch copy when it has one, else the project folder.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::ship {

// What to ship from, as the page sends it.
struct Source {
  std::string project_path;
  std::optional<std::string> run_id;
  std::vector<std::string> hint_paths;
  std::optional<std::string> task;
  std::optional<std::string> branch;
  static Source from_json(const json::Ordered& v);
};

// The folder to work in: project_path exactly as sent for no run, an empty run id or a run
// without a copy; the canonical project folder for an arena ("arena:...", checked like any
// folder); otherwise run_copy_folder's answer.
Result<std::string> resolve_ship_source(app::AppState& st, const std::optional<std::string>& run_id,
                                        const std::string& project_path);

// The canonical folder a run works in: its copy (joined with its sub-folder) or, for a run
// without one, the project folder. A removed copy is refused with a sentence that names its
// branch. The caller holds the database lock.
Result<std::string> run_copy_folder(app::Connection& db, const std::string& run_id, const std::string& project_path);

}  // namespace mv::ship
