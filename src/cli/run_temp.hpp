#pragma once
// A run's private temporary folder: the files written for one harness run only (Gemini's
// isolation settings, the tool-server file for claude, which may carry the servers' secrets)
// live in a folder of their own under the temporary folder ($TMPDIR, else /tmp), readable by the
// user alone (0700), each file made new (O_EXCL, never through a link) with mode 0600. The folder
// goes with everything in it when the run ends, however it ends; what a crash left is removed by
// the next start (sweep_run_folders).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::cli {

// "morrowvane-run-{pid}-{uuid}": the pid of the program that made it.
inline constexpr std::string_view kRunFolderPrefix = "morrowvane-run-";

// A run's private temporary folder (mode 0700) for the files a tool reads: removed with what it
// holds when the object goes.
class RunTempFolder {
 public:
  // A new folder under `root`.
  static Result<RunTempFolder> create(const std::filesystem::path& root = std::filesystem::temp_directory_path());

  // Move-only: one owner removes the folder.
  RunTempFolder(RunTempFolder&& other) noexcept;
  RunTempFolder& operator=(RunTempFolder&& other) noexcept;
  RunTempFolder(const RunTempFolder&) = delete;
  RunTempFolder& operator=(const RunTempFolder&) = delete;
  ~RunTempFolder();  // removes the folder and what it holds

  // Writes a new file `name` (one path component) in the folder; fails when it exists.
  Result<std::filesystem::path> write_file(std::string_view name, std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now (the destructor then has nothing to do).
  void remove();

 private:
  // Made by create() alone; empty once moved from.
  explicit RunTempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Removes every run folder under `root` owned by this user whose program is no longer running
// (a folder is never followed through a link). For the setup hook.
void sweep_run_folders(const std::filesystem::path& root);

}  // namespace mv::cli
