#pragma once
// The process-wide list of throwaway folders that eval and arena agents are working in right
// now. The runners add a folder once they have written it and take it out when they are done
// with the agent in it; the built-in agent asks whether its project folder is one of them (its
// commands there run confined), and pruning of old task folders leaves listed ones alone. The
// list lives in memory only; a folder may stand in it more than once (each track adds one
// entry, each untrack removes one).

#include <filesystem>
#include <optional>
#include <vector>

namespace mv::app {

// Appends the folder's canonical form (the path as passed when it cannot be resolved) and
// returns that form; the caller hands it to untrack_work_dir later. `reads` are folders outside
// it that commands confined there may read (a worktree's git repository).
std::filesystem::path track_work_dir(const std::filesystem::path& folder,
                                     std::vector<std::filesystem::path> reads = {});
// Removes the first entry equal to the folder (component by component); nothing when none is.
void untrack_work_dir(const std::filesystem::path& folder);
// True when the folder's canonical form (or the path as passed) equals an entry.
bool is_work_dir(const std::filesystem::path& folder);
// The `reads` of the folder's first entry; nothing when it is not a work folder.
std::optional<std::vector<std::filesystem::path>> work_dir_reads(const std::filesystem::path& folder);

}  // namespace mv::app
