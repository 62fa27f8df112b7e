#pragma once
// The project busy guard: a folder counts as busy while something that relies on its static
// preview server works in it (an agent run, the agent's preview tool, a preview screenshot).
// Each holds a ProjectBusyGuard; the folder is busy while one guard for it is alive. Releasing
// is tied to the guard's destruction, so every way out of a holder frees the folder.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mv::runs {

class PreviewRegistry;
class ProjectBusyGuard;
ProjectBusyGuard acquire_busy(const std::shared_ptr<PreviewRegistry>& registry, const std::string& folder);

// The preview's shared registry. So far it holds the busy map only: folder -> live guards.
class PreviewRegistry {
 public:
  bool is_busy(const std::filesystem::path& folder) const;  // as given, no canonicalisation
  std::size_t count(const std::filesystem::path& folder) const;

 private:
  friend class ProjectBusyGuard;
  friend ProjectBusyGuard acquire_busy(const std::shared_ptr<PreviewRegistry>&, const std::string&);
  void raise(const std::filesystem::path& folder);
  void lower(const std::filesystem::path& folder);

  mutable std::mutex busy_m_;
  std::map<std::filesystem::path, std::size_t> busy_;
};

class ProjectBusyGuard {
 public:
  ProjectBusyGuard(ProjectBusyGuard&& o) noexcept = default;
  ProjectBusyGuard& operator=(ProjectBusyGuard&& o) noexcept;
  ProjectBusyGuard(const ProjectBusyGuard&) = delete;
  ProjectBusyGuard& operator=(const ProjectBusyGuard&) = delete;
  ~ProjectBusyGuard();  // the release

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend ProjectBusyGuard acquire_busy(const std::shared_ptr<PreviewRegistry>&, const std::string&);
  ProjectBusyGuard(std::shared_ptr<PreviewRegistry> reg, std::filesystem::path folder)
      : registry_(std::move(reg)), folder_(std::move(folder)) {}
  void release();

  std::shared_ptr<PreviewRegistry> registry_;
  std::filesystem::path folder_;
};

// Canonicalises the folder (kept as given when that fails) and raises its count. Never fails.
ProjectBusyGuard acquire_busy(const std::shared_ptr<PreviewRegistry>& registry, const std::string& folder);

}  // namespace mv::runs
