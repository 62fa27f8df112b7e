#pragma once
// Removes what earlier runs left in the temporary folder: entries whose names begin with
// "morrowvane-chrome-", "morrowvane-view-", "morrowvane-check-" (a check's output file) or
// "morrowvane-checktest-" (a draft task's test folder) and that were last written at least an hour ago
// (never one whose time lies in the future). Folders go with everything in them; a link is
// removed as a link and never followed. Anything that cannot be read or removed is skipped.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace mv::startup {

// Leftovers older than this are removed.
inline constexpr std::chrono::seconds kTempMaxAge{3600};

// True for names that begin with one of the prefixes (case-sensitive).
bool is_sweepable_name(std::string_view name);

// Removes the sweepable leftovers of the temporary folder older than kTempMaxAge; never fails.
void sweep_temp(const std::filesystem::path& temp_dir, std::chrono::system_clock::time_point now);

// Removes `name` inside the folder `dir_fd` without following links (a folder recursively).
// Returns false when something could not be removed.
bool remove_entry_at(int dir_fd, const char* name);

}  // namespace mv::startup
