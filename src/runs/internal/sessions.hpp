#pragma once
// The stored session reader, which the run model's readers share and the store's tests check.

#include <optional>
#include <string>

#include "app/database.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs::run_store {

// A stored run as a session (the caller holds the database lock); nothing when it is missing. Its
// changed files are changed_files_of_events' and those whose checkpoints are still stored.
std::optional<AgentSession> load_session(app::Connection& db, const std::string& id);
// The same with one page of its events (run_page's cut); the meter and changed files are still
// the whole run's, reckoned without holding its events.
std::optional<AgentSession> load_session_page(app::Connection& db, const std::string& id, const EventsAsk& ask);

}  // namespace mv::runs::run_store
