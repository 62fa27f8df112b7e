#pragma once
// Headless browser capture: a page as a 1280x800 PNG with its console lines, by Chrome or
// Chromium run as a child process, one browser at a time in the whole program (`chrome_slot`).
// Each run gets a fresh 0700 profile folder "morrowvane-chrome-*" in the temporary folder; when
// the browser ends, its whole process group is killed (its helpers outlive it by a moment) and
// only then is the profile removed and the slot freed. A crash's leftovers go with the start-up
// sweep.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::preview {

// A screenshot is read whole to be sent as a data address; a larger file is refused.
inline constexpr std::size_t kScreenshotLimit = 12u << 20;

inline constexpr const char* kNoChrome = "Screenshots need Google Chrome or Chromium installed.";
inline constexpr const char* kChromeTooLong = "Chrome took too long to load the page.";

// MORROWVANE_CHROME when it names a regular file, then google-chrome-stable, google-chrome,
// chromium and chromium-browser on the extended search path.
std::optional<std::filesystem::path> find_chrome();

// The browser's switches for a profile folder ("--no-sandbox" is added only when this process
// runs as root, where Chromium refuses to start without it).
std::vector<std::string> chrome_args(const std::filesystem::path& profile);

// The one permit of headless browser runs.
std::mutex& chrome_slot();

std::optional<std::string> parse_console_line(std::string_view line);
std::vector<std::string> read_console_log(std::string_view stderr_text);

struct CaptureOptions {
  std::chrono::milliseconds limit{45000};
  std::filesystem::path temp_dir{};  // default: the system's temporary folder
};

// Captures `url` into `png`; the console lines, or one sentence for the user.
Result<std::vector<std::string>> chrome_capture(const std::string& url, const std::filesystem::path& png,
                                                const CaptureOptions& opts = {});

// A browser run in the slot with a fresh profile: argv = browser, chrome_args, then `extra`.
// Standard output and error come back; the limit's end is kChromeTooLong.
struct BrowserOutput {
  std::string out;
  std::string err;
};
Result<BrowserOutput> run_browser(const std::filesystem::path& browser, const std::vector<std::string>& extra,
                                  const CaptureOptions& opts = {});

}  // namespace mv::preview
