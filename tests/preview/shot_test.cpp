// Headless capture with Debian's Chromium, and with stand-in browsers that record or hang.
#include "preview/shot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"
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

class ShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = files::TempDir::create("mv-shot-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    profiles_ = tmp_->path() / "tmp";
    fs::create_directories(profiles_);
  }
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

TEST_F(ShotTest, ChromiumCapturesTheFixturePage) {
  if (!fs::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  ChromeEnv env("/usr/bin/chromium");
  const fs::path site = tmp_->path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html")
      << "<!doctype html><html><body style=\"margin:0;background:#12ab34\">"
         "<script>console.log(\"hello from fixture\")</script></body></html>";
  ServePool pool(1);
  auto state = std::make_shared<StaticServerState>();
  state->root = fs::canonical(site);
  state->token = random_hex(16);
  auto server = StaticServer::start(pool, state, std::nullopt);
  ASSERT_TRUE(server);

  for (int round = 0; round < 2; ++round) {  // two captures in turn
    const fs::path png = tmp_->path() / "out" / ("shot" + std::to_string(round) + ".png");
    auto console = chrome_capture((*server)->address() + "index.html", png, opts());
    ASSERT_TRUE(console) << console.error();
    EXPECT_EQ(*console, std::vector<std::string>{"hello from fixture"});
    auto bytes = files::read_file(png, kScreenshotLimit);
    ASSERT_TRUE(bytes);
    auto img = decode_png(*bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1280u);
    EXPECT_EQ(img->height, 800u);
    EXPECT_EQ(img->rgb(640, 400), 0x12ab34u);
    EXPECT_TRUE(profiles().empty());
  }
  EXPECT_TRUE(processes_mentioning(profiles_.string()).empty());
}

TEST_F(ShotTest, AHangingBrowserEndsAtTheLimitWithItsGroup) {
  const fs::path pids = tmp_->path() / "pid";
  ChromeEnv env(script("hang.sh", "echo $$ > " + pids.string() + "\nsleep 300 &\nsleep 300\n").string());
  const auto began = std::chrono::steady_clock::now();
  auto r = chrome_capture("http://127.0.0.1:9/", tmp_->path() / "x.png", opts(std::chrono::milliseconds(1500)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kChromeTooLong);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  const pid_t pid = pid_written_within(pids);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(group_empty_within(pid, std::chrono::seconds(5)));
  EXPECT_TRUE(profiles().empty());
}

// The recorded argument list: the fixed switches, --no-sandbox only as root, the screenshot
// path and the address last. A browser that writes nothing fails; a stale file never counts.
TEST_F(ShotTest, ArgumentsAndMissingOutput) {
  const fs::path args = tmp_->path() / "args";
  ChromeEnv env(script("record.sh", "for a in \"$@\"; do echo \"$a\"; done > " + args.string() +
                                        "\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) printf png > "
                                        "\"${a#--screenshot=}\";; esac; done\nexit 3\n")
                    .string());
  const fs::path png = tmp_->path() / "a.png";
  auto r = chrome_capture("http://127.0.0.1:1/page", png, opts());
  ASSERT_TRUE(r) << r.error();  // a failing exit status does not matter
  std::ifstream in(args);
  std::vector<std::string> argv;
  for (std::string l; std::getline(in, l);) argv.push_back(l);
  ASSERT_GE(argv.size(), 18u);
  EXPECT_EQ(argv.front(), "--headless=new");
  EXPECT_EQ(argv.back(), "http://127.0.0.1:1/page");
  EXPECT_EQ(argv[argv.size() - 2], "--screenshot=" + png.string());
  const bool sandbox_off = std::find(argv.begin(), argv.end(), "--no-sandbox") != argv.end();
  EXPECT_EQ(sandbox_off, ::geteuid() == 0);
  EXPECT_EQ(argv.size(), ::geteuid() == 0 ? 19u : 18u);

  ChromeEnv quiet(script("quiet.sh", "exit 0\n").string());
  auto none = chrome_capture("http://127.0.0.1:1/", png, opts());  // png exists from before
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Chrome did not produce a screenshot.");
  EXPECT_FALSE(fs::exists(png));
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
  EXPECT_EQ(all, "begin\nend\nbegin\nend\n");
}

TEST(ConsoleLog, ParsesTheBrowsersLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"[1:2:1226/120000.1:INFO:CONSOLE(3)] \"hello\", source: http://127.0.0.1/x (3)", "hello"},
      {"[1:2:1226/120000.1:INFO:CONSOLE:3] \"a, source: b\", source: http://x (3)", "a, source: b"},
      {"[x:INFO:CONSOLE(1)] \"\"\"\", source: y (1)", std::nullopt},
      {"[x:INFO:CONSOLE no bracket", std::nullopt},
      {"plain log line", std::nullopt},
  };
  for (const auto& [line, want] : rows) EXPECT_EQ(parse_console_line(line), want) << line;
  EXPECT_EQ(parse_console_line("[:CONSOLE(1)] \"" + std::string(500, 'e') + "\"")->size(), 300u);
  EXPECT_EQ(unicode::count(*parse_console_line("[:CONSOLE(1)] " + std::string(200, 'a') + [] {
              std::string s;
              for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
              return s;
            }())),
            300u);
  std::string log;
  for (int i = 0; i < 25; ++i) log += "[:CONSOLE(1)] \"m" + std::to_string(i) + "\", source: s (1)\r\n";
  auto lines = read_console_log("\xff\xfe\n" + log);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "m0");
  EXPECT_EQ(lines.back(), "m19");
}

}  // namespace
}  // namespace mv::preview
