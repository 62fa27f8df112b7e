/*
 * Keeps the listed folders in one mutex-guarded vector and searches it front to back. Adding and
 * looking up resolve the path first, while removal compares it as given, so the path to remove
 * with is the one track_work_dir returned.
 */
#include "app/work_dirs.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

namespace mv::app {

namespace {

namespace fs = std::filesystem;

struct Entry {
  fs::path folder;
  std::vector<fs::path> reads;
};

struct WorkDirs {
  std::mutex mu;
  std::vector<Entry> entries;
};

WorkDirs& list() {
  static WorkDirs w;
  return w;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

fs::path track_work_dir(const fs::path& folder, std::vector<fs::path> reads) {
  // Resolved before the lock is taken, so no file system call runs while other threads wait.
  fs::path c = canonical_or_same(folder);
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  w.entries.push_back({c, std::move(reads)});
  return c;
}

void untrack_work_dir(const fs::path& folder) {
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  // Not resolved again: a folder that is already deleted could no longer be.
  auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.folder == folder; });
  if (it != w.entries.end()) w.entries.erase(it);
}

std::optional<std::vector<fs::path>> work_dir_reads(const fs::path& folder) {
  fs::path c = canonical_or_same(folder);
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.folder == c; });
  if (it == w.entries.end()) return std::nullopt;
  // The copy is made before the lock is released.
  return it->reads;
}

bool is_work_dir(const fs::path& folder) { return work_dir_reads(folder).has_value(); }

}  // namespace mv::app
