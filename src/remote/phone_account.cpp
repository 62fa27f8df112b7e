// The phone's approvals and catalogue: the approval queue and its answers, usage, the saved
// projects, the models and the agent harnesses.
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "cli/detect.hpp"
#include "providers/all_models.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "remote/internal/phone_text.hpp"
#include "runs/approvals.hpp"
#include "usage/summary.hpp"

namespace mv::remote {

namespace {

Response refuse(unsigned status, std::string_view message) { return api_error_response(api_error(status, message)); }

// The caller gets a plain reference, so it relies on the registry keeping the object alive after
// this call. The first call makes the store and later calls find the same one, which is how
// approvals and approvals_resolve see the same decisions.
runs::FlowDecisions& decisions_of(const ServerState& s) {
  app::StateRegistry& states = s.host->app().states();
  const ChangeSignal changed = app::work_signal(states);  // not inside make(): that runs under the registry's lock
  return *states.get_or_manage<runs::FlowDecisions>([&] { return std::make_shared<runs::FlowDecisions>(changed); });
}

// The queue's texts as the phone may see them: an agent's against its run's folders.
runs::PendingApproval for_phone(runs::PendingApproval a, runs::LiveRuns& live) {
  // An approval with no session, or whose run is no longer found in `live`, goes through a cleaner
  // that was given no folders.
  PhoneCleaner clean;
  if (a.session_id) {
    if (auto run = live.find(*a.session_id)) clean = PhoneCleaner({run->root, run->config.project_path});
  }
  // Only these three texts are rewritten. The id, kind and tool pass as they are, and the id must,
  // since the phone sends it back and approvals_resolve compares it with the queue's.
  a.summary = clean(a.summary);
  a.detail = clean(a.detail);
  a.source = clean(a.source);
  return a;
}

Response approvals(const ServerState& s, const Request&, const Device&) {
  auto& live = live_runs_of(s);
  json::Ordered out = json::Ordered::array();
  for (auto& a : runs::pending_list(live, decisions_of(s))) out.push_back(for_phone(std::move(a), live).to_json());
  return json_reply(out);
}

// Checks the body's shape, takes one snapshot of the queue, looks up the entry for the shell rule
// and the log text, and only then hands the answer to runs::resolve.
Response approvals_resolve(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct ResolveReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  auto id = v.find("id");
  auto allow = v.find("allow");
  if (id == v.end()) return json_shape_error("missing field `id`");
  if (!id->is_string()) return json_shape_error("invalid type: `id` must be a string");
  if (allow == v.end()) return json_shape_error("missing field `allow`");
  if (!allow->is_boolean()) return json_shape_error("invalid type: `allow` must be a boolean");
  const std::string key = id->get<std::string>();
  const bool yes = allow->get<bool>();
  auto& live = live_runs_of(s);
  auto& decisions = decisions_of(s);
  // The same snapshot serves the shell check and runs::resolve, so the entry that was checked is
  // the one that is answered. Reading the queue a second time could give a different list.
  const auto queue = runs::pending_list(live, decisions);
  std::string description;
  // An id that is not in the queue is not refused here: `description` stays empty and the decision
  // is left to runs::resolve.
  for (const auto& a : queue) {
    if (a.id != key) continue;
    // A shell step runs a command nobody at the computer has seen: only the computer allows it.
    if (a.kind == "shell" && yes) return refuse(403, "Approve shell steps on the computer.");
    // A shell step reaches this point only when it is being denied. The text comes from the
    // cleaned copy, with the tool cut to 60 characters and the source to 120.
    const auto shown = for_phone(a, live);
    description = cut_chars(shown.tool, 60) + " (" + cut_chars(shown.source, 120) + ")";
    break;
  }
  // A failure here is a 409: the request was well formed but could not be applied to the queue as
  // it stood.
  auto done = runs::resolve(queue, key, yes, live, decisions);
  if (!done.ok()) return refuse(409, done.error());
  // Written only after runs::resolve succeeded, so a refused answer leaves no "approved" or
  // "denied" line in the log.
  s.host->app_state().activity_log("info", "remote",
                                   "[" + device.name + "] " + (yes ? "approved " : "denied ") + description);
  json::Value out = json::Value::object();
  out["ok"] = true;
  return json_reply(out);
}

Response usage(const ServerState& s, const Request&, const Device&) {
  auto sum = usage::usage_summary(s.host->app_state());
  if (!sum) return refuse(500, sum.error());
  return json_reply(sum->to_json());
}

Response projects(const ServerState& s, const Request&, const Device&) {
  auto list = projects_newest_first(s.host->app_state());
  if (!list) return refuse(500, list.error());
  json::Value out = json::Value::array();
  // `path` is sent empty on purpose of the reply's shape: the key is there, but the folder on the
  // computer is not told.
  for (const auto& p : *list)
    out.push_back(json::Value{{"added_at", p.added_at}, {"id", p.id}, {"name", p.name}, {"path", ""}});
  return json_reply(out);
}

// As the desktop's list_all_models: a provider's refused or cut listing is told, not an empty list.
Response models(const ServerState& s, const Request&, const Device&) {
  auto list = providers::answer_all_models(s.host->app_state());
  if (!list) return refuse(503, list.error());
  json::Ordered out = json::Ordered::array();
  for (const auto& m : *list) out.push_back(m.to_json());
  return json_reply(out);
}

// Harnesses that are not installed are listed too, told apart by `installed`. As with the
// projects, `path` keeps its key but carries no value, here null.
Response harnesses(const ServerState&, const Request&, const Device&) {
  json::Value out = json::Value::array();
  for (const auto& h : cli::harness_list()) {
    // This fixed list alone decides the flag, so a harness newly added to the enum is reported as
    // not experimental until it is named here.
    const bool experimental = h.harness == runs::Harness::cursor || h.harness == runs::Harness::opencode ||
                              h.harness == runs::Harness::grok || h.harness == runs::Harness::antigravity;
    out.push_back(json::Value{{"experimental", experimental},
                              {"harness", runs::harness_id(h.harness)},
                              {"installed", h.installed},
                              {"name", cli::display_name(h.harness)},
                              {"path", nullptr}});
  }
  return json_reply(out);
}

}  // namespace

// A `const` at namespace scope is local to its file by default; the `extern` declarations in
// phone_api.hpp are what let other files link to these, so that include must stay. on_pool only
// wraps the function here, and nothing runs until a request comes.
const DeviceHandler api_approvals = on_pool(approvals);
const DeviceHandler api_approvals_resolve = on_pool(approvals_resolve);
const DeviceHandler api_usage = on_pool(usage);
const DeviceHandler api_projects = on_pool(projects);
const DeviceHandler api_models = on_pool(models);
const DeviceHandler api_harnesses = on_pool(harnesses);

}  // namespace mv::remote
