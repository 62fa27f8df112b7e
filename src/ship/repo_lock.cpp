/*
 * Keeps a process-wide map from root path to shared mutex, itself guarded only during the look-up.
 */
#include "ship/repo_lock.hpp"

#include <map>
#include <string>

namespace mv::ship {

std::shared_ptr<std::mutex> repository_lock(const std::filesystem::path& root) {
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(root, ec);
  // A root that cannot be resolved is keyed by its own spelling.
  const std::string key = ec ? root.string() : canon.string();
  std::lock_guard lk(map_mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace mv::ship
