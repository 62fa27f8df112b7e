#pragma once
// The phone API's handlers (the routes of api_routes()) and what they share. Every handler's
// reads of the database, the files and the runs happen on the run time's blocking pool, never on
// the server's threads; the event stream reads from its cursor on the pool too, woken by each
// new event of a live run and by its poll.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "remote/router.hpp"
#include "runs/live_runs.hpp"

namespace mv::remote {

// A handler whose whole work runs on the blocking pool and gives its answer; a throw is 500.
using PoolHandler = std::function<Response(const ServerState&, const Request&, const Device&)>;
DeviceHandler on_pool(PoolHandler fn);

// The "{id}" segment of the request path after "/api/agents/", percent-decoded.
std::string path_id(const Request& req);

// True while the device list holds a device with this id.
bool device_still_paired(AuthStore& auth, const std::string& device_id);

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

runs::LiveRuns& live_runs_of(const ServerState& s);

// The run's summary as the phone sees it: `project_path` holds the saved project's name (an exact
// match of the folder), or "".
struct ProjectNames {
  std::vector<app::Project> projects;
  std::string name_of(const std::string& folder) const;
};
ProjectNames read_project_names(const ServerState& s);
json::Ordered summary_for_phone(runs::AgentSessionSummary summary, const ProjectNames& names);

// Run-scoped checks: the run (checked id, existing run, saved project), or its refusal.
std::variant<runs::AgentSession, ApiError> resolve_phone_source(const ServerState& s, std::string_view id);

// Handlers of runs.
extern const DeviceHandler api_agents_list;
extern const DeviceHandler api_agent_get;
extern const DeviceHandler api_agent_events;
extern const DeviceHandler api_agents_start;
extern const DeviceHandler api_agent_stop;
extern const DeviceHandler api_agent_resume;
extern const DeviceHandler api_agent_follow_up;
extern const DeviceHandler api_agent_screenshot;
extern const DeviceHandler api_agent_review;
extern const DeviceHandler api_agent_thread;
extern const DeviceHandler api_agent_thread_remove;
extern const DeviceHandler api_agent_review_undo;
extern const DeviceHandler api_agent_delete;
extern const DeviceHandler api_agents_clear_finished;

// The chat's cancel key of a phone: "remote:<device id>:<chat id trimmed, or "chat" when it is
// not 1 to 64 letters, digits, "-" or "_">".
std::string phone_chat_key(std::string_view device_id, std::string_view chat_id);
std::size_t running_phone_chats(const ServerState& s);
// Every phone chat's model call is asked to stop (the server stops).
void cancel_phone_chats(const ServerState& s);
extern const DeviceHandler api_chat;
extern const DeviceHandler api_chat_cancel;

// The last component of a path ("/" and "\\" both separate); "" for "..", "." or a root.
std::string last_component(std::string_view path);
// A local remote address ("/..." or "file://...") as its last component; others unchanged.
std::string shorten_local_remote(std::string_view url);
extern const DeviceHandler api_ship_info;
extern const DeviceHandler api_ship_diff;
extern const DeviceHandler api_ship_is_repo;
extern const DeviceHandler api_ship_records;
extern const DeviceHandler api_ship_draft;
extern const DeviceHandler api_ship_plan;
extern const DeviceHandler api_ship_execute;

// Handlers of the account, the approvals and the catalogue.
extern const DeviceHandler api_approvals;
extern const DeviceHandler api_approvals_resolve;
extern const DeviceHandler api_usage;
extern const DeviceHandler api_projects;
extern const DeviceHandler api_models;
extern const DeviceHandler api_harnesses;

}  // namespace mv::remote
