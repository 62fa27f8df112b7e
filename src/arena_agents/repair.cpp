/*
 * Brings the saved arenas and the work folder back into line after the previous session, in three
 * passes over one listing. The first pass rewrites interrupted records, the second retries
 * worktree removal for accepted or discarded arenas, and the third deletes folder entries whose
 * name is no listed id. The first two edit copies, so each pass tests the state a record had when
 * it was listed.
 */
#include "arena_agents/repair.hpp"

#include <set>
#include <system_error>

#include "arena_agents/git.hpp"
#include "arena_agents/store.hpp"
#include "base/unicode.hpp"

namespace mv::arena_agents {

namespace fs = std::filesystem;

void startup_repair(app::Connection& db, const fs::path& data_dir, std::ostream& err) {
  const fs::path work = arena_work_folder(data_dir);
  auto list = list_arenas(db);
  if (!list) {
    // Nothing can be known about which folders are in use: none is touched.
    err << "[morrowvane] the saved arenas could not be read (" << list.error()
        << "); leaving the arena-work folder alone this launch" << std::endl;
    return;
  }
  for (const Arena& a : list->arenas) {
    if (a.state != "running") continue;
    Arena copy = a;
    copy.state = "stopped";
    for (auto& c : copy.contenders) {
      if (c.status != "running" && c.status != "waiting") continue;
      c.status = "stopped";
      if (!c.error) c.error = kClosedWhileRunning;
    }
    (void)save_arena(db, copy);
  }
  for (const Arena& a : list->arenas) {
    if (a.state != "accepted" && a.state != "discarded") continue;
    bool left = false;
    for (const auto& c : a.contenders) {
      std::error_code ec;
      // symlink_status looks at the entry itself, so a dangling link still counts as left over.
      left = left || fs::exists(fs::symlink_status(c.worktree, ec));
    }
    if (!left) continue;
    Arena copy = a;
    const auto errors = remove_worktrees(copy, work);
    copy.cleanup_error = errors.empty() ? std::nullopt : std::optional<std::string>(errors.front());
    (void)save_arena(db, copy);
  }
  // An unreadable record may own a folder whose id would be missing from the set below.
  if (list->unreadable > 0) {
    err << "[morrowvane] " << list->unreadable
        << " saved arena record(s) could not be read; leaving the arena-work folder alone this launch" << std::endl;
    return;
  }
  std::set<std::string> ids;
  for (const auto& a : list->arenas) ids.insert(a.id);
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec) return;
  // Paths are collected first because deleting entries during the walk would make what the
  // iterator visits unspecified.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!ids.contains(unicode::lossy(it->path().filename().string()))) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) (void)remove_inside_arena_folder(p, work);
}

}  // namespace mv::arena_agents
