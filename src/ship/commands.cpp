/*
 * Connects the ship commands that the front end calls by name to the functions that do the work.
 * Each handler takes arguments already decoded by the command table, calls one or two ship
 * functions and turns the result into JSON, a string or a bool. All but ship_records hand that
 * work to the runtime's on_blocking and return a Later at once. Their jobs therefore own what they
 * use: shared pointers to the state, and arguments moved into the lambda. Errors from the ship
 * functions are passed on unchanged.
 */
#include "ship/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "runs/live_runs.hpp"
#include "ship/draft.hpp"
#include "ship/execute.hpp"
#include "ship/file_diff.hpp"
#include "ship/info.hpp"
#include "ship/plan.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"

namespace mv::ship {

namespace {

using namespace mv::app;

// The captured shared_ptr keeps the state alive until the job ends, even though this function has
// long returned. The AppHandle is used only to start the job and is not captured.
Later<std::string> ship_diff(const std::shared_ptr<AppState>& st, AppHandle& app, std::string project_path,
                             std::string path, std::optional<std::string> run_id) {
  return app.runtime().on_blocking(
      [st, project_path = std::move(project_path), path = std::move(path), run_id = std::move(run_id)] {
        return file_diff(*st, "git", project_path, path, run_id);
      });
}

Later<bool> ship_is_repo_cmd(const std::shared_ptr<AppState>& st, AppHandle& app, std::string project_path,
                             std::optional<std::string> run_id) {
  return app.runtime().on_blocking([st, project_path = std::move(project_path), run_id = std::move(run_id)] {
    return ship_is_repo(*st, "git", project_path, run_id);
  });
}

// Runs directly in the call, so a plain reference to the state is enough. The array is filled
// inside the callback, while the connection is lent out, and a run without records gives an empty
// array, not null.
json::Ordered ship_records(AppState& st, const std::string& run_id) {
  json::Ordered out = json::Ordered::array();
  st.db.with([&](Connection& db) {
    for (const auto& r : list_ship_records(db, run_id)) out.push_back(r.to_json());
  });
  return out;
}

Later<json::Ordered> ship_plan(const std::shared_ptr<AppState>& st, AppHandle& app, Req req) {
  // Marked mutable because the job changes its own copy of req; captures are const otherwise.
  return app.runtime().on_blocking([st, req = std::move(req)]() mutable -> Result<json::Ordered> {
    auto folder = resolve_ship_source(*st, req.run_id, req.project_path);
    if (!folder) return std::move(folder).take_error();
    // The folder found for the run or project replaces the path the caller sent, so the plan is
    // built for the resolved folder. This has to come before build_ship_plan, which reads req.
    req.project_path = *folder;
    auto plan = build_ship_plan(GitPrograms{}, st->db, req);
    if (!plan) return std::move(plan).take_error();
    return plan->to_json();
  });
}

// Passes req, plan and shown_hash to execute_ship_plan as the caller sent them. The live runs are
// shared into the job as well, so they too outlast the call.
Later<json::Ordered> ship_execute(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                                  AppHandle& app, Req req, Plan plan, std::string shown_hash) {
  return app.runtime().on_blocking([st, runs, req = std::move(req), plan = std::move(plan),
                                    shown_hash = std::move(shown_hash)]() -> Result<json::Ordered> {
    auto r = execute_ship_plan(*st, *runs, GitPrograms{}, req, plan, shown_hash);
    if (!r) return std::move(r).take_error();
    return r->to_json();
  });
}

Later<json::Ordered> ship_info(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                               AppHandle& app, Source source) {
  return app.runtime().on_blocking([st, runs, source = std::move(source)]() -> Result<json::Ordered> {
    auto info = gather_ship_info(*st, *runs, GitPrograms{}, source);
    if (!info) return std::move(info).take_error();
    return info->to_json();
  });
}

Later<json::Ordered> ship_draft_cmd(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                                    AppHandle& app, Source source, std::vector<std::string> files, bool use_model) {
  // The source and the file list are moved in, as the caller's arguments may be gone when the job
  // runs; use_model is simply copied.
  return app.runtime().on_blocking(
      [st, runs, source = std::move(source), files = std::move(files), use_model]() -> Result<json::Ordered> {
        auto d = ship_draft(*st, *runs, source, files, use_model);
        if (!d) return std::move(d).take_error();
        return d->to_json();
      });
}

}  // namespace

// The entries after each handler supply its parameters in the same order, so a changed signature
// needs the same change here. The quoted keys, such as "projectPath", are the names callers must
// send. opt marks an argument that may be left out and fills a std::optional parameter.
void register_ship_commands(CommandTable& table) {
  table.async("ship_info", ship_info, state<AppState>(), state<runs::LiveRuns>(), app_handle(), arg<Source>("source"));
  table.async("ship_draft", ship_draft_cmd, state<AppState>(), state<runs::LiveRuns>(), app_handle(),
              arg<Source>("source"), arg<std::vector<std::string>>("files"), arg<bool>("useModel"));
  table.async("ship_diff", ship_diff, state<AppState>(), app_handle(), arg<std::string>("projectPath"),
              arg<std::string>("path"), opt<std::string>("runId"));
  table.async("ship_is_repo", ship_is_repo_cmd, state<AppState>(), app_handle(), arg<std::string>("projectPath"),
              opt<std::string>("runId"));
  // The only sync entry: its handler takes AppState by reference and returns the finished JSON,
  // where the async ones take a shared_ptr and return a Later.
  table.sync("ship_records", ship_records, state<AppState>(), arg<std::string>("runId"));
  table.async("ship_plan", ship_plan, state<AppState>(), app_handle(), arg<Req>("req"));
  table.async("ship_execute", ship_execute, state<AppState>(), state<runs::LiveRuns>(), app_handle(), arg<Req>("req"),
              arg<Plan>("plan"), arg<std::string>("shownHash"));
}

}  // namespace mv::ship
