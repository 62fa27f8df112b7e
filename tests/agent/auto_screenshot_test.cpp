// A scripted run that leaves a web page behind gets its screenshot when it ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/fixture.hpp"
#include "preview/registry.hpp"
#include "preview/screenshots.hpp"
#include "support/ci.hpp"

namespace mv::agent::testing {
namespace {

// The registry is built together with the fixture object, so it exists when SetUp hands it to the
// driver.
class AutoScreenshotTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    driver().manage(previews);
  }
  std::shared_ptr<preview::PreviewRegistry> previews = std::make_shared<preview::PreviewRegistry>(busy);
};

TEST_F(AutoScreenshotTest, ARunThatBuiltAPageIsPictured) {
  if (!fs::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  ::setenv("MORROWVANE_CHROME", "/usr/bin/chromium", 1);
  script = [this](const runs::LiveRunPtr& run, const ModelTarget&) {
    // The temporary stream closes at the end of this statement, so the whole page is written
    // before the run reports that it is done.
    std::ofstream(project() / "index.html") << "<body style=\"background:#12ab34\">built</body>";
    runs::push_event(*run, runs::event::Done{"Built the page.", 1});
    runs::push_event(*run, runs::event::Status{runs::kDone});
  };
  auto id = start_run(handle(), config(), nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_finished(*id));
  const fs::path shots = preview::screenshots_dir(state().data_dir, *id);
  std::optional<std::pair<fs::path, std::int64_t>> latest;
  // The picture may arrive after the run has finished, so this polls up to 300 times, 100 ms
  // apart, about 30 seconds in all, and stops at the first one found.
  for (int i = 0; i < 300 && !latest; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    latest = preview::latest_screenshot(shots);
  }
  EXPECT_TRUE(latest) << "no screenshot in " << shots;
  ::unsetenv("MORROWVANE_CHROME");
}

TEST_F(AutoScreenshotTest, ARunWithoutAPageGetsNone) {
  ::setenv("MORROWVANE_CHROME", "/usr/bin/chromium", 1);
  auto id = start_run(handle(), config(), nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_finished(*id));
  // Something that must not appear cannot be waited for, so the test allows half a second and then
  // checks that the run's directory was not even created.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(preview::screenshots_dir(state().data_dir, *id)));
  ::unsetenv("MORROWVANE_CHROME");
}

}  // namespace
}  // namespace mv::agent::testing
