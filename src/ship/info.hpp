#pragma once
// What the ship panel shows before the user decides: the repository, its branches and changed
// files (those the run touched marked), a suggested branch, origin and gh, whether the last
// commit may be amended, the open pull request, this run's shipped commits and the draft model.
// Only reads.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"
#include "ship/remote.hpp"
#include "ship/repo.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"

namespace mv::ship {

// A changed file, and whether the run changed it.
struct ShipFile {
  StatusEntry entry;
  bool from_run = false;
};

// Everything the SHIP panel shows of a repository.
struct ShipInfo {
  std::string root;
  std::optional<std::string> branch;
  std::string default_branch;
  std::string suggested_branch;
  std::optional<std::string> remote_url;  // without credentials; absent: no origin
  std::string remote_display;
  std::optional<GhState> gh;
  std::vector<ShipFile> files;
  bool recorded = false;
  std::vector<std::string> bases;
  std::optional<std::pair<std::string, std::string>> amend;  // short id, subject
  std::optional<std::string> amend_note;
  std::optional<std::string> repo;
  std::optional<std::string> text_model;
  bool text_model_cloud = false;
  std::optional<PrInfo> existing_pr;
  std::vector<ShipRecord> records;
  std::optional<ShipRecord> unpushed;  // this run's commit at HEAD whose push has not gone through
  std::string task;
  json::Ordered to_json() const;
};

// Reads the repository's state for the panel (git and gh run on the calling thread: never the
// window's). Fails with the sentence of a folder that cannot be resolved or is no repository.
Result<ShipInfo> gather_ship_info(app::AppState& st, const runs::LiveRuns& runs, const GitPrograms& progs,
                                  Source source);

}  // namespace mv::ship
