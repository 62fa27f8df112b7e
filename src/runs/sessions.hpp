#pragma once
// Reading runs: one run as an AgentSession (from the live run when there is one, rebuilt from
// the tables otherwise), the run list that merges live and stored runs, the look-up of one run
// with its configuration and checkpoints, and the files a run changed. The registry lock and
// the database lock are never held together.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs {

struct RunDetail {
  AgentConfig config;
  AgentSession session;
  std::vector<Checkpoint> checkpoints;
};

namespace run_store {
// A stored run as a session (the caller holds the database lock); nothing when it is missing. Its
// changed files are those its events name (emptied by an undo note) and those whose checkpoints
// are still stored.
std::optional<AgentSession> load_session(app::Connection& db, const std::string& id);
// The stored summaries of all runs but `leave_out`, newest first.
std::vector<AgentSessionSummary> run_summaries_select(app::Connection& db, const std::set<std::string>& leave_out);
// Every run's summary, live and stored, once each, newest first.
std::vector<AgentSessionSummary> list_runs(app::AppState& app, const LiveRuns& runs);
// The run with its configuration and checkpoints, or "No agent session with id {id}.".
Result<RunDetail> find_run(app::AppState& app, const LiveRuns& runs, const std::string& id);
}  // namespace run_store

// The summaries of the live runs, newest first.
std::vector<AgentSessionSummary> live_summaries(const LiveRuns& runs);
// One run, or nothing when there is no such run.
std::optional<AgentSession> get_session(app::AppState& app, const LiveRuns& runs, const std::string& id);

// The project-relative paths ("/" separators) of the files a run's tool calls and file events
// changed, each once, ordered by its latest change.
std::vector<std::string> changed_files(const std::vector<StoredEvent>& events, const std::string& project);

}  // namespace mv::runs
