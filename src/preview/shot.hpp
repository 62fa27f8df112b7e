#pragma once
// Headless browser capture: a page as a 1280x800 PNG (or its HTML) with its console lines, by
// Chrome or Chromium run as a child process and driven over its debugging pipe, one browser at a
// time in the whole program (`chrome_slot`). Every step is bounded by the capture's time limit.
// Each run gets a fresh 0700 profile folder "morrowvane-chrome-*" in the temporary folder; when
// the browser ends, its whole process group is killed (its helpers outlive it by a moment) and
// only then is the profile removed and the slot freed. A crash's leftovers go with the start-up
// sweep. The browser inherits only a tool's allow-listed environment (process::spawn_tool).

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace mv::preview {

// A screenshot is read whole to be sent as a data address; a larger file is refused.
inline constexpr std::size_t kScreenshotLimit = 12u << 20;

// The sentences of a screenshot that cannot be taken.
inline constexpr const char* kNoChrome = "Screenshots need Google Chrome or Chromium installed.";
inline constexpr const char* kChromeTooLong = "Chrome took too long to load the page.";

// MORROWVANE_CHROME when it names a regular file, then google-chrome-stable, google-chrome,
// chromium and chromium-browser on the extended search path.
std::optional<std::filesystem::path> find_chrome();

// The browser's switches for a profile folder ("--no-sandbox" is added only when this process
// runs as root, where Chromium refuses to start without it). No address is among them: every
// local user can read a command line, and a preview's address carries its secret. The browser
// is driven over its debugging pipe instead (descriptors 3 and 4, NUL-terminated DevTools JSON).
std::vector<std::string> chrome_args(const std::filesystem::path& profile);

// The one permit of headless browser runs.
std::mutex& chrome_slot();

// Of the page's console: at most 20 lines (console calls and uncaught exceptions), each at most
// 300 characters, empty ones left out.
inline constexpr std::size_t kConsoleLines = 20;
inline constexpr std::size_t kConsoleLineChars = 300;

// A capture's time limit (the browser is ended past it) and where its profile folder goes.
struct CaptureOptions {
  std::chrono::milliseconds limit{45000};
  std::filesystem::path temp_dir{};  // default: the system's temporary folder
};

// Captures `url` into `png` (a new file only the user can read); the console lines, or one
// sentence for the user.
Result<std::vector<std::string>> chrome_capture(const std::string& url, const std::filesystem::path& png,
                                                const CaptureOptions& opts = {});

// The page at `url` as the browser has it once loaded and its scripts have run: its HTML and
// the console lines.
struct PageDump {
  std::string html;
  std::vector<std::string> console;
};
Result<PageDump> chrome_dump(const std::filesystem::path& browser, const std::string& url,
                             const CaptureOptions& opts = {});

}  // namespace mv::preview
