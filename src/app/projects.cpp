/*
 * Keeps the saved project folders in the projects table, one row per canonical path. Adding
 * resolves the folder on disk first, then looks its path up, and inserts only when no row has it.
 * Listing and adding turn rows into records through the same reader, which throws on a bad column;
 * both catch that and return a database failure instead.
 */
#include "app/projects.hpp"

#include <filesystem>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "app/helpers.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace mv::app {

json::Ordered Project::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["path"] = path;
  o["added_at"] = added_at;
  return o;
}

Project Project::from_row(SQLite::Statement& q) {
  Project p;
  p.id = column_text(q, 0);
  p.name = column_text(q, 1);
  p.path = column_text(q, 2);
  p.added_at = column_text(q, 3);
  return p;
}

Result<std::vector<Project>> projects_select(Connection& db) {
  std::vector<Project> out;
  // An exception part-way through drops the rows read so far: the caller gets the failure, not a
  // shortened list.
  try {
    auto q = db.statement("SELECT id, name, path, added_at FROM projects ORDER BY added_at DESC");
    while (q->executeStep()) out.push_back(Project::from_row(*q));
  } catch (const std::exception& e) { return db_failure(e.what()); }
  return out;
}

Result<std::vector<Project>> list_projects(AppState& state) {
  return state.db.read([&](Connection& db) { return projects_select(db); });
}

Result<Project> add_project(AppState& state, const std::string& path) {
  // The lock is held across the file-system checks, the look-up and the insert, so two calls
  // for one folder make one entry.
  return state.db.with([&](Connection& db) -> Result<Project> {
    const RealDirectory dir = real_directory(path);
    if (dir.error != 0) return fail(ErrorCode::not_found, "Cannot open \"" + path + "\": " + os_error_text(dir.error));
    const std::string& canonical = dir.path;
    if (!dir.is_directory)
      return fail(ErrorCode::invalid, "\"" + canonical + "\" is not a folder. Choose a project directory.");

    // The look-up and the insert bind this same converted text, so a folder added again matches
    // its stored row.
    const std::string path_text = unicode::lossy(canonical);
    try {
      SQLite::Statement q(db, "SELECT id, name, path, added_at FROM projects WHERE path = ?1");
      q.bind(1, path_text);
      // A folder already saved is no error: its existing row comes back with the old id and
      // added_at.
      if (q.executeStep()) return Project::from_row(q);

      Project p;
      const std::string last = std::filesystem::path(canonical).filename().string();
      // "/home/ann/site" is named "site"; the root "/" has no last component, so its name is the
      // whole path.
      p.name = last.empty() ? path_text : unicode::lossy(last);
      p.id = uuid_v4();
      p.added_at = time::now_rfc3339_millis();
      p.path = path_text;
      SQLite::Statement ins(db, "INSERT INTO projects(id, name, path, added_at) VALUES (?1,?2,?3,?4)");
      ins.bind(1, p.id);
      ins.bind(2, p.name);
      ins.bind(3, p.path);
      ins.bind(4, p.added_at);
      ins.exec();
      return p;
    } catch (const std::exception& e) { return db_failure(e.what()); }
  });
}

Status remove_project(AppState& state, const std::string& id) {
  // Deletes the row alone; the folder on disk stays.
  return state.db.with([&](Connection& db) { return db_run(db, "DELETE FROM projects WHERE id = ?1", id); });
}

}  // namespace mv::app
