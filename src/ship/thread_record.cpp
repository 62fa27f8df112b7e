#include "ship/thread_record.hpp"

namespace mv::ship {

Result<ThreadRecord> thread_from_row(SQLite::Statement& row) {
  try {
    ThreadRecord r;
    r.run_id = app::column_text(row, 0);
    r.repo_root = app::column_text(row, 1);
    r.subdir = app::column_text(row, 2);
    r.path = app::column_text(row, 3);
    r.branch = app::column_text(row, 4);
    r.base_sha = app::column_text(row, 5);
    r.created_at = app::column_text(row, 6);
    if (!row.getColumn(7).isNull()) r.removed_at = app::column_text(row, 7);
    return r;
  } catch (const std::exception& e) {
    return fail(ErrorCode::io, app::db_error_text(e.what()));
  }
}

std::optional<ThreadRecord> find_thread(app::Connection& db, const std::string& run_id) {
  try {
    SQLite::Statement q(db, std::string("SELECT ") + kThreadColumns + " FROM threads WHERE run_id = ?1");
    q.bind(1, run_id);
    if (!q.executeStep()) return std::nullopt;
    auto r = thread_from_row(q);
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::filesystem::path copy_work_folder(const ThreadRecord& rec) {
  std::filesystem::path p(rec.path);
  if (!rec.subdir.empty()) p /= rec.subdir;
  return p;
}

}  // namespace mv::ship
