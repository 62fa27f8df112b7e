#pragma once
// The arena records in the table agent_arenas of the main database, and the one guarded way of
// deleting below the arena work folder. The caller holds the database lock (or, at start-up, the
// connection alone).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "arena_agents/records.hpp"
#include "base/result.hpp"

namespace mv::arena_agents {

// Finished arenas ("accepted", "discarded") beyond this many rows are pruned, oldest first.
inline constexpr std::size_t kKeptRows = 50;

// Upserts the record (created_at kept from the first insert), then prunes. "Database error: …".
Status save_arena(app::Connection& db, const Arena& arena);

// The stored arenas, and how many rows could not be read.
struct ArenaList {
  std::vector<Arena> arenas;  // newest first
  std::size_t unreadable = 0;
};
// Every readable record, newest first (equal times: the later insert first). A query that cannot
// run is a failure ("Database error: …"), so that nobody takes it for an empty table.
Result<ArenaList> list_arenas(app::Connection& db);
// The record of the id; nothing when absent, unreadable, or on a database failure.
std::optional<Arena> load_arena(app::Connection& db, const std::string& id);

// The arena work folder: "arena-work" in the data folder.
std::filesystem::path arena_work_folder(const std::filesystem::path& data_dir);
// Deletes a path strictly inside the arena work folder, reached from the folder's own descriptor
// without following links, so a folder swapped for a link cannot redirect it. Refuses the folder
// itself, paths outside it and paths with "..".
Status remove_inside_arena_folder(const std::filesystem::path& path, const std::filesystem::path& work);

}  // namespace mv::arena_agents
