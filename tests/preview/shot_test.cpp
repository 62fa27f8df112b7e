// Headless capture with Debian's Chromium, and with stand-in browsers that record or hang.
#include "preview/shot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "preview/png.hpp"
#include "preview/serve.hpp"
#include "support/ci.hpp"
#include "support/proc_scan.hpp"
#include "support/scoped_env.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;
using namespace mv::testing;

// MORROWVANE_CHROME for the length of a test.
struct ChromeEnv : ScopedEnv {
  explicit ChromeEnv(const std::string& value) : ScopedEnv("MORROWVANE_CHROME", value) {}
};

// Each test gets its own temporary folder, and captures are pointed at the "tmp" folder inside it,
// so a profile found there can only come from that test's own browsers.
class ShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-shot-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    profiles_ = tmp_->path() / "tmp";
    fs::create_directories(profiles_);
  }
  // The stream is a temporary that closes at the end of its statement, before the script is ever
  // run: Linux refuses to execute a file that is still open for writing.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = tmp_->path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Profiles left in the capture's temporary folder.
  std::vector<fs::path> profiles() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(profiles_))
      if (e.path().filename().string().starts_with("morrowvane-chrome-")) out.push_back(e.path());
    return out;
  }
  CaptureOptions opts(std::chrono::milliseconds limit = std::chrono::seconds(45)) { return {limit, profiles_}; }

  std::optional<files::TempDir> tmp_;
  fs::path profiles_;
};

// Two captures in turn and a dump, with the preview's secret address never on any process's
// command line meanwhile (every /proc/*/cmdline is scanned while the browser runs).
TEST_F(ShotTest, ChromiumCapturesTheFixturePageOverItsPipe) {
  if (!fs::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  ChromeEnv env("/usr/bin/chromium");
  // The system's temporary folder as the browser sees it: nothing of it is left there.
  const fs::path system_temp = tmp_->path() / "system-temp";
  fs::create_directories(system_temp);
  // Must be set before the first capture, since a browser takes its environment when it starts.
  ScopedEnv temp_env("TMPDIR", system_temp.string());
  const fs::path site = tmp_->path() / "site";
  fs::create_directories(site);
  // With no margin the background fills the window, so a pixel far from the short text at the top
  // has exactly the colour 12ab34. The two arguments of console.log are expected back as one line
  // joined by a space.
  std::ofstream(site / "index.html")
      << "<!doctype html><html><body style=\"margin:0;background:#12ab34\">"
         "<script>console.log(\"hello from fixture\", 42); "
         "document.body.append(\"made by the page's script\")</script></body></html>";
  ServePool pool(1);
  auto state = std::make_shared<StaticServerState>();
  state->root = fs::canonical(site);
  state->token = random_hex(16);
  auto server = StaticServer::start(pool, state, std::nullopt);
  ASSERT_TRUE(server);
  const std::string address = (*server)->address() + "index.html";
  // Shows that the token scanned for below really is part of the address; otherwise finding it
  // nowhere would prove nothing.
  ASSERT_NE(address.find(state->token), std::string::npos);

  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, scans{0};
  // Stops and joins the scanning thread however the test is left. A failed ASSERT returns early,
  // and destroying a std::thread that is still joinable would end the whole program. It is
  // declared after the atomics its thread uses, so it is destroyed before them.
  struct Scanner {
    std::atomic<bool>& done;
    std::thread thread;
    ~Scanner() {
      done = true;
      thread.join();
    }
  } scanner{done, std::thread([&] {
              while (!done) {
                if (!processes_mentioning(state->token).empty()) ++seen;
                ++scans;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
            })};
  for (int round = 0; round < 2; ++round) {
    const fs::path png = tmp_->path() / "out" / ("shot" + std::to_string(round) + ".png");
    auto console = chrome_capture(address, png, opts());
    ASSERT_TRUE(console) << console.error();
    EXPECT_EQ(*console, std::vector<std::string>{"hello from fixture 42"});
    struct stat st {};
    ASSERT_EQ(::stat(png.c_str(), &st), 0);
    // The mask keeps only the permission bits, without the file type that st_mode also holds: the
    // screenshot is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bytes = files::read_file(png, kScreenshotLimit);
    ASSERT_TRUE(bytes);
    auto img = decode_png(*bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1280u);
    EXPECT_EQ(img->height, 800u);
    // The centre of the 1280 by 800 image, well clear of the text.
    EXPECT_EQ(img->rgb(640, 400), 0x12ab34u);
    EXPECT_TRUE(profiles().empty());
  }
  auto dump = chrome_dump("/usr/bin/chromium", address, opts());
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_NE(dump->html.find("made by the page's script"), std::string::npos) << dump->html;
  EXPECT_EQ(dump->console, std::vector<std::string>{"hello from fixture 42"});
  done = true;
  // Finding nothing counts only if the scanner kept running beside the browsers, so a minimum
  // number of passes is required.
  EXPECT_GT(scans.load(), 10);
  EXPECT_EQ(seen.load(), 0) << "the address with its secret was on a command line";
  EXPECT_TRUE(processes_mentioning(profiles_.string()).empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(system_temp)) left.push_back(e.path().filename().string());
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ShotTest, AHangingBrowserEndsAtTheLimitWithItsGroup) {
  const fs::path pids = tmp_->path() / "pid";
  // The shell writes its own process id, then leaves one sleep in the background and waits on
  // another. Ending the shell alone would leave both sleeps running in its group.
  ChromeEnv env(script("hang.sh", "echo $$ > " + pids.string() + "\nsleep 300 &\nsleep 300\n").string());
  const auto began = std::chrono::steady_clock::now();
  auto r = chrome_capture("http://127.0.0.1:9/", tmp_->path() / "x.png", opts(std::chrono::milliseconds(1500)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kChromeTooLong);
  // Far above the 1.5 second limit, to allow for a loaded machine, yet far below the 300 seconds
  // the script would take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  const pid_t pid = pid_written_within(pids);
  ASSERT_GT(pid, 0);
  // The shell's process id serves as the group id, which holds because the browser is started as
  // the leader of its own group.
  EXPECT_TRUE(group_empty_within(pid, std::chrono::seconds(5)));
  EXPECT_TRUE(profiles().empty());
}

// The recorded argument list: the fixed switches, --no-sandbox only as root, the debugging pipe
// last and no address at all. A browser that ends without answering fails and leaves no file.
TEST_F(ShotTest, ArgumentsCarryNoAddressAndABrowserThatEndsFails) {
  const fs::path args = tmp_->path() / "args";
  const fs::path environment = tmp_->path() / "environment";
  ChromeEnv env(script("record.sh", "for a in \"$@\"; do echo \"$a\"; done > " + args.string() + "\nenv > " +
                                        environment.string() + "\nexit 3\n")
                    .string());
  const fs::path png = tmp_->path() / "a.png";
  // A failed capture must not leave an earlier picture that could be taken for a new one.
  std::ofstream(png) << "a stale file";
  // A key in the program's environment stays there: the browser gets a tool's allow-list.
  std::optional<mv::testing::ScopedEnv> key;
  key.emplace("MV_TEST_API_KEY", "key-canary");
  auto r = chrome_capture("http://127.0.0.1:1/page-secret", png, opts());
  key.reset();
  auto seen_read = files::read_file(environment, 1 << 20);
  // A failed read gives an empty string, which passes the key check but then fails the one for
  // HOME.
  const std::string seen = seen_read ? *seen_read : std::string();
  EXPECT_EQ(seen.find("key-canary"), std::string::npos) << seen;
  EXPECT_NE(seen.find("HOME="), std::string::npos) << seen;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Chrome ended before the page was captured.");
  EXPECT_FALSE(fs::exists(png));
  std::ifstream in(args);
  std::vector<std::string> argv;
  for (std::string l; std::getline(in, l);) argv.push_back(l);
  // Also guards front() and back() below against an empty list.
  ASSERT_GE(argv.size(), 14u);
  EXPECT_EQ(argv.front(), "--headless=new");
  EXPECT_EQ(argv.back(), "--remote-debugging-pipe");
  for (const auto& a : argv) EXPECT_EQ(a.find("page-secret"), std::string::npos) << a;
  const bool sandbox_off = std::find(argv.begin(), argv.end(), "--no-sandbox") != argv.end();
  EXPECT_EQ(sandbox_off, ::geteuid() == 0);
  EXPECT_EQ(argv.size(), ::geteuid() == 0 ? 15u : 14u);

  // One that answers with something that is not the protocol.
  ChromeEnv garbage(script("garbage.sh", "printf 'not json\\0' >&4; sleep 5\n").string());
  // The script writes a message ended by a zero byte to descriptor 4, where the browser's answers
  // go on the debugging pipe. It then sleeps, so the capture fails on the message itself and not
  // because the browser ended.
  auto bad = chrome_capture("http://127.0.0.1:1/", png, opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Chrome sent a message that is not JSON.");
}

TEST_F(ShotTest, OneBrowserAtATime) {
  const fs::path log = tmp_->path() / "log";
  ChromeEnv env(script("slow.sh", "echo begin >> " + log.string() + "\nsleep 0.4\necho end >> " + log.string() + "\n")
                    .string());
  std::thread a([&] { (void)chrome_capture("http://x/", tmp_->path() / "1.png", opts()); });
  std::thread b([&] { (void)chrome_capture("http://x/", tmp_->path() / "2.png", opts()); });
  a.join();
  b.join();
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Overlapping runs would log "begin" twice in a row. Both pairs must be there, so the second
  // capture waits for the first and is not turned away.
  EXPECT_EQ(all, "begin\nend\nbegin\nend\n");
}

}  // namespace
}  // namespace mv::preview
