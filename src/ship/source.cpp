/*
 * Turns a page request into the folder to work in. The run id decides whether the path comes back
 * as sent, in canonical form, or replaced by the folder of the run's copy, which is looked up
 * under the database lock.
 */
#include "ship/source.hpp"

#include "app/helpers.hpp"
#include "ship/thread_record.hpp"

namespace mv::ship {

Source Source::from_json(const json::Ordered& v) {
  json::Fields f(v);
  Source s;
  s.project_path = f.req<std::string>("project_path");
  s.run_id = f.opt<std::string>("run_id");
  s.hint_paths = f.opt_or<std::vector<std::string>>("hint_paths", {});
  s.task = f.opt<std::string>("task");
  s.branch = f.opt<std::string>("branch");
  return s;
}

Result<std::string> resolve_ship_source(app::AppState& st, const std::optional<std::string>& run_id,
                                        const std::string& project_path) {
  if (!run_id || run_id->empty()) return project_path;
  // An arena works in the project folder itself: it is checked like any other folder.
  if (run_id->rfind("arena:", 0) == 0) return app::canonical_project_path(project_path);
  // Both lookups run under one hold of the lock, since run_copy_folder finds the record again by
  // itself.
  return st.db.with([&](app::Connection& db) -> Result<std::string> {
    if (!find_thread(db, *run_id)) return project_path;
    return run_copy_folder(db, *run_id, project_path);
  });
}

Result<std::string> run_copy_folder(app::Connection& db, const std::string& run_id, const std::string& project_path) {
  auto rec = find_thread(db, run_id);
  if (!rec) return app::canonical_project_path(project_path);
  // A removed copy keeps its row, so finding a record is not enough: without this test the old
  // folder's path would be used.
  if (rec->removed())
    return fail(ErrorCode::refused,
                "This run's copy was removed. Its branch " + rec->branch + " is still in your repository.");
  return app::canonical_project_path(copy_work_folder(*rec).string());
}

}  // namespace mv::ship
