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

// One run as find_run gives it: copies owned by the caller.
struct RunDetail {
  AgentConfig config;
  AgentSession session;
  std::vector<Checkpoint> checkpoints;  // in the order taken
};

namespace run_store {
// The stored summaries of all runs but `leave_out`, newest first; rows that do not read are
// skipped, a failing query gives an empty list. The caller holds the database lock.
std::vector<AgentSessionSummary> run_summaries_select(app::Connection& db, const std::set<std::string>& leave_out);
// Every run's summary, live and stored, once each, newest first. Takes the registry lock, then
// the database lock, never both at once.
std::vector<AgentSessionSummary> list_runs(app::AppState& app, const LiveRuns& runs);
// The run with its configuration and checkpoints, or "No agent session with id {id}.".
Result<RunDetail> find_run(app::AppState& app, const LiveRuns& runs, const std::string& id);
}  // namespace run_store

// The summaries of the live runs, newest first.
std::vector<AgentSessionSummary> live_summaries(const LiveRuns& runs);
// One run, from the live run when there is one, else from the store (nothing when neither has it).
std::optional<AgentSession> get_session(app::AppState& app, const LiveRuns& runs, const std::string& id);
// The same with one page of the events (run_page, load_session_page): what the page and the phone
// read, so an answer stays bounded whatever the run's length.
std::optional<AgentSession> get_session_page(app::AppState& app, const LiveRuns& runs, const std::string& id,
                                             const EventsAsk& ask);

// What the preview looks at: the project-relative paths ("/" separators) of the files a run's
// file tool calls and file events named inside `project`, each once, ordered by its latest
// change; an undo note forgets all before it. Not the run's changed files, which are
// run_store::changed_files_of_events.
std::vector<std::string> changed_files(const std::vector<StoredEvent>& events, const std::string& project);

}  // namespace mv::runs
