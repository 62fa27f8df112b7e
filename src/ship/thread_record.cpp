/*
 * Reads rows of `threads` into records and builds a copy's work folder from one, turning
 * exceptions into an error result or an empty optional.
 */
#include "ship/thread_record.hpp"

#include "app/rows.hpp"

namespace mv::ship {

Result<ThreadRecord> thread_from_row(SQLite::Statement& row) {
  try {
    return app::read_row<ThreadRecord>(row);
  } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
}

std::optional<ThreadRecord> find_thread(app::Connection& db, const std::string& run_id) {
  try {
    SQLite::Statement q(db, std::string("SELECT ") + kThreadColumns + " FROM threads WHERE run_id = ?1");
    q.bind(1, run_id);
    if (!q.executeStep()) return std::nullopt;
    auto r = thread_from_row(q);
    // A row that cannot be read looks the same to callers as no row.
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) { return std::nullopt; }
}

std::filesystem::path copy_work_folder(const ThreadRecord& rec) {
  std::filesystem::path p(rec.path);
  // Appending an empty path would leave a trailing separator on the folder.
  if (!rec.subdir.empty()) p /= rec.subdir;
  return p;
}

}  // namespace mv::ship
