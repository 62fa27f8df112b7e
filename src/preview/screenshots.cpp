/*
 * Takes screenshots of a project's preview and keeps them per run as PNG files named by their time
 * in milliseconds. take_screenshot marks the folder busy, opens its static server, settles the
 * address, prunes old pictures, lets Chrome capture and returns the file as a data URL. The file
 * name is the only record of when a picture was taken: latest_screenshot reads it back to find the
 * newest. auto_screenshot runs the same path but drops every failure.
 */
#include "preview/screenshots.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "preview/dev.hpp"
#include "preview/pages.hpp"
#include "preview/registry.hpp"
#include "runs/busy_guard.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

json::Ordered Screenshot::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["path"] = path;
  o["data_url"] = data_url;
  o["taken_at"] = taken_at;
  o["console"] = console;
  return o;
}

fs::path screenshots_dir(const fs::path& data_dir, const std::string& run_id) {
  std::string name;
  // Only letters, digits and "-" survive, so an id cannot add path separators or dots: "a/../b"
  // becomes "ab". Ids that differ only in dropped characters share a folder.
  for (char c : run_id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') name += c;
  return data_dir / "previews" / name;
}

namespace {

// The whole text must be a number: "123x", an empty stem or a value beyond 64 bits gives nothing.
// The "+" is removed by hand because from_chars does not accept one.
std::optional<std::int64_t> parse_stem(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The extension must be exactly ".png". The order is the directory's own, so callers sort or
// compare; a missing folder gives an empty list.
std::vector<fs::path> pngs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".png") out.push_back(it->path());
  return out;
}

}  // namespace

std::optional<std::pair<fs::path, std::int64_t>> latest_screenshot(const fs::path& dir) {
  std::optional<std::pair<fs::path, std::int64_t>> best;
  for (const auto& p : pngs(dir)) {
    auto n = parse_stem(p.stem().string());
    if (!n) continue;
    // Compared as numbers, so 1000.png beats 999.png. For equal numbers, such as 5.png and 05.png,
    // the greater path wins, which keeps the answer independent of directory order.
    if (!best || *n > best->second || (*n == best->second && p > best->first)) best.emplace(p, *n);
  }
  return best;
}

Result<Screenshot> screenshot_data_url(const fs::path& png, std::int64_t taken_at, std::vector<std::string> console) {
  auto bytes = files::read_file(png, kScreenshotLimit);
  if (!bytes) return fail("Cannot read the screenshot: " + bytes.error());
  Screenshot s;
  s.path = unicode::lossy(png.string());
  s.data_url = "data:image/png;base64," +
               text::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  s.taken_at = taken_at;
  s.console = std::move(console);
  return s;
}

// Text order equals time order here because current millisecond names all have 13 digits. PNG
// files with other names are counted and removed too.
void prune_screenshots(const fs::path& dir, std::size_t keep) {
  auto files = pngs(dir);
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::error_code ignored;
  // Adding keep instead of subtracting it avoids unsigned wrap-around: 3 files with keep 10 remove
  // nothing, 12 files remove the first two.
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i], ignored);
}

Result<Screenshot> take_screenshot(app::AppState& st, PreviewRegistry& reg, const runs::LiveRuns& live,
                                   const std::string& run_id, const std::string& folder,
                                   const std::optional<std::string>& dev_url, const CaptureOptions& opts) {
  // Checked first, so without Chrome no server is started and no port is stored.
  if (!find_chrome()) return fail(kNoChrome);
  // The folder stays busy to the end, so its server is neither evicted nor stopped meanwhile.
  runs::ProjectBusyGuard busy = runs::acquire_busy(reg.busy_folders, folder);
  const auto hint = remembered_port(st, folder);
  const auto changed = run_chain_changed_files(st, live, run_id, folder);
  // The static server is opened even when dev_url is given; a missing page is an error only
  // without one.
  auto opened = start_static_server(reg, folder, changed, hint, true);
  if (!opened) return std::move(opened).take_error();
  remember_port(st, reg, folder);
  std::string address;
  if (!dev_url) {
    if (!opened->url) return fail(kNoPageYet);
    address = *opened->url;
  } else {
    auto dev = dev_status_for(reg, folder);
    // Only the address of this folder's own running dev server is accepted, not just any URL a
    // caller passes.
    if (!dev || !dev->running || dev->url != *dev_url) return fail(kNotThisDevServer);
    address = *dev_url;
  }
  const fs::path dir = screenshots_dir(st.data_dir, run_id);
  // Runs before the capture, so the new picture comes on top of those kept.
  prune_screenshots(dir);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const fs::path file = dir / (std::to_string(ms) + ".png");
  auto console = chrome_capture(address, file, opts);
  if (!console) return std::move(console).take_error();
  // The time is read back from the file name, so it matches what latest_screenshot later reports
  // for this file.
  return screenshot_data_url(file, parse_stem(file.stem().string()).value_or(0), std::move(*console));
}

void auto_screenshot(app::AppState& st, PreviewRegistry& reg, const runs::LiveRuns& live, const std::string& run_id,
                     const std::string& folder) {
  try {
    const auto changed = run_chain_changed_files(st, live, run_id, folder);
    // Without a page it ends here, before any server is started or folder marked busy.
    if (!find_pages(folder, changed)) return;
    if (!find_chrome()) return;
    (void)take_screenshot(st, reg, live, run_id, folder, std::nullopt);
  } catch (...) {}
}

}  // namespace mv::preview
