#pragma once
// The phone API's handlers (the routes of api_routes(); what they share is phone_common.hpp). Every handler's
// reads of the database, the files and the runs happen on the run time's blocking pool, never on
// the server's threads; the event stream reads from its cursor on the pool too, woken by each
// new event of a live run and by its poll.

#include <cstddef>
#include <string>
#include <string_view>

#include "remote/router.hpp"

namespace mv::remote {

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
