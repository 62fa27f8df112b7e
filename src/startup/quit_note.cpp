#include "startup/quit_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/files.hpp"

namespace mv::startup {

namespace {

constexpr const char* kFile = "quit-note";

// Writes exactly the note's room (the text, then zeros) over the file at its start, so a file
// already that long needs no new block; false on any failure.
bool write_room(const std::filesystem::path& file, std::string text) {
  text.resize(kQuitNoteBytes, '\0');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            files::write_all_fd(fd, text) == 0 && ::fdatasync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::vector<std::string> unsaved_at_quit(runs::LiveRuns* live, app::AppState* state) {
  std::vector<std::string> lines;
  if (live) {
    for (const auto& run : live->all()) {
      const runs::run_store::Unsaved u = runs::flush_store(*run);
      if (u.empty()) continue;
      std::string text = std::to_string(u.events) + (u.events == 1 ? " event" : " events") + " of run " + run->id +
                         " could not be saved";
      if (u.other)
        text += ", nor " + std::to_string(u.other) + " more of its records (its state, checkpoints or usage)";
      lines.push_back(text + ".");
    }
  }
  if (const std::size_t held = state ? state->held_activity() : 0; held > 0)
    lines.push_back(std::to_string(held) + (held == 1 ? " entry" : " entries") +
                    " of the activity log could not be saved.");
  return lines;
}

std::vector<std::string> take_quit_note(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kFile;
  std::vector<std::string> lines;
  auto read = files::read_file(file, kQuitNoteBytes);
  if (!read) {
    // Missing (a first start, or a folder from before the note): its room is made now.
    if (read.code() == ErrorCode::not_found) (void)files::write_atomic(file, std::string(kQuitNoteBytes, '\0'));
    return lines;
  }
  std::string_view text(*read);
  text = text.substr(0, text.find('\0'));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (std::string_view line = text.substr(0, end); !line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Emptied in place (and grown to its room when shorter), so this run's quit finds it ready.
  if (!lines.empty() || read->size() != kQuitNoteBytes) {
    if (read->size() != kQuitNoteBytes) (void)files::write_atomic(file, std::string(kQuitNoteBytes, '\0'));
    else (void)write_room(file, {});
  }
  return lines;
}

bool leave_quit_note(const std::filesystem::path& data_dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // One byte stays zero: the reader ends the text there.
    if (text.size() + line.size() + 1 >= kQuitNoteBytes) break;
    text += line;
    text += '\n';
  }
  return write_room(data_dir / kFile, std::move(text));
}

}  // namespace mv::startup
