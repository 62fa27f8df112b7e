#include "app/work_dirs.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

namespace mv::app {

namespace {

namespace fs = std::filesystem;

struct WorkDirs {
  std::mutex mu;
  std::vector<fs::path> entries;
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

fs::path track_work_dir(const fs::path& folder) {
  fs::path c = canonical_or_same(folder);
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  w.entries.push_back(c);
  return c;
}

void untrack_work_dir(const fs::path& folder) {
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  auto it = std::find(w.entries.begin(), w.entries.end(), folder);
  if (it != w.entries.end()) w.entries.erase(it);
}

bool is_work_dir(const fs::path& folder) {
  fs::path c = canonical_or_same(folder);
  WorkDirs& w = list();
  std::lock_guard lock(w.mu);
  return std::find(w.entries.begin(), w.entries.end(), c) != w.entries.end();
}

}  // namespace mv::app
