/*
 * Checks where screenshots are kept, how old ones are removed and how a page becomes a picture.
 * The first tests use tiny files named by number, since the latest shot is chosen by that number.
 * The last two run Chromium through take_screenshot, once on a folder served by the registry and
 * once on a dev server that must already have announced its address. Both decode the PNG and
 * compare a pixel with the page's background.
 */
#include "preview/screenshots.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "preview/dev.hpp"
#include "preview/dev_plan.hpp"
#include "preview/png.hpp"
#include "preview/registry.hpp"
#include "runs/live_runs.hpp"
#include "support/app_test.hpp"
#include "support/ci.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;
using namespace mv::testing;

class ScreenshotsTest : public AppTest {
 protected:
  fs::path dir() { return home() / "shots"; }
  void file(const std::string& name) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << "png";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // A directory is listed in no fixed order, hence the sort.
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ScreenshotsTest, PruningKeepsNineBeforeEachCapture) {
  // Gives 1000000000011.png to 1000000000019.png, all 13 digits long, so sorting by text is
  // sorting by number.
  for (int i = 1; i <= 9; ++i) file("10000000000" + std::to_string(10 + i) + ".png");
  prune_screenshots(dir());
  EXPECT_EQ(names().size(), 9u);  // the tenth capture deletes nothing
  file("1000000000020.png");
  prune_screenshots(dir());  // the eleventh: the oldest goes
  const auto left = names();
  EXPECT_EQ(left.size(), 9u);
  EXPECT_EQ(left.front(), "1000000000012.png");

  file("notes.png");
  file("readme.txt");
  // Names that are not numbers are left alone, and they do not use up the nine places.
  prune_screenshots(dir());
  EXPECT_TRUE(fs::exists(dir() / "notes.png"));
  EXPECT_TRUE(fs::exists(dir() / "readme.txt"));
}

TEST_F(ScreenshotsTest, TheLatestIsTheLargestNumber) {
  // As text "999" would come after "1000000000000", so the names have to be compared by value.
  file("999.png");
  file("1000000000000.png");
  file("notes.png");
  file("+5.png");
  auto latest = latest_screenshot(dir());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->second, 1000000000000);
  EXPECT_FALSE(latest_screenshot(home() / "none"));
  auto shot = screenshot_data_url(latest->first, latest->second, {});
  ASSERT_TRUE(shot);
  // file() writes the three bytes "png", and "cG5n" is their base64 form.
  EXPECT_EQ(shot->data_url, "data:image/png;base64,cG5n");
  EXPECT_FALSE(screenshot_data_url(home() / "missing.png", 0, {}));
}

TEST(ScreenshotsDir, KeepsLettersDigitsAndDashes) {
  // Dots and slashes are dropped, so "abc/../x" becomes one folder name and does not lead out of
  // previews.
  EXPECT_EQ(screenshots_dir("/d", "abc/../x"), fs::path("/d/previews/abcx"));
  EXPECT_EQ(screenshots_dir("/d", "run-1"), fs::path("/d/previews/run-1"));
}

// A real capture of a run folder's page: the picture lands in the run's folder of shots.
TEST_F(ScreenshotsTest, TakesTheRunsPageAndRefusesAForeignDevAddress) {
  if (!fs::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  ::setenv("MORROWVANE_CHROME", "/usr/bin/chromium", 1);
  const fs::path site = home() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<body style=\"margin:0;background:#2040f0\"></body>";
  PreviewRegistry reg;
  runs::LiveRuns live;
  auto shot = take_screenshot(state(), reg, live, "run-7", site.string(), std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(fs::path(shot->path).parent_path() == screenshots_dir(state().data_dir, "run-7"));
  // The bound fits a count of milliseconds since 1970; seconds would be about a thousand times
  // smaller and fail.
  EXPECT_GT(shot->taken_at, 1700000000000);
  auto bytes = files::read_file(shot->path, kScreenshotLimit);
  auto img = decode_png(*bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgb(10, 10), 0x2040f0u);
  EXPECT_FALSE(reg.is_busy(fs::canonical(site)));  // the mark went with the capture

  // No dev server was started in this registry, so the address is refused although it is on this
  // machine.
  auto foreign = take_screenshot(state(), reg, live, "run-7", site.string(), std::string("http://localhost:5173/"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kNotThisDevServer);
  ::unsetenv("MORROWVANE_CHROME");
}

// The project's running dev server is pictured at the address it announced.
TEST_F(ScreenshotsTest, ShootsTheRunningDevServer) {
  if (!fs::exists("/usr/bin/chromium") || !process::find_on_path("npm")) MV_SKIP_UNLESS_CI("Chromium or npm is missing");
  ::setenv("MORROWVANE_CHROME", "/usr/bin/chromium", 1);
  const fs::path site = home() / "devsite";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<body style=\"margin:0;background:#a01b2c\"></body>";
  std::ofstream(site / "package.json")
      << R"({"scripts":{"dev":"python3 -u -m http.server 0 --bind 127.0.0.1"}})";
  PreviewRegistry reg;
  runs::LiveRuns live;
  const std::string folder = fs::canonical(site).string();
  auto started = dev_start(reg, folder, dev_plan_for(folder)->hash, {});
  ASSERT_TRUE(started) << started.error();
  std::optional<std::string> url;
  // Waits up to about 10 s for the address, since dev_start can return before the server has
  // printed it.
  for (int i = 0; i < 200 && !url; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    url = dev_status_for(reg, folder)->url;
  }
  ASSERT_TRUE(url);
  auto shot = take_screenshot(state(), reg, live, "run-dev", folder, url);
  ASSERT_TRUE(shot) << shot.error();
  auto img = decode_png(*files::read_file(shot->path, kScreenshotLimit));
  ASSERT_TRUE(img);
  // The background colour at a point far from the corner shows that the page itself was pictured,
  // not an error page.
  EXPECT_EQ(img->rgb(640, 400), 0xa01b2cu);
  reg.shut_down();
  ::unsetenv("MORROWVANE_CHROME");
}

}  // namespace
}  // namespace mv::preview
