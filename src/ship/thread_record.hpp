#pragma once
// The stored record of a run's branch copy (a row of `threads`), read by shipping to find the
// folder a run works in and by the copies module that makes and removes copies.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "app/database.hpp"
#include "base/result.hpp"

namespace mv::ship {

// A worktree a run works in, as the thread store keeps it; removed ones stay with removed_at.
struct ThreadRecord {
  std::string run_id;
  std::string repo_root;  // the repository's canonical top folder
  std::string subdir;     // the project folder relative to repo_root, "/" separators; "" at the top
  std::string path;       // the copy's folder: <data>/threads/<run id>
  std::string branch;     // "mv/<slug>-<suffix>"
  std::string base_sha;   // the commit the copy was made from
  std::string created_at;
  std::optional<std::string> removed_at;
  bool removed() const { return removed_at.has_value(); }
};
BOOST_DESCRIBE_STRUCT(ThreadRecord, (), (run_id, repo_root, subdir, path, branch, base_sha, created_at, removed_at))

// The columns of `threads` in record order, for SELECTs.
inline constexpr const char* kThreadColumns =
    "run_id, repo_root, subdir, path, branch, base_sha, created_at, removed_at";

// A row of a SELECT of kThreadColumns; the first column that cannot be read is the error.
Result<ThreadRecord> thread_from_row(SQLite::Statement& row);

// The run's copy; nothing when it has none (a database failure reads as none). The caller holds
// the database lock.
std::optional<ThreadRecord> find_thread(app::Connection& db, const std::string& run_id);

// Where the run works in its copy: path, joined with subdir when there is one.
std::filesystem::path copy_work_folder(const ThreadRecord& rec);

}  // namespace mv::ship
