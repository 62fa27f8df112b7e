#pragma once
// The project busy guard: a folder counts as busy while something that relies on its static
// preview server works in it (an agent run, the agent's preview tool, a preview screenshot).
// Each holds a ProjectBusyGuard; the folder is busy while one guard for it is alive. Releasing
// is tied to the guard's destruction, so every way out of a holder frees the folder.
//
// The busy map is the third map of the program's preview registry (preview::PreviewRegistry
// holds this one beside its servers and dev jobs); it lives here because the runs, which the
// preview stands on, raise and lower it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mv::runs {

class BusyFolders;
class ProjectBusyGuard;

// Canonicalises the folder (kept as given when that fails) and raises its count until the
// returned guard is destroyed. Never fails; any thread. `registry` must not be null.
ProjectBusyGuard acquire_busy(const std::shared_ptr<BusyFolders>& registry, const std::string& folder);

// The busy folders: folder -> number of live guards; a managed state, any thread.
class BusyFolders {
 public:
  // Whether a guard holds exactly this path (as given, no canonicalisation; the guards hold
  // canonical paths).
  bool is_busy(const std::filesystem::path& folder) const;
  // The number of live guards for exactly this path.
  std::size_t count(const std::filesystem::path& folder) const;

 private:
  friend class ProjectBusyGuard;
  friend ProjectBusyGuard acquire_busy(const std::shared_ptr<BusyFolders>&, const std::string&);
  // Only a guard's making and release move the counts.
  void raise(const std::filesystem::path& folder);
  void lower(const std::filesystem::path& folder);

  mutable std::mutex busy_m_;                          // guards busy_
  std::map<std::filesystem::path, std::size_t> busy_;  // a folder with no guard has no entry
};

// One holder's mark on a folder; move-only, released once by its destructor (or by being
// assigned over). Keeps the registry alive while it lives.
class ProjectBusyGuard {
 public:
  // A moved-from guard holds nothing and releases nothing.
  ProjectBusyGuard(ProjectBusyGuard&& o) noexcept = default;
  ProjectBusyGuard& operator=(ProjectBusyGuard&& o) noexcept;
  ProjectBusyGuard(const ProjectBusyGuard&) = delete;
  ProjectBusyGuard& operator=(const ProjectBusyGuard&) = delete;
  ~ProjectBusyGuard();  // the release

  // The canonical folder it holds (as given when it could not be canonicalised).
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend ProjectBusyGuard acquire_busy(const std::shared_ptr<BusyFolders>&, const std::string&);
  // Made by acquire_busy only, after it raised the count.
  ProjectBusyGuard(std::shared_ptr<BusyFolders> reg, std::filesystem::path folder)
      : registry_(std::move(reg)), folder_(std::move(folder)) {}
  void release();

  std::shared_ptr<BusyFolders> registry_;  // null once released or moved from
  std::filesystem::path folder_;
};

}  // namespace mv::runs
