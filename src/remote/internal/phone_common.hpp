#pragma once
// What the phone API's handlers have in common: running a handler on the blocking pool, reading
// the path id, the query and a JSON object body, finding a run the phone may see, the saved
// projects, the agent defaults (and their cache for GET /api/me), and the text rules of activity
// entries. Private to the remote module's files (and their tests).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/projects.hpp"
#include "app/settings.hpp"
#include "base/result.hpp"
#include "remote/router.hpp"
#include "runs/live_runs.hpp"
#include "runs/records.hpp"

namespace mv::app {
class AppState;
}

namespace mv::remote {

// ---- running a handler ------------------------------------------------------------------------

// A handler whose whole work runs on the blocking pool and gives its answer; a throw is 500.
using PoolHandler = std::function<Response(const ServerState&, const Request&, const Device&)>;
DeviceHandler on_pool(PoolHandler fn);

// ---- reading the request ----------------------------------------------------------------------

// The "{id}" segment of the request path after "/api/agents/", percent-decoded.
std::string path_id(const Request& req);

// A JSON body that must be an object: the router's reader, then 422 naming `type` ("struct X").
std::variant<json::Value, Response> read_object(const Request& req, std::string_view type);

// The query's values of these keys ("+" a space, "%XX" a byte; other keys ignored), or the
// query reader's plain-text 400 when one is given twice.
std::variant<std::map<std::string, std::string>, Response> read_query(const Request& req,
                                                                      std::initializer_list<std::string_view> keys);
// "Failed to deserialize query string: <why>" (400, plain text).
Response query_refusal(std::string_view why);

// The query's `name` as a whole number; absent: `fallback`. The plain-text 400 of the query reader
// when it is not one or given twice.
std::variant<std::uint64_t, Response> query_u64(const Request& req, std::string_view name, std::uint64_t fallback);

// ---- runs and projects ------------------------------------------------------------------------

// The program's live-run registry (made on first use).
runs::LiveRuns& live_runs_of(const ServerState& s);

// The saved projects, newest first.
Result<std::vector<app::Project>> projects_newest_first(app::AppState& state);

// The run's summary as the phone sees it: `project_path` holds the saved project's name (an exact
// match of the folder), or "".
struct ProjectNames {
  std::vector<app::Project> projects;
  std::string name_of(const std::string& folder) const;
};
ProjectNames read_project_names(const ServerState& s);
json::Ordered summary_for_phone(runs::AgentSessionSummary summary, const ProjectNames& names);

// The run a run-scoped route may act on (checked id, existing run, saved project), or its refusal.
std::variant<runs::AgentSession, ApiError> find_phone_run(const ServerState& s, std::string_view id);

// ---- the agent defaults -----------------------------------------------------------------------

struct AgentDefaults {
  runs::AccessMode access = runs::AccessMode::ask;
  std::uint32_t max_steps = 25;  // 1 to 500
};
// The setting agent_defaults as the phone may use it; never fails.
AgentDefaults read_agent_defaults(app::AppState& state);

// The agent defaults as the handlers last read them, kept while the settings have not been
// written since (the settings cache's generation), so a request never waits for the database on
// the server's threads and never answers a value older than a write already answered.
class DefaultsCache {
 public:
  std::optional<AgentDefaults> fresh(const app::SettingsCache& settings) const;
  // `generation` is the settings' generation taken before the read that gave `d`.
  void put(AgentDefaults d, std::optional<std::uint64_t> generation);

 private:
  mutable std::mutex m_;  // guards both fields
  std::optional<AgentDefaults> value_;
  std::uint64_t generation_ = 0;
};

// ---- texts ------------------------------------------------------------------------------------

// At most n characters of the text, control characters dropped; nothing marks a cut.
std::string cut_chars(std::string_view text, std::size_t n);

// Equal texts, or the same object once both are resolved (links followed).
bool same_path(std::string_view a, std::string_view b);

// The trimmed id when it is 1 to 64 ASCII letters, digits, "-" or "_".
std::optional<std::string> valid_run_id(std::string_view text);

// "<action> · from phone (<name cut to 60>)" in the activity log.
void log_phone_activity(app::AppState& state, std::string_view device_name, std::string_view action);

}  // namespace mv::remote
