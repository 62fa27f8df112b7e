/*
 * Counts the live guards of each folder path: acquire_busy raises the count, and the guard's
 * release lowers it under the same key.
 */
#include "runs/busy_guard.hpp"

namespace mv::runs {

bool BusyFolders::is_busy(const std::filesystem::path& folder) const { return count(folder) > 0; }

std::size_t BusyFolders::count(const std::filesystem::path& folder) const {
  std::lock_guard lk(busy_m_);
  auto it = busy_.find(folder);
  return it == busy_.end() ? 0 : it->second;
}

void BusyFolders::raise(const std::filesystem::path& folder) {
  std::lock_guard lk(busy_m_);
  ++busy_[folder];
}

void BusyFolders::lower(const std::filesystem::path& folder) {
  std::lock_guard lk(busy_m_);
  auto it = busy_.find(folder);
  if (it == busy_.end()) return;
  // With two guards on a folder, the first release leaves 1 and the second erases the entry.
  if (it->second >= 2) --it->second;
  else busy_.erase(it);
}

ProjectBusyGuard& ProjectBusyGuard::operator=(ProjectBusyGuard&& o) noexcept {
  if (this != &o) {
    // The folder held so far is given up first, or its count would never come down.
    release();
    registry_ = std::move(o.registry_);
    folder_ = std::move(o.folder_);
  }
  return *this;
}

ProjectBusyGuard::~ProjectBusyGuard() { release(); }

void ProjectBusyGuard::release() {
  if (!registry_) return;  // moved from
  registry_->lower(folder_);
  // A null registry marks the guard as released, so a repeated call lowers nothing.
  registry_.reset();
}

ProjectBusyGuard acquire_busy(const std::shared_ptr<BusyFolders>& registry, const std::string& folder) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::canonical(folder, ec);
  if (ec) key = folder;
  registry->raise(key);
  return ProjectBusyGuard(registry, std::move(key));
}

}  // namespace mv::runs
