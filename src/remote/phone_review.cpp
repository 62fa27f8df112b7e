// The phone's review of a run: its changes hunk by hunk and undoing one hunk; its working copy
// and removing it (never by force).
#include "app/app_state.hpp"
#include "base/json_append.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "remote/internal/phone_text.hpp"
#include "threads/copies.hpp"
#include "threads/review.hpp"

namespace mv::remote {

namespace {

// Lists the changed hunks of one run. As in the other handlers here, find_phone_run decides first
// whether this phone may reach the run, and its ApiError becomes the reply, so the hunks are not
// read for a run it turns down.
Response agent_review(const ServerState& s, const Request& req, const Device&) {
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  auto list = threads::list_review_hunks(s.host->app_state(), live_runs_of(s), id);
  if (!list) return api_error_response(api_error(400, list.error()));
  return json_reply(json::written(std::move(*list).write()));
}

// Undoes one hunk. The whole body is checked before the run is looked up, so a malformed request
// gets its shape error even when the run id is wrong, and undo_hunk receives only values of the
// right type.
Response agent_review_undo(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct UndoReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  auto file = v.find("file");
  auto hunk = v.find("hunk_id");
  auto hash = v.find("hunk_hash");
  if (file == v.end()) return json_shape_error("missing field `file`");
  if (!file->is_string()) return json_shape_error("invalid type: `file` must be a string");
  if (hunk == v.end()) return json_shape_error("missing field `hunk_id`");
  // A value such as -1 or 2.5 is refused here, so the later get<std::uint64_t>() cannot turn a
  // negative number into a huge hunk id.
  if (!hunk->is_number_unsigned()) return json_shape_error("invalid type: `hunk_id` must be a non-negative integer");
  if (hash == v.end()) return json_shape_error("missing field `hunk_hash`");
  if (!hash->is_string()) return json_shape_error("invalid type: `hunk_hash` must be a string");
  threads::UndoConfirmed confirmed;
  for (auto [key, flag] : {std::pair{"confirm_delete", &confirmed.delete_file},
                           std::pair{"confirm_not_from_run", &confirmed.not_from_run}}) {
    auto c = v.find(key);
    // A confirmation that was not sent leaves its flag as UndoConfirmed set it; an explicit null
    // is no boolean and is refused.
    if (c == v.end()) continue;
    if (!c->is_boolean()) return json_shape_error(std::string("invalid type: `") + key + "` must be a boolean");
    *flag = c->get<bool>();
  }
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  const std::string path = file->get<std::string>();
  auto done = threads::undo_hunk(s.host->app_state(), live_runs_of(s), id, path, hunk->get<std::uint64_t>(),
                                 hash->get<std::string>(), confirmed);
  if (!done) return api_error_response(api_error(400, done.error()));
  // Logged only once undo_hunk has succeeded, with the path cut to 120 characters.
  log_phone_activity(s.host->app_state(), device.name, "undid a change in " + cut_chars(path, 120));
  return json_reply(done->to_json());
}

Response agent_thread(const ServerState& s, const Request& req, const Device&) {
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  auto info = threads::thread_info_for_run(s.host->app_state(), id);
  // A run with no thread info is a normal answer, JSON null, and not an error.
  if (!info) return json_reply(json::Value(nullptr));
  json::Ordered out = info->to_json();
  // The three folder members are blanked rather than removed, so the phone gets the same keys
  // without the computer's paths. A new path member in to_json() would need adding here.
  for (const char* folder : {"repo_root", "path", "root"}) out[folder] = "";
  return json_reply(out);
}

// Removes the run's working copy. The callback lets remove_thread_copy ask whether a live run is
// active in a folder.
Response agent_thread_remove(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct RemoveReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  bool force = false;
  if (auto f = v.find("force"); f != v.end()) {
    if (!f->is_boolean()) return json_shape_error("invalid type: `force` must be a boolean");
    force = f->get<bool>();
  }
  // Refused before the run is even looked up; further down remove_thread_copy gets a literal
  // false, so no request can pass force on.
  if (force) return api_error_response(api_error(400, "Do this on your computer."));
  const std::string id = path_id(req);
  auto source = find_phone_run(s, id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  auto& live = live_runs_of(s);
  auto done = threads::remove_thread_copy(s.host->app_state(), id, false, [&live](const std::string& folder) {
    return runs::folder_has_active_run(live, folder);
  });
  if (!done) return api_error_response(api_error(400, done.error()));
  // The call can succeed with nothing removed, and the log must not claim a removal then; the
  // reply carries `removed` and `dirty` to tell the cases apart.
  if (done->removed) log_phone_activity(s.host->app_state(), device.name, "removed an agent's working copy");
  const PhoneCleaner clean = cleaner_for(std::get<runs::AgentSession>(source).summary, live.find(id).get());
  json::Ordered out = json::Ordered::object();
  out["removed"] = done->removed;
  out["dirty"] = done->dirty;
  out["message"] = clean(done->message);
  return json_reply(out);
}

}  // namespace

const DeviceHandler api_agent_thread = on_pool(agent_thread);
const DeviceHandler api_agent_thread_remove = on_pool(agent_thread_remove);

const DeviceHandler api_agent_review = on_pool(agent_review);
const DeviceHandler api_agent_review_undo = on_pool(agent_review_undo);

}  // namespace mv::remote
