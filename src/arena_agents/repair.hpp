#pragma once
// Start-up repair of the agent arena, before any arena command or runner can run: arenas left
// running become "stopped" (their worktrees stay), leftover worktrees of finished arenas are
// removed, and entries of the arena work folder that no saved arena owns are swept, unless some
// record could not be read or the list could not be read at all.

#include <filesystem>
#include <ostream>

#include "app/database.hpp"

namespace mv::arena_agents {

// The error a contender gets when the program ended while it ran.
inline constexpr const char* kClosedWhileRunning = "The app closed while this agent was running.";

// Never fails; what cannot be done is skipped. Reports an unreadable list or records on `err`.
void startup_repair(app::Connection& db, const std::filesystem::path& data_dir, std::ostream& err);

}  // namespace mv::arena_agents
