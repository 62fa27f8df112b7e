#pragma once
// Screenshots of a run's page (its folder's static preview) or of the project's running dev
// server, kept as "{ms since 1970}.png" in data/previews/<run id>, ten at most per run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "preview/shot.hpp"

namespace mv::app {
class AppState;
}
namespace mv::runs {
class LiveRuns;
}

namespace mv::preview {

class PreviewRegistry;

// The sentences of a screenshot that has no page to take.
inline constexpr const char* kNoPageYet = "This project has no page to show yet.";
inline constexpr const char* kNotThisDevServer = "That address is not this project's running dev server.";

// A screenshot kept under the run's folder, with its console lines.
struct Screenshot {
  std::string path;
  std::string data_url;
  std::int64_t taken_at = 0;
  std::vector<std::string> console;

  // {path, data_url, taken_at, console}.
  json::Ordered to_json() const;
};

// data/previews/<the run id's letters, digits and "-">.
std::filesystem::path screenshots_dir(const std::filesystem::path& data_dir, const std::string& run_id);
std::optional<std::pair<std::filesystem::path, std::int64_t>> latest_screenshot(const std::filesystem::path& dir);
Result<Screenshot> screenshot_data_url(const std::filesystem::path& png, std::int64_t taken_at,
                                       std::vector<std::string> console);
// Deletes the oldest PNG files (by name) until `keep` remain.
void prune_screenshots(const std::filesystem::path& dir, std::size_t keep = 9);

// A screenshot of the run's folder: its page, or the dev server at dev_url.
Result<Screenshot> take_screenshot(app::AppState& st, PreviewRegistry& reg, const runs::LiveRuns& live,
                                   const std::string& run_id, const std::string& folder,
                                   const std::optional<std::string>& dev_url, const CaptureOptions& opts = {});

// After a run: a screenshot when the folder has a page and a browser is there; nothing is
// reported either way.
void auto_screenshot(app::AppState& st, PreviewRegistry& reg, const runs::LiveRuns& live, const std::string& run_id,
                     const std::string& folder);

}  // namespace mv::preview
