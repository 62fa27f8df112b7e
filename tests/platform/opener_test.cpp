// Opening an address that carries the key: through a private page, never on a command line.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "support/proc_scan.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace mv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecretOpenerTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(scratch() / "run");
    log = scratch() / "opened.log";
    path.emplace("PATH", (mv::testing::source_dir() / "tests" / "fakes" / "opener").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : ""));
    opened_log.emplace("MV_OPENED_LOG", log.string());
  }
  void TearDown() override {
    // The two variables are released in the reverse of the order they were set, before the base
    // class cleans up.
    opened_log.reset();
    path.reset();
    TempHomeTest::TearDown();
  }
  // The log once the stand-in has written `what` (within 20 s).
  std::string log_with(const std::string& what) {
    // Looks every 20 ms and returns as soon as the word is there.
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::error_code ec;
      if (fs::exists(log, ec)) {
        const std::string text = mv::testing::read_file(log);
        if (text.find(what) != std::string::npos) return text;
      }
    }
    // After the time limit the log is returned as far as it got, so the caller's failed check can
    // print it.
    return fs::exists(log) ? mv::testing::read_file(log) : "";
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The file the stand-in was asked to open.
  static fs::path opened_file(const std::string& text) {
    const auto at = text.find("argv: file://");
    if (at == std::string::npos) return {};
    const auto start = at + 13;
    return text.substr(start, text.find('\n', start) - start);
  }
  std::vector<fs::path> pages_left() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(scratch() / "run"))
      if (e.path().filename().string().starts_with("morrowvane-open-")) out.push_back(e.path());
    return out;
  }

  fs::path log;
  std::optional<mv::testing::ScopedEnv> path, opened_log;
};

TEST_F(SecretOpenerTest, TheAddressGoesIntoAPrivatePageThatIsRemovedSoonAfter) {
  // With 64 equal letters the key is not likely to turn up by chance in some other process's
  // command line.
  const std::string key(64, 'c');
  const std::string url = "http://127.0.0.1:4711/?key=" + key + "&x=\"<1>\"";
  SecretOpener opener(scratch() / "run", 1500ms);
  mv::testing::ScopedEnv stay("MV_OPENER_STAY", "1");
  ASSERT_TRUE(opener.open(url).ok());
  const std::string seen = log_with("text:");
  // While the opener runs, no process's command line holds the key.
  EXPECT_TRUE(mv::testing::processes_mentioning(key).empty());
  const fs::path page = opened_file(seen);
  ASSERT_FALSE(page.empty()) << seen;
  EXPECT_EQ(page.parent_path(), scratch() / "run");
  EXPECT_EQ(page.extension(), ".html");
  EXPECT_NE(seen.find("mode:600"), std::string::npos) << seen;
  // Both searches must find the same place, so the first logged argument is exactly the page's
  // address, up to the end of the line.
  EXPECT_EQ(seen.find("argv: file://" + page.string() + "\n"), seen.find("argv:")) << seen;
  // The page sends the browser on, its address written as HTML text.
  const std::string written = "http://127.0.0.1:4711/?key=" + key + "&amp;x=&quot;&lt;1&gt;&quot;";
  // The address sits inside a quoted attribute, where a raw quote would end it early. Hence & is
  // written as &amp;, the quote as &quot;, and the angle brackets as &lt; and &gt;.
  EXPECT_NE(seen.find("<meta http-equiv=\"refresh\" content=\"0;url=" + written + "\">"), std::string::npos) << seen;
  EXPECT_NE(seen.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos) << seen;
  log_with("end");
  // Gone once the browser has had its time.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       fs::exists(page) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // The loop above also ends after 10 seconds, so this check decides whether the page is really
  // gone.
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(SecretOpenerTest, PagesStillThereGoWithTheOpener) {
  mv::testing::ScopedEnv stay("MV_OPENER_STAY", "0");
  {
    // With a lifetime of one hour, only the end of this block, where the opener is destroyed, can
    // account for the pages going away.
    SecretOpener opener(scratch() / "run", 1h);
    ASSERT_TRUE(opener.open("http://127.0.0.1:1/?key=a").ok());
    ASSERT_TRUE(opener.open("http://127.0.0.1:1/?key=b").ok());
    // log_with() returns at the first "end", so the loop counts until both runs have logged
    // theirs.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         count(log_with("end"), "end\n") < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    // Two calls make two pages; the second does not replace the first.
    EXPECT_EQ(pages_left().size(), 2u);
  }
  EXPECT_TRUE(pages_left().empty());
}

TEST_F(SecretOpenerTest, PagesGoToTheRuntimeFolderOnlyWhenItIsPrivate) {
  const fs::path run = scratch() / "run";
  const fs::path data = scratch() / "data";
  // Replacing the mode sets exactly 0700, whatever the umask left when the folder was made.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  {
    mv::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.string());
    EXPECT_EQ(private_page_folder(data), run);
  }
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  // Three reasons to fall back to the data folder: a runtime folder that the group can read (mode
  // 0750), a relative path, and a folder that does not exist.
  for (const std::string& value : {run.string(), std::string("relative/run"), (scratch() / "missing").string()}) {
    SCOPED_TRACE(value);
    mv::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(private_page_folder(data), data);
  }
}

}  // namespace
}  // namespace mv::platform
