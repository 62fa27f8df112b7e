#include "preview/shot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

std::optional<fs::path> find_chrome() {
  if (const char* env = std::getenv("MORROWVANE_CHROME"); env && unicode::is_valid(env)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(env), ec)) return fs::path(env);
  }
  for (const char* name : {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"})
    if (auto p = process::find_on_path(name)) return p;
  return std::nullopt;
}

std::vector<std::string> chrome_args(const fs::path& profile) {
  std::vector<std::string> a{"--headless=new",
                             "--disable-gpu",
                             "--hide-scrollbars",
                             "--no-first-run",
                             "--no-default-browser-check",
                             "--disable-extensions",
                             "--mute-audio",
                             "--enable-logging=stderr",
                             "--v=0",
                             "--disable-background-networking",
                             "--use-mock-keychain",
                             "--password-store=basic",
                             "--disable-sync",
                             "--user-data-dir=" + profile.string(),
                             "--window-size=1280,800",
                             "--virtual-time-budget=1500"};
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  return a;
}

std::mutex& chrome_slot() {
  static std::mutex slot;
  return slot;
}

std::optional<std::string> parse_console_line(std::string_view line) {
  auto at = line.find(":CONSOLE");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 8);
  auto close = rest.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  rest = rest.substr(close + 2);
  if (auto src = rest.rfind(", source: "); src != std::string_view::npos) rest = rest.substr(0, src);
  rest = unicode::trim(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return unicode::truncate(rest, 300);
}

std::vector<std::string> read_console_log(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size() && out.size() < 20) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto c = parse_console_line(line)) out.push_back(std::move(*c));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Result<BrowserOutput> run_browser(const fs::path& browser, const std::vector<std::string>& extra,
                                  const CaptureOptions& opts) {
  std::lock_guard slot(chrome_slot());
  auto profile = files::TempDir::create("morrowvane-chrome-", opts.temp_dir);
  if (!profile) return fail("Could not make a temporary Chrome profile: " + profile.error());
  process::Command cmd;
  cmd.argv.push_back(browser.string());
  for (auto& a : chrome_args(profile->path())) cmd.argv.push_back(std::move(a));
  for (const auto& a : extra) cmd.argv.push_back(a);
  cmd.in = process::Stdin::null;
  process::RunLimits limits;
  limits.timeout = opts.limit;
  // The browser's helpers outlive its main process for a moment; they go with its group before
  // the profile they write to is removed.
  limits.kill_group_on_exit = true;
  auto ran = process::run(cmd, limits);
  if (!ran) return fail("Could not start Chrome (" + browser.string() + "): " + ran.error());
  if (ran->timed_out) return fail(kChromeTooLong);
  return BrowserOutput{std::move(ran->out), unicode::lossy(ran->err)};
  // The profile goes here (TempDir), after the group was killed, and then the slot.
}

Result<std::vector<std::string>> chrome_capture(const std::string& url, const fs::path& png, const CaptureOptions& opts) {
  auto browser = find_chrome();
  if (!browser) return fail(kNoChrome);
  if (png.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(png.parent_path(), ec);
    if (ec) return fail("Could not save the screenshot: " + ec.message());
  }
  std::error_code ignored;
  fs::remove(png, ignored);
  auto ran = run_browser(*browser, {"--screenshot=" + png.string(), url}, opts);
  if (!ran) return std::move(ran).take_error();
  std::error_code ec;
  if (!fs::is_regular_file(png, ec)) return fail("Chrome did not produce a screenshot.");
  return read_console_log(ran->err);
}

}  // namespace mv::preview
