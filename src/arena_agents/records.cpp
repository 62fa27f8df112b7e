#include "arena_agents/records.hpp"

#include <cmath>

namespace mv::arena_agents {

namespace {

template <class T>
json::Ordered list(const std::vector<T>& items) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

json::Ordered texts(const std::vector<std::string>& items) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

}  // namespace

FileStat FileStat::from_json(const json::Ordered& v) {
  json::Fields f(v, "a file stat");
  return FileStat{f.req<std::string>("path"), f.req<std::uint32_t>("added"), f.req<std::uint32_t>("removed")};
}

json::Ordered FileStat::to_json() const { return json::Ordered{{"path", path}, {"added", added}, {"removed", removed}}; }

DiffStats DiffStats::from_json(const json::Ordered& v) {
  json::Fields f(v, "diff stats");
  DiffStats d;
  d.files = f.req<std::uint32_t>("files");
  d.added = f.req<std::uint32_t>("added");
  d.removed = f.req<std::uint32_t>("removed");
  d.per_file = f.req<std::vector<FileStat>>("per_file");
  return d;
}

json::Ordered DiffStats::to_json() const {
  return json::Ordered{{"files", files}, {"added", added}, {"removed", removed}, {"per_file", list(per_file)}};
}

Verify Verify::from_json(const json::Ordered& v) {
  json::Fields f(v, "a verify result");
  Verify r;
  r.ok = f.req<bool>("ok");
  r.exit = f.opt<std::int32_t>("exit");
  r.output_tail = f.req<std::string>("output_tail");
  return r;
}

json::Ordered Verify::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["ok"] = ok;
  o["exit"] = json::or_null(exit);
  o["output_tail"] = output_tail;
  return o;
}

Contender Contender::from_json(const json::Ordered& v) {
  json::Fields f(v, "a contender");
  Contender c;
  c.n = f.req<std::uint64_t>("n");
  const json::Ordered* h = f.find("harness");
  if (!h) throw json::DecodeError("missing field `harness`");
  c.harness = runs::harness_from_json(*h);
  c.model = f.req<std::string>("model");
  c.run_id = f.opt<std::string>("run_id");
  c.worktree = f.req<std::string>("worktree");
  c.admin_dir = f.opt_or<std::string>("admin_dir", "");
  c.common_dir = f.opt_or<std::string>("common_dir", "");
  c.local = f.opt_or<bool>("local", false);
  c.status = f.req<std::string>("status");
  c.duration_ms = f.req<std::uint64_t>("duration_ms");
  c.steps = f.req<std::uint32_t>("steps");
  c.input_tokens = f.req<std::uint64_t>("input_tokens");
  c.output_tokens = f.req<std::uint64_t>("output_tokens");
  c.cost = f.opt<double>("cost");
  c.cost_partial = f.req<bool>("cost_partial");
  c.stage = f.req<std::string>("stage");
  c.verify = f.opt<Verify>("verify");
  c.diff_stats = f.req<DiffStats>("diff_stats");
  c.patch_truncated = f.req<bool>("patch_truncated");
  c.nested_repos = f.opt_or<std::vector<std::string>>("nested_repos", {});
  c.filtered_paths = f.opt_or<std::vector<std::string>>("filtered_paths", {});
  c.error = f.opt<std::string>("error");
  return c;
}

json::Ordered Contender::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["n"] = n;
  o["harness"] = runs::harness_id(harness);
  o["model"] = model;
  o["run_id"] = json::or_null(run_id);
  o["worktree"] = worktree;
  o["admin_dir"] = admin_dir;
  o["common_dir"] = common_dir;
  o["local"] = local;
  o["status"] = status;
  o["duration_ms"] = duration_ms;
  o["steps"] = steps;
  o["input_tokens"] = input_tokens;
  o["output_tokens"] = output_tokens;
  o["cost"] = cost && std::isfinite(*cost) ? json::Ordered(*cost) : json::Ordered();
  o["cost_partial"] = cost_partial;
  o["stage"] = stage;
  o["verify"] = json::or_null(verify);
  o["diff_stats"] = diff_stats.to_json();
  o["patch_truncated"] = patch_truncated;
  o["nested_repos"] = texts(nested_repos);
  o["filtered_paths"] = texts(filtered_paths);
  o["error"] = json::or_null(error);
  return o;
}

Arena Arena::from_json(const json::Ordered& v) {
  json::Fields f(v, "an arena");
  Arena a;
  a.id = f.req<std::string>("id");
  a.project_root = f.req<std::string>("project_root");
  a.objective = f.req<std::string>("objective");
  a.verify = f.opt<std::string>("verify");
  a.base_commit = f.req<std::string>("base_commit");
  a.head_at_start = f.req<std::string>("head_at_start");
  a.dirty_at_start = f.req<bool>("dirty_at_start");
  a.created_at = f.req<std::string>("created_at");
  a.state = f.req<std::string>("state");
  a.accepted = f.opt<std::uint64_t>("accepted");
  a.cleanup_error = f.opt<std::string>("cleanup_error");
  a.contenders = f.req<std::vector<Contender>>("contenders");
  return a;
}

json::Ordered Arena::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["project_root"] = project_root;
  o["objective"] = objective;
  o["verify"] = json::or_null(verify);
  o["base_commit"] = base_commit;
  o["head_at_start"] = head_at_start;
  o["dirty_at_start"] = dirty_at_start;
  o["created_at"] = created_at;
  o["state"] = state;
  o["accepted"] = json::or_null(accepted);
  o["cleanup_error"] = json::or_null(cleanup_error);
  o["contenders"] = list(contenders);
  return o;
}

std::optional<Arena> read_arena(std::string_view text) {
  auto v = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!v) return std::nullopt;
  try {
    return Arena::from_json(*v);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

std::string write_arena(const Arena& arena) { return json::write(arena.to_json()); }

}  // namespace mv::arena_agents
