// The phone's ship queries: what shipping a run would work on, one changed file's diff, whether
// the run's folder is a repository, and the run's ship records. The repository folder and local
// remote addresses go out as their last component only.
#include "app/app_state.hpp"
#include "base/unicode.hpp"
#include "remote/phone_api.hpp"
#include "ship/draft.hpp"
#include "ship/file_diff.hpp"
#include "ship/info.hpp"
#include "ship/repo.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"

namespace mv::remote {

std::string last_component(std::string_view path) {
  const std::string text = unicode::lossy(path);
  const auto cut = text.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  return last == ".." || last == "." ? std::string() : last;
}

std::string shorten_local_remote(std::string_view url) {
  if (!url.starts_with("/") && !url.starts_with("file://")) return std::string(url);
  while (url.starts_with("file://")) url.remove_prefix(7);
  return last_component(url);
}

namespace {

struct ShipQuery {
  std::string run_id;
  std::optional<std::string> branch, path;
};

std::variant<ShipQuery, Response> ship_query(const Request& req) {
  auto q = read_query(req, {"run_id", "branch", "path"});
  if (auto* r = std::get_if<Response>(&q)) return std::move(*r);
  auto& m = std::get<0>(q);
  if (!m.contains("run_id")) return query_refusal("missing field `run_id`");
  ShipQuery out;
  out.run_id = m["run_id"];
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
  if (need_path && (!query.path || query.path->empty())) return refuse(400, "Which file?");
  auto source = resolve_phone_source(s, query.run_id);
  if (auto* e = std::get_if<ApiError>(&source)) return api_error_response(*e);
  return std::pair{std::move(query), std::get<runs::AgentSession>(std::move(source))};
}

ship::GitPrograms programs(const ServerState& s) {
  const auto p = s.host->git_programs();
  return ship::GitPrograms{p.git, p.gh};
}

Response ship_info(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  ship::Source source;
  source.run_id = q.run_id;
  source.project_path = run.summary.project_path;
  source.branch = q.branch;
  auto info = ship::gather_ship_info(s.host->app_state(), live_runs_of(s), programs(s), source);
  if (!info) return refuse(400, info.error());
  info->root = last_component(info->root);
  if (info->remote_url) {
    info->remote_url = shorten_local_remote(*info->remote_url);
    info->remote_display = shorten_local_remote(info->remote_display);
  }
  for (auto& r : info->records) r.root = last_component(r.root);
  return json_reply(info->to_json());
}

Response ship_diff(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req, true);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  const std::string& path = *q.path;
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
  for (const auto& e : *entries) changed = changed || e.path == path;
  if (!changed) return refuse(400, "That file is not one of the changed files.");
  auto diff = ship::file_diff(st, git, run.summary.project_path, path, q.run_id);
  if (!diff) return refuse(400, diff.error());
  return json_reply(json::Value(*diff));
}

Response ship_is_repo(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  auto& [q, run] = std::get<0>(got);
  auto folder = ship::resolve_ship_source(s.host->app_state(), q.run_id, run.summary.project_path);
  const bool yes = folder && ship::git_require_repo(s.host->git_programs().git, *folder).ok();
  return json_reply(json::Value(yes));
}

Response ship_records(const ServerState& s, const Request& req, const Device&) {
  auto got = ship_run(s, req);
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  const std::string run_id = std::get<0>(got).first.run_id;
  auto records = s.host->app_state().db.with(
      [&](app::Connection& db) { return ship::list_ship_records(db, run_id); });
  json::Ordered out = json::Ordered::array();
  for (auto& r : records) {
    r.root = last_component(r.root);
    out.push_back(r.to_json());
  }
  return json_reply(out);
}

}  // namespace

void api_ship_info(const ServerState& s, Request r, Device d, Respond out) {
  on_pool(ship_info)(s, std::move(r), std::move(d), std::move(out));
}
void api_ship_diff(const ServerState& s, Request r, Device d, Respond out) {
  on_pool(ship_diff)(s, std::move(r), std::move(d), std::move(out));
}
void api_ship_is_repo(const ServerState& s, Request r, Device d, Respond out) {
  on_pool(ship_is_repo)(s, std::move(r), std::move(d), std::move(out));
}
void api_ship_records(const ServerState& s, Request r, Device d, Respond out) {
  on_pool(ship_records)(s, std::move(r), std::move(d), std::move(out));
}

}  // namespace mv::remote
