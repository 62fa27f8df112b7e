#pragma once
// Carrying out a shown ship plan: refuse while an agent works in the folder, refuse a plan that
// is not the one shown or that the repository no longer produces, then commit, push and open or
// update the pull request, stopping at the first failure and recording every commit.
//
// The whole sequence from the rebuild of the plan to the last step holds the repository's lock,
// so two executions on one repository (a double click, desktop and phone) never interleave; the
// second one then finds HEAD moved and is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"
#include "ship/records.hpp"
#include "ship/remote.hpp"

namespace mv::ship {

// The failed commit step's detail when git has no name or e-mail to commit under.
inline constexpr std::string_view kNoGitIdentity =
    "Git does not know who you are yet, so it cannot commit. Set your name and e-mail once in a terminal, then "
    "press the same button again:\n"
    "git config --global user.name \"Your Name\"\n"
    "git config --global user.email \"you@example.com\"";

// One step as the page shows it: its name, its state ("done", "failed", "skipped") and detail.
struct ShipStep {
  std::string name;
  std::string state;
  std::string detail;
};

// What an execution did, step by step; `error` is the first failure's sentence.
struct ShipResult {
  std::vector<ShipStep> steps;
  std::optional<std::string> commit_sha;
  std::optional<PrInfo> pr;
  std::optional<std::string> error;
  json::Ordered to_json() const;
};

// Stages the chosen files (deletions included), refuses anything else staged, and commits with
// the message (amending when asked). The repository's hooks run.
Status commit_selected(const std::vector<std::string>& files, const std::string& message, bool amend,
                       const std::filesystem::path& folder, const std::string& git);
// Puts the index back after a failed commit.
void restore_index(const std::string& git, const std::filesystem::path& folder, const std::optional<std::string>& tree,
                   const std::vector<std::string>& staged_before, const std::vector<std::string>& files);
Result<std::string> head_sha(const std::string& git, const std::filesystem::path& folder);

// Runs the shown plan (see above), on the calling thread, under the repository's lock. Fails with
// ErrorCode::refused while an agent works in the folder ("An agent is still working in this
// folder. Wait for it to finish, then ship.") or when the plan changed ("This plan was changed
// after you looked at it. Open SHIP again to review it."); a failed step is in the result.
Result<ShipResult> execute_ship_plan(app::AppState& st, const runs::LiveRuns& runs, const GitPrograms& progs, Req req,
                                     const Plan& shown, const std::string& shown_hash);

}  // namespace mv::ship
