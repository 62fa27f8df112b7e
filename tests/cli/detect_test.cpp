// Finding the installed agent tools, and asking them whether they are signed in, with the
// stand-ins of tests/fakes/cli on a PATH of the test's own.
#include "cli/detect.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/signin.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;
using mv::testing::read_file;
using mv::testing::source_dir;
using mv::testing::write_file;
using runs::Harness;

class DetectTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    bin_ = scratch() / "bin";
    fs::create_directories(bin_);
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempHomeTest::TearDown();
  }

  // An executable shell script (or, with `mode`, a file of that mode) at `p`.
  static fs::path program(const fs::path& p, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The stand-ins first on PATH (then the system's, for what their scripts run); `NAME.sh` under ~/.fake-cli steers the one called NAME.
  fs::path use_standins() {
    // Created first because script() writes its files here.
    fs::create_directories(fake_dir());
    ::setenv("PATH", ((source_dir() / "tests/fakes/cli").string() + ":/usr/bin:/bin").c_str(), 1);
    return source_dir() / "tests/fakes/cli";
  }
  fs::path fake_dir() { return home() / ".fake-cli"; }
  void script(const std::string& name, const std::string& body) { write_file(fake_dir() / (name + ".sh"), body); }

  fs::path bin_;
  std::string saved_path_;
};

// A plain file without execute permission or a folder of the right name does not count as the
// tool. For opencode a PATH hit beats the install location, while for grok the install location
// comes first and PATH is the fallback when that file cannot be executed.
TEST_F(DetectTest, FindsEachToolOnThePathOrWhereItsInstallerPutsIt) {
  struct Row {
    const char* what;
    Harness h;
    std::function<void()> setup;
    std::string want;  // relative to the test's root; "" for not found
  } rows[] = {
      {"on PATH", Harness::claude, [this] { program(bin_ / "claude"); }, "scratch/bin/claude"},
      {"claude's own installer", Harness::claude,
       [this] { program(home() / ".claude/local/claude"); }, "home/.claude/local/claude"},
      {"not executable", Harness::claude, [this] { program(bin_ / "claude", 0644); }, ""},
      {"a folder", Harness::claude, [this] { fs::create_directories(bin_ / "claude"); }, ""},
      {"missing", Harness::codex, [] {}, ""},
      {"cursor under ~/.cursor", Harness::cursor,
       [this] { program(home() / ".cursor/bin/cursor-agent"); }, "home/.cursor/bin/cursor-agent"},
      {"opencode under ~/.opencode", Harness::opencode,
       [this] { program(home() / ".opencode/bin/opencode"); }, "home/.opencode/bin/opencode"},
      {"the path before the install rows", Harness::opencode,
       [this] {
         program(home() / ".opencode/bin/opencode");
         program(bin_ / "opencode");
       },
       "scratch/bin/opencode"},
      {"grok's install rows before the path", Harness::grok,
       [this] {
         program(home() / ".grok/bin/grok");
         program(bin_ / "grok");
       },
       "home/.grok/bin/grok"},
      {"a broken install row falls through", Harness::grok,
       [this] {
         program(home() / ".grok/bin/grok", 0644);
         program(bin_ / "grok");
       },
       "scratch/bin/grok"},
  };
  for (const auto& r : rows) {
    // The rows share one home and one bin folder, so whatever an earlier row installed must go
    // first; a leftover ~/.grok/bin/grok, for example, would win over the copy on PATH in the last
    // row.
    fs::remove_all(bin_);
    fs::remove_all(home() / ".claude");
    fs::remove_all(home() / ".cursor");
    fs::remove_all(home() / ".opencode");
    fs::remove_all(home() / ".grok");
    fs::create_directories(bin_);
    r.setup();
    auto got = find_harness(r.h);
    if (r.want.empty()) {
      // The message is built only when the check fails, which is when got holds a path, so an
      // empty result is not dereferenced.
      EXPECT_FALSE(got) << r.what << ": " << got->string();
    } else {
      // Stops here when nothing was found, since the next line dereferences got.
      ASSERT_TRUE(got) << r.what;
      EXPECT_EQ(*got, root() / r.want) << r.what;
    }
  }
}

// Locations under the home folder come from the home argument and are left out when it is missing
// or empty; fixed ones such as /usr/local/bin/agy stay.
TEST_F(DetectTest, InstallRowsWithoutAHomeFolder) {
  EXPECT_EQ(install_locations(Harness::claude, "/h"),
            (std::vector<std::string>{"/h/.claude/local/claude", "/h/.local/bin/claude"}));
  EXPECT_EQ(install_locations(Harness::codex, "/h"),
            (std::vector<std::string>{"/h/.npm-global/bin/codex", "/usr/local/bin/codex"}));
  // Both forms of "no home" must give the same answer. Joining an empty string would give
  // /.claude/local/claude, a path at the root.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_TRUE(install_locations(Harness::claude, home).empty());
    EXPECT_TRUE(install_locations(Harness::cursor, home).empty());
    EXPECT_EQ(install_locations(Harness::antigravity, home), (std::vector<std::string>{"/usr/local/bin/agy"}));
  }
  EXPECT_TRUE(install_locations(Harness::wren, "/h").empty());
  // An empty HOME is no home: the rows are not read relative to the root.
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(harness_candidates(Harness::claude));
}

// The list has a fixed order that the indexes rely on: wren is at 0 and codex at 2. Each call
// looks at the disk again, so adding and removing codex shows up at once.
TEST_F(DetectTest, ListShowsWhatIsInstalledNowWithoutCaching) {
  auto before = harness_list();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(before.size(), 8u);
  EXPECT_EQ(before[0].to_json().dump(), R"({"harness":"wren","name":"Morrowvane","installed":true,"path":null})");
  // Starts at 1 because entry 0, wren, is reported as installed with no path.
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_FALSE(before[i].installed) << i;

  program(bin_ / "codex");
  auto after = harness_list();
  EXPECT_EQ(after[2].to_json().dump(),
            R"({"harness":"codex","name":"Codex","installed":true,"path":)" + json::Ordered((bin_ / "codex").string()).dump() +
                "}");
  // A remembered answer from the call above would still say installed.
  fs::remove(bin_ / "codex");
  EXPECT_FALSE(harness_list()[2].installed);
}

// The processes of group `pgid` that are still alive (zombies count as gone).
std::vector<int> live_members(int pgid) {
  // Reads the state and process group from /proc/PID/stat for each numeric entry. A process may
  // end between the listing and the read; its text then has no closing bracket and the entry is
  // skipped.
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The program name stands in brackets and may itself hold spaces or brackets, so the fields
    // are read after the last one. From "42 (a) b) S 1 40" this gives state S, parent 1 and group
    // 40.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A killed process stays listed as a zombie until its parent collects it, so counting zombies
    // could report a group that has already ended.
    if (pgrp == pgid && state != 'Z') out.push_back(std::stoi(n));
  }
  return out;
}

// Waits up to two seconds for the group to be gone.
bool group_gone(int pgid) {
  // Polls 200 times, 10 ms apart, because processes do not vanish at the instant they are
  // signalled.
  for (int i = 0; i < 200; ++i) {
    if (live_members(pgid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DetectTest, SigninAnswersFromTheToolsStatusCommand) {
  use_standins();
  script("claude", R"(printf '{"loggedIn": false}\n'; exit 1)");
  script("codex", "echo 'Not logged in' >&2; exit 1");
  script("cursor-agent", "printf '\\n  Signed in as me@example.com  \\n'");
  script("opencode", "echo '3 credentials'");
  struct Row {
    Harness h;
    std::optional<bool> signed_in;
    std::string detail;
    std::string argv;
  } rows[] = {
      {Harness::claude, false, "Not signed in. Run `claude` in a terminal to sign in.", "auth\x1fstatus"},
      {Harness::codex, false, "Not logged in", "login\x1fstatus"},
      {Harness::cursor, true, "Signed in as me@example.com", "status"},
      {Harness::opencode, true, "3 provider login(s) set up", "auth\x1flist"},
  };
  for (const auto& r : rows) {
    auto got = check_signin(r.h);
    ASSERT_TRUE(got) << executable_name(r.h) << ": " << got.error();
    EXPECT_EQ(got->to_json().dump(), SigninStatus({r.h, r.signed_in, r.detail}).to_json().dump());
    EXPECT_EQ(read_file(fake_dir() / (std::string(executable_name(r.h)) + ".argv")), r.argv + "\n");
  }
  // The tool gets the allow-listed environment only.
  ::setenv("OPENAI_API_KEY", "sk-test-not-for-tools", 1);
  // The key is set in this process while the check runs, so only the filtering of the environment
  // can keep it out of codex.env.
  ASSERT_TRUE(check_signin(Harness::codex));
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(read_file(fake_dir() / "codex.env").find("OPENAI_API_KEY"), std::string::npos);
}

TEST_F(DetectTest, SigninWithoutAStatusCommandStartsNothing) {
  use_standins();
  for (Harness h : {Harness::gemini, Harness::grok, Harness::antigravity}) {
    auto got = check_signin(h);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *signin_without_command(h, home().string()));
    EXPECT_FALSE(fs::exists(fake_dir() / (std::string(executable_name(h)) + ".argv"))) << executable_name(h);
  }
  // For Gemini the presence of this file in the home folder turns the answer into signed in, even
  // when it holds an empty object.
  write_file(home() / ".gemini/oauth_creds.json", "{}");
  EXPECT_EQ(check_signin(Harness::gemini)->signed_in, std::optional<bool>(true));
}

TEST_F(DetectTest, SigninFailures) {
  EXPECT_EQ(check_signin(Harness::wren).error(), "This harness has no sign-in status command.");
  EXPECT_EQ(check_signin(Harness::claude).error(), "Claude Code is not installed.");
  EXPECT_EQ(check_signin(Harness::gemini).error(), "Gemini CLI is not installed.");
  // Found (an executable file) but it cannot be started: its interpreter is missing.
  write_file(bin_ / "codex", "#!/nonexistent/interpreter\n");
  ::chmod((bin_ / "codex").c_str(), 0755);
  // The system reports a missing interpreter as "No such file or directory", although the script
  // itself exists.
  EXPECT_EQ(check_signin(Harness::codex).error(),
            "Could not run " + (bin_ / "codex").string() + ": No such file or directory (os error 2)");
}

TEST_F(DetectTest, AHangingStatusCommandIsEndedWithItsGroup) {
  use_standins();
  // A helper of its own that ignores the polite stop, then silence.
  script("claude", "trap '' TERM; sleep 60 & sleep 60");
  // An ignored signal stays ignored in child processes, so both sleeps outlive SIGTERM as well,
  // and ending them takes a signal that cannot be ignored, sent to the whole group.
  auto got = check_signin(Harness::claude, std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Claude Code did not answer within 10 seconds.");
  const int pgid = std::stoi(read_file(fake_dir() / "claude.pid"));
  EXPECT_TRUE(group_gone(pgid)) << live_members(pgid).size() << " left";
}

TEST_F(DetectTest, AGrandchildHoldingTheOutputCannotHoldTheAnswer) {
  use_standins();
  // The tool answers and ends; what it started keeps the output pipe open for a minute.
  script("codex", "echo 'Logged in using ChatGPT'; sleep 60 & exit 0");
  // The limit of 20 seconds is shorter than the 60 for which the pipe stays open. Waiting for the
  // end of the output would run into the limit and give an error instead of the answer.
  auto got = check_signin(Harness::codex, std::chrono::seconds(20));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (SigninStatus{Harness::codex, true, "Logged in using ChatGPT"}));
  // The background sleep stays in the tool's group, so it must be ended even though the tool
  // itself finished normally.
  EXPECT_TRUE(group_gone(std::stoi(read_file(fake_dir() / "codex.pid"))));
}

}  // namespace
}  // namespace mv::cli
