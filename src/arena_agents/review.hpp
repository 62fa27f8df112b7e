#pragma once
// After an arena: one contender's saved patch shown or applied to the project, all worktrees
// discarded, or a running arena stopped. Accept and discard hold the runner state's operations
// lock for their whole run and take the database lock only around a load and a save.

#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "arena_agents/records.hpp"
#include "arena_agents/runner.hpp"
#include "base/result.hpp"

namespace mv::arena_agents {

// True while the run of this id has not yet marked itself finished.
using LiveTest = std::function<bool(const std::string& run_id)>;

// Success, or why the arena cannot be changed now.
Status ensure_open(const Arena& arena, const LiveTest& live);
// Success when the project's HEAD and tracked files are as they were at the start.
Status check_start_snapshot(const std::filesystem::path& project_root, const std::string& base_commit,
                            const std::string& head_at_start);
// git apply --check, then git apply, to the work tree only; all or nothing.
Status apply_patch(const std::filesystem::path& project_root, const std::string& patch);

// The saved patch of contender n as text. The id must be an arena id (a UUID): it becomes part
// of a path.
Result<std::string> agent_arena_diff(const std::filesystem::path& data_dir, const std::string& id, std::uint64_t n);
Result<Arena> agent_arena_accept(app::AppState& st, runner::State& slots, const LiveTest& live, const std::string& id,
                                 std::uint64_t n);
Result<Arena> agent_arena_discard(app::AppState& st, runner::State& slots, const LiveTest& live, const std::string& id);
void agent_arena_stop(runner::State& slots, const std::string& id);

}  // namespace mv::arena_agents
