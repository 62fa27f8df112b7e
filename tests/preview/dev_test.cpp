// The dev server: real npm projects, real child processes, real output.
#include "preview/dev.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "preview/dev_plan.hpp"
#include "preview/registry.hpp"
#include "support/ci.hpp"
#include "support/proc_scan.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;
using namespace mv::testing;
using namespace std::chrono_literals;

TEST(DevScan, AddressesInLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"Local: http://0.0.0.0:3000", "http://127.0.0.1:3000/"},
      {"see HTTPS://LocalHost:8443/app/.", "https://localhost:8443/app/"},
      {"at http://[::1]:8080/x;,", "http://127.0.0.1:8080/x"},
      {"http://localhost:1420/", std::nullopt},
      {"http://localhost:99999/", std::nullopt},
      {"http://example.com:80/", std::nullopt},
  };
  for (const auto& [line, want] : rows) EXPECT_EQ(dev_address_in(line), want) << line;

  DevJob job("npm run dev");
  job.scan("\x1b[32m  Local: http://localhost:5173/\x1b[0m   ");
  // Neither later address replaces the first: 1420 is not accepted, and 4000 comes when the job
  // already has one.
  job.scan("http://localhost:1420/");
  job.scan("http://127.0.0.1:4000/");
  job.scan("\x1b]0;title\x07");  // nothing left: dropped
  EXPECT_EQ(job.url(), "http://localhost:5173/");
  auto s = job.status(0);
  EXPECT_EQ(s.lines.front(), "  Local: http://localhost:5173/");
  // Four scans less the dropped one.
  EXPECT_EQ(s.next, 3u);
}

TEST(DevScan, KeepsTheLast1000Lines) {
  DevJob job("npm run dev");
  for (int i = 0; i < 1005; ++i) job.scan("line " + std::to_string(i));
  auto all = job.status(0);
  // next counts the lines ever taken, not the lines kept: of 0 to 1004 the first five are gone,
  // but the numbers of the rest do not shift.
  EXPECT_EQ(all.next, 1005u);
  ASSERT_EQ(all.lines.size(), 1000u);
  EXPECT_EQ(all.lines.front(), "line 5");
  auto last = job.status(1004);
  EXPECT_EQ(last.lines, std::vector<std::string>{"line 1004"});
  EXPECT_TRUE(job.status(std::numeric_limits<std::uint64_t>::max()).lines.empty());
  // This line has number 1005, and its 500 bytes are cut to 400.
  job.scan(std::string(500, 'y'));
  EXPECT_EQ(job.status(1005).lines.front().size(), 400u);
}

// Gives each test an empty npm project and a registry of its own. Members are destroyed in reverse
// order, so the registry goes before the folder its servers run in.
class DevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::find_on_path("npm") || !process::find_on_path("node")) MV_SKIP_UNLESS_CI("npm is not installed");
    auto t = files::TempDir::create("mv-dev-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    project_ = fs::canonical(tmp_->path()).string();
  }
  void TearDown() override {
    if (reg_) reg_->shut_down();
  }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(project_) / name, std::ios::binary) << bytes;
  }
  void package(const std::string& dev) {
    // json::write quotes and escapes the command, so the double quotes in node -e
    // "process.exit(1)" do not break the file.
    put("package.json", "{\"name\":\"t\",\"private\":true,\"scripts\":{\"dev\":" + json::write(json::Ordered(dev)) + "}}");
  }
  std::string hash() { return dev_plan_for(project_)->hash; }
  Result<DevStatus> start(const AgentWorking& busy = {}) { return dev_start(*reg_, project_, hash(), busy); }
  // Polls until `done` holds for the status (or 20 s pass).
  DevStatus wait_for(const std::function<bool(const DevStatus&)>& done) {
    DevStatus s;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      s = *dev_status_for(*reg_, project_, 0);
      if (done(s)) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  pid_t job_pid() {
    // The first entry is enough because a test starts one project, but a job must already exist. A
    // result of 0 means that the job has no child.
    std::lock_guard lk(reg_->dev_jobs_m);
    auto c = reg_->dev_jobs.begin()->second->child();
    return c ? *c : 0;
  }

  std::optional<files::TempDir> tmp_;
  std::string project_;
  std::unique_ptr<PreviewRegistry> reg_ = std::make_unique<PreviewRegistry>();
};

TEST_F(DevTest, FollowsTheOutputThroughBadBytesAndStops) {
  // Port 0 lets the system choose a free port, so the address is known only from the output. The
  // two bytes after "bad" are not valid UTF-8, and the ticks keep the process alive until it is
  // stopped.
  put("server.js",
      "const http = require('http');\n"
      "const s = http.createServer((q, r) => r.end('ok')).listen(0, '127.0.0.1', () => {\n"
      "  process.stdout.write('\\x1b[32m  Local: http://localhost:' + s.address().port + '/\\x1b[0m\\n');\n"
      "  process.stdout.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0xfe, 0x0a]));\n"
      "  process.stdout.write('more\\n');\n"
      "  let n = 0; setInterval(() => console.log('tick ' + (n++)), 50);\n"
      "});\n");
  package("node server.js");
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->lines.front(), "$ npm run dev");
  EXPECT_EQ(first->command, "npm run dev");
  const pid_t pid = job_pid();
  ASSERT_GT(pid, 0);

  // The ticks begin after the other lines, so seeing "tick 3" shows that the address, the bad
  // bytes and "more" have been read.
  auto s = wait_for([](const DevStatus& s) {
    return std::find(s.lines.begin(), s.lines.end(), "tick 3") != s.lines.end();
  });
  ASSERT_TRUE(s.url) << json::write(s.to_json());
  EXPECT_TRUE(s.url->starts_with("http://localhost:")) << *s.url;
  // Each invalid byte becomes one U+FFFD, written EF BF BD in UTF-8.
  EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), "bad\xEF\xBF\xBD\xEF\xBF\xBD"), s.lines.end());
  EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), "more"), s.lines.end());

  // A second start while it runs returns the same job.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(job_pid(), pid);

  stop_dev_server(*reg_, project_);
  auto ended = wait_for([](const DevStatus& s) { return !s.running; });
  EXPECT_FALSE(ended.running);
  EXPECT_EQ(ended.lines.back(), "[stopped]");
  EXPECT_FALSE(ended.exit_code);  // ended by a signal: no code
  // The child's pid is also its process group, so this covers the node process that npm started
  // and not only npm.
  EXPECT_TRUE(group_empty_within(pid, 5s));
}

TEST_F(DevTest, PythonsServerGivesALoopbackAddress) {
  package("python3 -u -m http.server 0 --bind 127.0.0.1");
  // The -u stops Python from buffering the address line when its output is not a terminal; without
  // it the wait below could run out.
  ASSERT_TRUE(start());
  auto s = wait_for([](const DevStatus& s) { return s.url.has_value(); });
  ASSERT_TRUE(s.url);
  EXPECT_TRUE(s.url->starts_with("http://127.0.0.1:")) << *s.url;
}

TEST_F(DevTest, AServerThatExitsByItselfReportsItsCode) {
  package("node -e \"process.exit(1)\"");
  ASSERT_TRUE(start());
  auto s = wait_for([](const DevStatus& s) { return !s.running; });
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.lines.back(), "[the process ended with code 1]");
  // A new start replaces the ended job, from line 0 again.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lines, std::vector<std::string>{"$ npm run dev"});
}

TEST_F(DevTest, RefusalsComeBeforeAnythingRuns) {
  package("node -e \"require('fs').writeFileSync('ran', '')\"");
  // The script would leave a file named "ran", so its absence at the end shows that no refused
  // start ran it.
  const std::string shown = hash();
  // An edit made while the start waits for the lock is refused.
  Result<DevStatus> result = fail("not run");
  {
    // Holding the mutex parks the thread inside dev_start, and 200 ms let it get there before
    // .npmrc appears. The hash must be compared after the lock is taken, or the start would go
    // ahead with settings that shown does not cover. The unlock has to precede the join, or both
    // sides would wait forever.
    std::unique_lock held(reg_->dev_start);
    std::thread t([&] { result = dev_start(*reg_, project_, shown, {}); });
    std::this_thread::sleep_for(200ms);
    put(".npmrc", "script-shell=/bin/evil\n");
    held.unlock();
    t.join();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kDevChanged);

  auto busy = dev_start(*reg_, project_, hash(), [&](const fs::path& f) { return f == fs::path(project_); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kDevAgentBusy);

  put("package.json", "{\"scripts\":{}}");
  auto none = dev_start(*reg_, project_, "x", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoDevScript);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(fs::path(project_) / "ran"));

  EXPECT_FALSE(dev_status_for(*reg_, project_));
  stop_dev_server(*reg_, project_);  // nothing to stop
}

// The exit work: dev servers and static servers all end, their ports close.
TEST_F(DevTest, ShutDownEndsEverything) {
  put("index.html", "<p>hi</p>");
  package("node -e \"setInterval(() => {}, 1000)\"");
  ASSERT_TRUE(start());
  const pid_t pid = job_pid();
  auto info = start_static_server(*reg_, project_, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(info && info->url);
  const std::string u = *info->url;
  const auto port = static_cast<std::uint16_t>(std::stoi(u.substr(17, u.find('/', 17) - 17)));
  reg_->shut_down();
  EXPECT_TRUE(group_empty_within(pid, 5s));
  bool closed = false;
  // The port may close a little after shut_down returns, so connecting is tried for about 5 s,
  // with a new socket each time, until it fails.
  for (int i = 0; i < 50 && !closed; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(DevTest, AMissingNpmIsReported) {
  package("x");
  DevStartOptions opts;
  opts.program = "no-such-npm-here";
  auto r = dev_start(*reg_, project_, hash(), {}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not start npm run dev: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(". Is Node.js installed?"));
}

}  // namespace
}  // namespace mv::preview
