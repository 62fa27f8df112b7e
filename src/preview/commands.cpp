/*
 * Binds the page's preview calls to the static server, the screenshots and the dev server.
 * Registration pairs each command name with a function and the states and arguments it takes.
 * Opening a preview, taking a screenshot and starting a dev server run as blocking work on the
 * runtime and answer through a Later, while the other commands answer directly. A run id is turned
 * into the folder that run works in before a server or a screenshot uses it. The automatic
 * screenshot takes the same background route but reports nothing back.
 */
#include "preview/commands.hpp"

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/helpers.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "preview/dev.hpp"
#include "preview/dev_plan.hpp"
#include "preview/registry.hpp"
#include "preview/screenshots.hpp"
#include "preview/shot.hpp"
#include "runs/live_runs.hpp"
#include "runs/sessions.hpp"
#include "ship/source.hpp"

namespace mv::preview {

namespace fs = std::filesystem;
using app::AppHandle;
using app::AppState;
using app::Later;

// Looks up the folder of every running or waiting run and compares it as a canonical path. The
// caller must pass a canonical folder too, because the paths are compared as they stand and a link
// to the same place would not match.
bool agent_works_in(AppState& st, const runs::LiveRuns& live, const fs::path& folder) {
  for (const auto& run : runs::run_store::list_runs(st, live)) {
    if (run.state != runs::kRunning && run.state != runs::kWaitingApproval) continue;
    auto where = st.db.with([&](app::Connection& db) { return ship::run_copy_folder(db, run.id, run.project_path); });
    if (!where) continue;
    std::error_code ec;
    const fs::path p = fs::canonical(*where, ec);
    if (!ec && p == folder) return true;
  }
  return false;
}

namespace {

// Serves a run's own folder when run_id is given, else the project folder. The lambda copies its
// captures, so the shared pointers and strings outlive this call while the work waits for a
// thread.
Later<PreviewInfo> preview_open(const std::shared_ptr<PreviewRegistry>& reg, const std::shared_ptr<AppState>& st,
                                const std::shared_ptr<runs::LiveRuns>& live, AppHandle& app,
                                const std::string& project_path, std::optional<bool> start,
                                std::optional<std::string> run_id) {
  return app.runtime().on_blocking([=]() -> Result<PreviewInfo> {
    std::string folder;
    std::optional<std::vector<std::string>> changed;
    if (run_id) {
      auto where = st->db.with([&](app::Connection& db) { return ship::run_copy_folder(db, *run_id, project_path); });
      if (!where) return std::move(where).take_error();
      folder = *where;
      // Set for a run alone; a plain project preview passes no list at all, which differs from an
      // empty one.
      changed = run_chain_changed_files(*st, *live, *run_id, folder);
    } else {
      auto canon = app::canonical_project_path(project_path);
      if (!canon) return std::move(canon).take_error();
      folder = *canon;
    }
    // The port remembered for this folder is handed in before the start and stored again after a
    // successful one, so a failed start leaves the remembered value alone. A missing start flag
    // counts as true.
    auto info = start_static_server(*reg, folder, changed, remembered_port(*st, folder), start.value_or(true));
    if (!info) return info;
    remember_port(*st, *reg, folder);
    return info;
  });
}

void preview_stop(PreviewRegistry& reg, const std::string& project_path) { stop_preview_server(reg, project_path); }

// The session is read first because it supplies the project path needed to find the run's folder;
// an unknown run id ends here with a message.
Later<Screenshot> preview_screenshot(const std::shared_ptr<PreviewRegistry>& reg, const std::shared_ptr<AppState>& st,
                                     const std::shared_ptr<runs::LiveRuns>& live, AppHandle& app,
                                     const std::string& run_id, std::optional<std::string> dev_url) {
  return app.runtime().on_blocking([=]() -> Result<Screenshot> {
    auto session = runs::get_session(*st, *live, run_id);
    if (!session) return fail("No agent session with id " + run_id + ".");
    auto where = st->db.with(
        [&](app::Connection& db) { return ship::run_copy_folder(db, run_id, session->summary.project_path); });
    if (!where) return std::move(where).take_error();
    return take_screenshot(*st, *reg, *live, run_id, *where, dev_url);
  });
}

Result<std::optional<Screenshot>> preview_latest_screenshot(AppState& st, const std::string& run_id) {
  auto latest = latest_screenshot(screenshots_dir(st.data_dir, run_id));
  // Having no screenshot yet is a success with an empty value; an error is kept for an image that
  // exists but could not be turned into a data URL.
  if (!latest) return std::optional<Screenshot>();
  auto shot = screenshot_data_url(latest->first, latest->second, {});
  if (!shot) return std::move(shot).take_error();
  return std::optional<Screenshot>(std::move(*shot));
}

bool preview_has_chrome() { return find_chrome().has_value(); }

Result<DevPlan> preview_dev_plan(const std::string& project_path) {
  auto folder = app::canonical_project_path(project_path);
  if (!folder) return std::move(folder).take_error();
  return dev_plan_for(*folder);
}

// Hands the agent check to dev_start as a callback, so it runs there under the start lock and on
// the canonical folder, not earlier on the page's path. Capturing by reference works because
// dev_start calls it before returning.
Later<DevStatus> preview_dev_start(const std::shared_ptr<PreviewRegistry>& reg, const std::shared_ptr<AppState>& st,
                                   const std::shared_ptr<runs::LiveRuns>& live, AppHandle& app,
                                   const std::string& project_path, const std::string& shown_hash) {
  return app.runtime().on_blocking([=]() -> Result<DevStatus> {
    return dev_start(*reg, project_path, shown_hash,
                     [&](const fs::path& folder) { return agent_works_in(*st, *live, folder); });
  });
}

std::optional<DevStatus> preview_dev_status(PreviewRegistry& reg, const std::string& project_path,
                                            std::uint64_t since) {
  return dev_status_for(reg, project_path, since);
}

void preview_dev_stop(PreviewRegistry& reg, const std::string& project_path) { stop_dev_server(reg, project_path); }

}  // namespace

// The bindings follow the order of each function's parameters, so a changed signature needs the
// same change here. Functions that return a Later go in through async, the others through sync.
// The opt arguments reach the function as empty optionals when left out.
void register_preview_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("preview_open", preview_open, state<PreviewRegistry>("preview"), state<AppState>(),
              state<runs::LiveRuns>("runs"), app_handle(), arg<std::string>("projectPath"), opt<bool>("start"),
              opt<std::string>("runId"));
  table.sync("preview_stop", preview_stop, state<PreviewRegistry>("preview"), arg<std::string>("projectPath"));
  table.async("preview_screenshot", preview_screenshot, state<PreviewRegistry>("preview"), state<AppState>(),
              state<runs::LiveRuns>("runs"), app_handle(), arg<std::string>("runId"), opt<std::string>("devUrl"));
  table.sync("preview_latest_screenshot", preview_latest_screenshot, state<AppState>(), arg<std::string>("runId"));
  table.sync("preview_has_chrome", preview_has_chrome);
  table.sync("preview_dev_plan", preview_dev_plan, arg<std::string>("projectPath"));
  table.async("preview_dev_start", preview_dev_start, state<PreviewRegistry>("preview"), state<AppState>(),
              state<runs::LiveRuns>("runs"), app_handle(), arg<std::string>("projectPath"),
              arg<std::string>("shownHash"));
  table.sync("preview_dev_status", preview_dev_status, state<PreviewRegistry>("preview"),
             arg<std::string>("projectPath"), arg<std::uint64_t>("since"));
  table.sync("preview_dev_stop", preview_dev_stop, state<PreviewRegistry>("preview"), arg<std::string>("projectPath"));
}

// Does nothing when the app or one of its three states is absent. The job holds its own shared
// pointers and string copies, so it does not depend on the caller's objects.
void spawn_auto_screenshot(const std::shared_ptr<AppHandle>& app, const std::string& folder,
                           const std::string& run_id) {
  if (!app) return;
  auto reg = app->state<PreviewRegistry>();
  auto st = app->state<AppState>();
  auto live = app->state<runs::LiveRuns>();
  if (!reg || !st || !live) return;
  app->runtime().blocking([reg, st, live, folder, run_id] { auto_screenshot(*st, *reg, *live, run_id, folder); });
}

}  // namespace mv::preview
