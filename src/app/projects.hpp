#pragma once
// Saved projects: the folders the user works on.

#include <string>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

class AppState;

// A project folder the user added.
struct Project {
  std::string id;        // random UUID v4
  std::string name;      // last component of the canonical path
  std::string path;      // canonical absolute path, unique
  std::string added_at;  // now_rfc3339_millis

  // {id, name, path, added_at}.
  json::Ordered to_json() const;
  // One row of the columns id, name, path, added_at (in that order, each read as text);
  // throws SQLite::Exception when a column is not text.
  static Project from_row(SQLite::Statement& q);
};

// Every saved project, newest added_at first. The caller holds the database lock (the phone
// API lists the same way).
Result<std::vector<Project>> projects_select(Connection& db);

// Command bodies.
Result<std::vector<Project>> list_projects(AppState& state);
Result<Project> add_project(AppState& state, const std::string& path);
Status remove_project(AppState& state, const std::string& id);

}  // namespace mv::app
