// The phone's ship queries: what shipping a run would work on, one changed file's diff, whether
// the run's folder is a repository, and the run's ship records. The repository folder and local
// remote addresses go out as their last component only.
#include "app/app_state.hpp"
#include "base/unicode.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "ship/draft.hpp"
#include "ship/draft_text.hpp"
#include "ship/execute.hpp"
#include "ship/file_diff.hpp"
#include "ship/info.hpp"
#include "ship/plan.hpp"
#include "ship/records.hpp"
#include "ship/remote.hpp"
#include "ship/repo.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"

namespace mv::remote {

// Cuts after the last slash or backslash, so "/home/a/proj" gives "proj" and a text with no
// separator comes back whole. A path that ends in a separator gives an empty string, as nothing
// follows the cut.
std::string last_component(std::string_view path) {
  const std::string text = unicode::lossy(path);
  const auto cut = text.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  // "." and ".." name no folder of their own, so they are answered as empty and callers must
  // accept an empty result.
  return last == ".." || last == "." ? std::string() : last;
}

std::string shorten_local_remote(std::string_view url) {
  if (!url.starts_with("/") && !url.starts_with("file://")) return std::string(url);
  while (url.starts_with("file://")) url.remove_prefix(7);
  return last_component(url);
}

namespace {

// Credentials out of a text the engine wrote (a step's detail, its error).
std::string llm_clean(std::string_view text) { return api_error(400, text).message; }

struct ShipQuery {
  std::string run_id;
  std::optional<std::string> branch, path;
};

// Reads the query of the GET handlers. A refusal from read_query is handed on as it is; run_id is
// the one field required here, because whether a path is needed depends on the handler and is
// decided in ship_run.
std::variant<ShipQuery, Response> ship_query(const Request& req) {
  auto q = read_query(req, {"run_id", "branch", "path"});
  if (auto* r = std::get_if<Response>(&q)) return std::move(*r);
  auto& m = std::get<0>(q);
  if (!m.contains("run_id")) return query_refusal("missing field `run_id`");
  ShipQuery out;
  out.run_id = m["run_id"];
  // branch and path stay nullopt when the query lacks them, which keeps "not given" apart from
  // "given but empty".
  if (m.contains("branch")) out.branch = m["branch"];
  if (m.contains("path")) out.path = m["path"];
  return out;
}

Response refuse(unsigned status, std::string_view message) { return api_error_response(api_error(status, message)); }

// The query and the run it names, or the refusal.
std::variant<std::pair<ShipQuery, runs::AgentSession>, Response> ship_run(const ServerState& s, const Request& req,
                                                                          bool need_path = false) {
  auto q = ship_query(req);
  if (auto* r = std::get_if<Response>(&q)) return std::move(*r);
  auto& query = std::get<ShipQuery>(q);
  // An absent and an empty path are refused alike, and before the run is looked up. ship_diff
  // relies on this check when it dereferences q.path without testing it.
  if (need_path && (!query.path || query.path->empty())) return refuse(400, "Which file?");
  auto source = find_phone_run(s, query.run_id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  // Both halves are moved into the pair, so query and source must not be read after this line.
  return std::pair{std::move(query), std::get<runs::AgentSession>(std::move(source))};
}

ship::GitPrograms programs(const ServerState& s) {
  const auto p = s.host->git_programs();
  return ship::GitPrograms{p.git, p.gh};
}

// A ship record as the phone sees it: the repository by its last component, a refused push's
// text through the phone's cleaner.
void for_phone(ship::ShipRecord& r) {
  // Changes the record in place, so it has to run before the record's to_json. Running it twice
  // leaves the root as it is: the last component of "proj" is "proj" again.
  r.root = last_component(r.root);
  if (r.push_error) r.push_error = llm_clean(*r.push_error);
}

// Gathers everything with full paths first and shortens the finished answer afterwards, since the
// engine needs the real folder and addresses to do its work.
Response ship_info(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  ship::Source source;
  source.run_id = q.run_id;
  // The folder comes from the stored run and not from the query; the branch is the only part of
  // the source that the phone chooses, and it stays nullopt when it sent none.
  source.project_path = run.summary.project_path;
  source.branch = q.branch;
  auto info = ship::gather_ship_info(s.host->app_state(), live_runs_of(s), programs(s), source);
  if (!info) return refuse(400, info.error());
  info->root = last_component(info->root);
  if (info->remote_url) {
    info->remote_url = shorten_local_remote(*info->remote_url);
    info->remote_display = shorten_local_remote(info->remote_display);
  }
  for (auto& r : info->records) for_phone(r);
  // unpushed may be empty. It is cleaned through its own member, without counting on the loop
  // above having reached it.
  if (info->unpushed) for_phone(*info->unpushed);
  return json_reply(info->to_json());
}

// Narrows the request step by step before a diff is made: a path must be given, must not be a
// secret file, and must be among the entries git reports as changed in the run's repository. Each
// failing step ends the request with its own text.
Response ship_diff(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req, true);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  const std::string& path = *q.path;
  // Judged by the path alone, ahead of any work on the repository, so the answer is the same
  // whether or not the file exists or has changed.
  if (ship::is_secret_file(path))
    return refuse(400, "Keys and .env files are not shown on the phone. Open them on your computer.");
  app::AppState& st = s.host->app_state();
  const std::string git = s.host->git_programs().git;
  auto folder = ship::resolve_ship_source(st, q.run_id, run.summary.project_path);
  if (!folder) return refuse(400, folder.error());
  auto root = ship::git_require_repo(git, *folder);
  if (!root) return refuse(400, root.error());
  auto entries = ship::git_status_entries(git, *root);
  if (!entries) return refuse(400, entries.error());
  bool changed = false;
  // The compare is exact text against the paths in the status entries: with "src/a.cpp" in the
  // list, "./src/a.cpp" and "../src/a.cpp" are both refused. This is what limits the request to
  // changed files, so it must stay ahead of file_diff.
  for (const auto& e : *entries) changed = changed || e.path == path;
  if (!changed) return refuse(400, "That file is not one of the changed files.");
  auto diff = ship::file_diff(st, git, run.summary.project_path, path, q.run_id);
  if (!diff) return refuse(400, diff.error());
  return json_reply(json::Value(*diff));
}

// Answers a bare JSON true or false. A folder that cannot be resolved counts as "not a repository"
// and gives false, while a check that could not be carried out is a 500, so the phone can tell the
// two apart.
Response ship_is_repo(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  auto folder = ship::resolve_ship_source(s.host->app_state(), q.run_id, run.summary.project_path);
  if (!folder) return json_reply(json::Value(false));
  auto yes = ship::git_is_repo(s.host->git_programs().git, *folder);
  if (!yes) return refuse(500, yes.error());
  return json_reply(json::Value(*yes));
}

Response ship_records(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  // The id is copied out as a plain string for the lambda below to use.
  const std::string run_id = std::get<0>(got).first.run_id;
  // Only the listing runs inside the database callback; cleaning and serializing work on the
  // returned records after it has ended.
  auto records = s.host->app_state().db.with([&](app::Connection& db) { return ship::list_ship_records(db, run_id); });
  // Made as an array from the start, so a run without records answers [] and not null.
  json::Ordered out = json::Ordered::array();
  for (auto& r : records) {
    for_phone(r);
    out.push_back(r.to_json());
  }
  return json_reply(out);
}

// ---- actions ----------------------------------------------------------------------------------

// The body as an ordered value for the engine's readers (the router's reader checked it first).
std::variant<json::Ordered, Response> ordered_body(const Request& req) {
  // The body is parsed twice: read_json_body applies the request checks and its refusals, and the
  // second parse below builds the ordered value from the same bytes.
  auto body = read_json_body(req);
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  // Arrays, strings and numbers are valid JSON too, but the field readers used by the callers work
  // on an object.
  if (!std::get<json::Value>(body).is_object()) return json_shape_error("invalid type: expected an object");
  try {
    return json::Ordered::parse(req.body);
  } catch (const std::exception& e) {
    return plain_text(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

// The request completed from its run: the run's own project folder, the device label.
std::variant<ship::Req, Response> require_run_id(const ServerState& s, ship::Req req, std::string via) {
  // A missing and an empty id get the same refusal. After this check the id can be dereferenced,
  // here and in the callers.
  if (!req.run_id || req.run_id->empty()) return refuse(400, "Which run?");
  auto source = find_phone_run(s, *req.run_id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  // Overwrites whatever project_path the body carried, and via likewise below, so a phone can
  // choose a run but not a folder or a device label.
  req.project_path = std::get<runs::AgentSession>(source).summary.project_path;
  req.via = std::move(via);
  return req;
}

// Drafts the commit and pull request texts from a template. The reply has fixed parts: note is
// null and source is "template" whatever the run holds.
Response ship_draft(const ServerState& s, const Request& http, const Device&) {
  auto body = ordered_body(http);
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Ordered& v = std::get<json::Ordered>(body);
  ship::Source source;
  std::vector<std::string> files;
  try {
    // The readers throw on a missing or wrongly typed field, and the catch turns that into a shape
    // error. run_id is required; files falls back to an empty list and branch to nullopt.
    json::Fields f(v, "struct DraftReq");
    source.run_id = f.req<std::string>("run_id");
    files = f.opt_or<std::vector<std::string>>("files", {});
    source.branch = f.opt<std::string>("branch");
  } catch (const std::exception& e) { return json_shape_error(e.what()); }
  // run_id can be dereferenced because the required read above either set it or threw.
  auto run = find_phone_run(s, *source.run_id);
  if (auto* e = std::get_if<ApiError>(&run)) return api_error_response(*e);
  source.project_path = std::get<runs::AgentSession>(run).summary.project_path;
  auto ctx =
      ship::ship_draft_context(s.host->app_state(), live_runs_of(s), s.host->git_programs().git, source, files, false);
  if (!ctx) return refuse(400, ctx.error());
  const ship::ShipDraft d = ship::template_draft(*ctx, std::nullopt);
  return json_reply(json::Value{{"commit_message", d.commit_message},
                                {"note", nullptr},
                                {"pr_body", d.pr_body},
                                {"pr_title", d.pr_title},
                                {"source", "template"}});
}

// Builds the plan that the phone shows before shipping. What it receives is shortened, so the plan
// it later sends back lacks the real root and local addresses; ship_execute puts those in again.
Response ship_plan(const ServerState& s, const Request& http, const Device&) {
  auto body = ordered_body(http);
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  ship::Req req;
  try {
    req = ship::Req::from_json(std::get<json::Ordered>(body));
  } catch (const std::exception& e) { return json_shape_error(e.what()); }
  // A plan carries no device label, hence the empty via; ship_execute passes the device's name.
  auto done = require_run_id(s, std::move(req), "");
  if (auto* r = std::get_if<Response>(&done)) return std::move(*r);
  ship::Req& q = std::get<ship::Req>(done);
  auto folder = ship::resolve_ship_source(s.host->app_state(), q.run_id, q.project_path);
  if (!folder) return refuse(400, folder.error());
  // The plan is built on the resolved folder, which replaces the stored project path that
  // require_run_id filled in.
  q.project_path = *folder;
  auto plan = ship::build_ship_plan(programs(s), s.host->app_state().db, q);
  if (!plan) return refuse(400, plan.error());
  plan->root = last_component(plan->root);
  plan->remote_url = shorten_local_remote(plan->remote_url);
  for (auto& u : plan->push_urls) u = shorten_local_remote(u);
  plan->summary = shorten_paths(plan->summary);
  return json_reply(plan->to_json());
}

// "committed, pushed, opened a pull request" for the steps that were done.
std::string done_steps(const ship::ShipResult& r, bool& any) {
  // Steps commit and push done with a third one not done give "committed, pushed" and any = true.
  // When no step is done the text is empty and any is false, which the caller uses to choose its
  // log line.
  std::string out;
  any = false;
  for (const auto& st : r.steps) {
    if (st.state != "done") continue;
    if (any) out += ", ";
    // A name other than "commit" or "push" is worded as the pull request, so a new kind of step
    // needs its own case here.
    out += st.name == "commit" ? "committed" : st.name == "push" ? "pushed" : "opened a pull request";
    any = true;
  }
  return out;
}

// Carries out a plan the phone has shown. The body holds the request, the plan and the shown hash;
// the request is tied to its run, the plan gets its full root and addresses back, and the engine
// then does the work. Refusals from the folder lookup onwards are also written to the phone
// activity; a malformed body or an unknown run is answered without an entry.
Response ship_execute(const ServerState& s, const Request& http, const Device& device) {
  auto body = ordered_body(http);
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Ordered& v = std::get<json::Ordered>(body);
  ship::Req req;
  ship::Plan plan;
  std::string shown_hash;
  try {
    json::Fields f(v, "struct ExecReq");
    req = ship::Req::from_json(f.req<json::Ordered>("req"));
    plan = ship::Plan::from_json(f.req<json::Ordered>("plan"));
    shown_hash = f.opt_or<std::string>("shown_hash", "");
  } catch (const std::exception& e) { return json_shape_error(e.what()); }
  // req is moved away here, so everything below uses q, the completed request. The device label is
  // cut to 60 characters.
  auto done = require_run_id(s, std::move(req), cut_chars(device.name, 60));
  if (auto* r = std::get_if<Response>(&done)) return std::move(*r);
  ship::Req& q = std::get<ship::Req>(done);
  // Cut for the log texts only; the engine gets plan.branch in full.
  const std::string branch = cut_chars(plan.branch, 120);
  app::AppState& st = s.host->app_state();
  // The log gets the message after api_error has worked on it, cut to 160 characters. The reply
  // goes through api_error as well, inside refuse, but is not cut here.
  auto refused = [&](const std::string& text) {
    log_phone_activity(st, device.name,
                       "ship on " + branch + " was refused: " + cut_chars(api_error(400, text).message, 160));
    return refuse(400, text);
  };
  auto folder = ship::resolve_ship_source(st, q.run_id, q.project_path);
  if (!folder) return refused(folder.error());
  // The phone saw the repository's last name and local remotes' last names only: the folder and
  // the addresses come back from the run's repository, never from the phone, before the engine
  // checks the shown hash.
  auto root = ship::git_require_repo(s.host->git_programs().git, *folder);
  if (!root) return refused(root.error());
  plan.root = root->string();
  const std::string git = s.host->git_programs().git;
  // A plan shown without remote and push addresses keeps both empty, even if the repository has a
  // remote: filling them in would make it a different plan from the one shown.
  if (!plan.remote_url.empty() || !plan.push_urls.empty()) {
    if (auto url = ship::remote_url_for(git, *root)) plan.remote_url = ship::url_without_credentials(*url);
    if (auto urls = ship::push_urls_for(git, *root)) {
      // The list holds the shortened addresses from the phone. Without the clear, the full ones
      // would be added behind them and the plan would list both forms.
      plan.push_urls.clear();
      for (const auto& u : *urls) plan.push_urls.push_back(ship::url_without_credentials(u));
    }
  }
  auto result = ship::execute_ship_plan(st, live_runs_of(s), programs(s), q, plan, shown_hash);
  // No result at all is a refusal. A result whose error is set is different: steps may have been
  // done before it, so it is reported with its steps.
  if (!result) return refused(result.error());
  bool any = false;
  const std::string names = done_steps(*result, any);
  // Three outcomes: no error logs "shipped on main: committed, pushed"; an error after some done
  // step logs where it stopped; an error with no step done logs that nothing was changed.
  if (!result->error) log_phone_activity(st, device.name, "shipped on " + branch + ": " + names);
  else if (any) log_phone_activity(st, device.name, "ship on " + branch + " stopped after: " + names);
  else log_phone_activity(st, device.name, "tried to ship on " + branch + "; nothing was changed");
  // Step details and the error are cleaned before they are serialized. The log lines above are
  // built from step names and the branch, so they do not depend on this.
  for (auto& step : result->steps) step.detail = llm_clean(step.detail);
  if (result->error) result->error = llm_clean(*result->error);
  return json_reply(result->to_json());
}

}  // namespace

// The handlers wait for git and the database, so each is wrapped by on_pool. A const at namespace
// scope is local to its file unless an extern declaration comes first, so use from another file
// depends on such a declaration.
const DeviceHandler api_ship_draft = on_pool(ship_draft);
const DeviceHandler api_ship_plan = on_pool(ship_plan);
const DeviceHandler api_ship_execute = on_pool(ship_execute);

const DeviceHandler api_ship_info = on_pool(ship_info);
const DeviceHandler api_ship_diff = on_pool(ship_diff);
const DeviceHandler api_ship_is_repo = on_pool(ship_is_repo);
const DeviceHandler api_ship_records = on_pool(ship_records);

}  // namespace mv::remote
