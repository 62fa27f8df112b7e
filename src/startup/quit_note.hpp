#pragma once
// The note a quit leaves for the next start: what could not be saved when the program ended
// (saving failed to the last), for the next start's activity log. It must be written when the
// data disk is full, so its file ("quit-note" in the data folder, mode 0600) is made at start,
// kQuitNoteBytes long, and a quit only writes over those bytes: no block is asked of the disk.
// Called by start-up and the exit work alone (the holder of the folder's instance lock).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "runs/live_runs.hpp"

namespace mv::startup {

// What the quit could not save, one sentence each: every run's store settled and what saving
// failing holds tried once more (runs::flush_store), then "3 events of run r-1 could not be
// saved." for each run that still holds some (", nor 2 more of its records (...)" when more
// than its events), and "5 entries of the activity log could not be saved." Either may be null.
std::vector<std::string> unsaved_at_quit(runs::LiveRuns* live, app::AppState* state);

// The note's room; a longer note is cut at a line's end.
inline constexpr std::size_t kQuitNoteBytes = 4096;

// The lines the last quit left (none when it left nothing or the file cannot be read); the
// note is emptied and its room made ready for this run's quit. Never fails.
std::vector<std::string> take_quit_note(const std::filesystem::path& data_dir);

// Writes the lines over the note's room and flushes them to the disk; false when the note could
// not be written (its file missing, not regular, or the write refused).
bool leave_quit_note(const std::filesystem::path& data_dir, const std::vector<std::string>& lines);

}  // namespace mv::startup
