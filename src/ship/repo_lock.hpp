#pragma once
// One lock per repository top folder. Everything that changes a repository's index, refs or
// worktree list in several git calls (making a branch copy, undoing a hunk, a ship execute)
// holds it for the whole sequence, so two of them on one repository never interleave.

#include <filesystem>
#include <memory>
#include <mutex>

namespace mv::ship {

// The lock of the repository whose top folder is `root` (canonical form used as the key),
// made on first use and kept for the life of the program.
std::shared_ptr<std::mutex> repository_lock(const std::filesystem::path& root);

}  // namespace mv::ship
