#pragma once
// Deleting finished runs with everything kept for them: the rows of agent_events,
// agent_checkpoints, ship_records, threads and agent_runs (one transaction), the registry entry,
// the screenshots folder and, when asked, the run's own branch copy.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "preview/screenshots.hpp"
#include "runs/live_runs.hpp"

namespace mv::agent {

// The folder of a run's screenshots (the preview module's).
using preview::screenshots_dir;

// Called with the project's folder inside a branch copy just before the copy is removed.
using CopyFolderCallback = std::function<void(const std::string& folder)>;

// Deletes a finished run's records, screenshots and (with remove_copy) its working copy. Fails
// with ErrorCode::refused "This run is still working. Stop it first." or for a copy still in
// use, ErrorCode::not_found "That run no longer exists.", ErrorCode::io for the database.
Status delete_run(runs::LiveRuns& live, app::AppState& st, const std::string& id, bool remove_copy,
                  const CopyFolderCallback& before_removal);

// The callback every deletion passes: the copy's preview servers (static and dev) stop first.
CopyFolderCallback stop_copy_previews(app::AppHandle& app);

// A run clear_finished left, and why.
struct ClearSkip {
  std::string id;
  std::string reason;
};
struct ClearResult {
  std::uint32_t deleted = 0;
  std::vector<ClearSkip> skipped;
  json::Ordered to_json() const;  // {deleted, skipped: [{id, reason}]}
};

// Deletes every finished run (of the project, when given exactly as stored), never a copy.
ClearResult clear_finished(runs::LiveRuns& live, app::AppState& st, const std::optional<std::string>& project);

// Closes the terminals opened for the run, then those working in its removed copy.
void close_run_terminals(app::AppState& st, const std::string& run_id, const std::optional<std::string>& copy_folder);

}  // namespace mv::agent
