/*
 * Connects the page's command names to the work on branch copies and reviews.
 * register_thread_commands fills the table and names, for each command, where the handler's
 * parameters come from: shared state, the app handle or named arguments. The handlers that run git
 * pass a closure to on_blocking and return a Later, while thread_info makes one database lookup
 * and answers directly. The closures hold shared pointers and own their strings, so they do not
 * lean on the handler's parameters.
 */
#include "threads/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/json_append.hpp"
#include "preview/registry.hpp"
#include "runs/live_runs.hpp"
#include "threads/copies.hpp"
#include "threads/review.hpp"

namespace mv::threads {

namespace {

using namespace mv::app;

Later<ThreadProbe> thread_probe(AppHandle& app, std::string project_path) {
  return app.runtime().on_blocking(
      [project_path = std::move(project_path)] { return probe_project("git", project_path); });
}

std::optional<ThreadInfo> thread_info(AppState& st, const std::string& run_id) {
  return thread_info_for_run(st, run_id);
}

// remove_thread_copy asks the first callback whether a run is active before it uses the second to
// stop servers, so a busy copy keeps its servers. Both capture by reference, which holds because
// they are used only during that call.
Later<CopyRemoval> thread_remove(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                                 AppHandle& app, std::string run_id, bool force) {
  auto previews = app.state<preview::PreviewRegistry>();
  return app.runtime().on_blocking([st, runs, previews, run_id = std::move(run_id), force] {
    return remove_thread_copy(
        *st, run_id, force, [&](const std::string& folder) { return runs::folder_has_active_run(*runs, folder); },
        [&](const std::string& folder) {
          // The registry may be absent; the removal then goes on without stopping a preview.
          if (previews) preview::stop_folder_servers(*previews, folder);
        });
  });
}

// The answer goes out as the text the list writes, passed on as it stands (no tree, no copy).
Later<RawAnswer> review_hunks(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                              AppHandle& app, std::string run_id) {
  return app.runtime().on_blocking([st, runs, run_id = std::move(run_id)]() -> Result<RawAnswer> {
    auto list = list_review_hunks(*st, *runs, run_id);
    if (!list) return std::move(list).take_error();
    return RawAnswer::success(json::written(std::move(*list).write()));
  });
}

Later<json::Ordered> review_undo_hunk(const std::shared_ptr<AppState>& st, const std::shared_ptr<runs::LiveRuns>& runs,
                                      AppHandle& app, std::string run_id, std::string file, std::uint64_t hunk_id,
                                      std::string hunk_hash, std::optional<bool> confirm_delete,
                                      std::optional<bool> confirm_not_from_run) {
  return app.runtime().on_blocking([=]() -> Result<json::Ordered> {
    // A confirmation the page left out counts as not given: undo_hunk then refuses with its
    // question, and a second call with the flag set passes that check.
    auto r = undo_hunk(
        *st, *runs, run_id, file, hunk_id, hunk_hash,
        {.delete_file = confirm_delete.value_or(false), .not_from_run = confirm_not_from_run.value_or(false)});
    if (!r) return std::move(r).take_error();
    return r->to_json();
  });
}

}  // namespace

// The sources stand in the order of the handler's parameters.
void register_thread_commands(CommandTable& table) {
  table.async("thread_probe", thread_probe, app_handle(), arg<std::string>("projectPath"));
  table.sync("thread_info", thread_info, state<AppState>(), arg<std::string>("runId"));
  table.async("thread_remove", thread_remove, state<AppState>(), state<runs::LiveRuns>(), app_handle(),
              arg<std::string>("runId"), arg<bool>("force"));
  table.async("review_hunks", review_hunks, state<AppState>(), state<runs::LiveRuns>(), app_handle(),
              arg<std::string>("runId"));
  table.async("review_undo_hunk", review_undo_hunk, state<AppState>(), state<runs::LiveRuns>(), app_handle(),
              arg<std::string>("runId"), arg<std::string>("file"), arg<std::uint64_t>("hunkId"),
              arg<std::string>("hunkHash"), opt<bool>("confirmDelete"), opt<bool>("confirmNotFromRun"));
}

}  // namespace mv::threads
