// Sprite drafting through the claude tool, against the stand-in `claude` of tests/fakes/cli run
// as a real child process.

#include "images/claude_ask.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "base/text.hpp"
#include "images/commands.hpp"
#include "support/command_driver.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"

namespace mv::images::sprites {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using mv::testing::read_file;
using mv::testing::write_file;

class ClaudeAskTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    bin = scratch() / "bin";
    fs::create_directories(bin);
    fs::create_directories(home() / ".fake-cli");
    fs::create_symlink(mv::testing::source_dir() / "tests/fakes/cli/claude", bin / "claude");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    places.system_folders = {};
    places.temp_root = scratch() / "tmp";
    fs::create_directories(places.temp_root);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempHomeTest::TearDown();
  }
  // What the stand-in does when called: a shell fragment with the call's arguments as "$@".
  void script(const std::string& sh) { write_file(home() / ".fake-cli/claude.sh", sh); }
  // The arguments of the last call, as the fragment of script_recording_args wrote them.
  std::vector<std::string> last_argv() {
    std::string all = read_file(home() / ".fake-cli/args0");
    std::vector<std::string> out;
    for (auto a : text::split(all, '\0')) out.emplace_back(a);
    out.pop_back();  // after the last NUL
    return out;
  }
  std::string recorded_env(const std::string& name) {
    const std::string env = read_file(home() / ".fake-cli/claude.env");  // the lines are views into it
    for (auto line : text::split_lines(env)) {
      if (line.substr(0, name.size() + 1) == name + "=") return std::string(line.substr(name.size() + 1));
    }
    return "<unset>";
  }
  Result<std::string> ask(const std::string& prompt) { return ask_claude(prompt, cancel, places); }

  fs::path bin;
  Notifier cancel;
  ClaudeAskPlaces places;

 private:
  std::string saved_path_;
};

TEST_F(ClaudeAskTest, PassesThePromptLastInAPrivateFolderWithUsrLocalBinFirstOnPath) {
  script("printf '%s\\0' \"$@\" > \"$HOME/.fake-cli/args0\"; printf 'frame one\\n'");
  const struct {
    std::string prompt;
  } prompts[] = {{"Draw a cat.\nTwo frames, 8x4."}, {""}, {"-starts with a dash"}};
  for (const auto& p : prompts) {
    auto r = ask(p.prompt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "frame one\n");
    EXPECT_EQ(last_argv(), (std::vector<std::string>{"--print", "--output-format", "text", "--tools", "", "--strict-mcp-config",
                                                     "--model", "sonnet", "--", p.prompt}));
  }
  EXPECT_EQ(recorded_env("PATH"), "/usr/local/bin:" + bin.string() + ":/usr/bin:/bin");
  const std::string cwd_file = read_file(home() / ".fake-cli/claude.cwd");
  const fs::path cwd = std::string(text::split_lines(cwd_file).at(0));
  EXPECT_EQ(cwd.parent_path(), places.temp_root);
  EXPECT_FALSE(fs::exists(cwd)) << "the working folder is removed after the ask";
  EXPECT_TRUE(fs::is_empty(places.temp_root));
}

TEST_F(ClaudeAskTest, TheWorkingFolderIsPrivateWhileClaudeRuns) {
  script("stat -c %a . ; stat -c %u . ");
  auto r = ask("x");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "700\n" + std::to_string(::getuid()) + "\n");
}

TEST_F(ClaudeAskTest, AnUnsetPathLeavesNoEmptyElement) {
  // The stand-in must still be found: through ~/.local/bin.
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(mv::testing::source_dir() / "tests/fakes/cli/claude", home() / ".local/bin/claude");
  ::unsetenv("PATH");
  auto found = find_claude(places);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, home() / ".local/bin/claude");
  EXPECT_EQ(claude_child_path(), "/usr/local/bin");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(claude_child_path(), "/usr/local/bin");
}

TEST_F(ClaudeAskTest, ExitsAndTheirAnswers) {
  const std::string token = "Authorization: Bearer sk-ant-secrettoken123456";
  const std::string long_err = token + " " + std::string(1000 - token.size() - 1, 'e');
  write_file(scratch() / "err.txt", long_err);
  const struct {
    const char* what;
    std::string sh;
    bool ok;
    std::string text;
  } cases[] = {
      {"exit 0", "printf 'a\\nb'; exit 0", true, "a\nb"},
      {"exit 1 after an answer", "printf 'drawn'; exit 1", true, "drawn"},
      {"invalid UTF-8", "printf 'x\\377y'", true, "x\xEF\xBF\xBDy"},
      {"exit 1, only stderr", "cat '" + (scratch() / "err.txt").string() + "' >&2; exit 1", false,
       "claude exited with exit code: 1: Authorization: Bearer [redacted] " + std::string(400 - token.size() - 1, 'e')},
      {"a signal", "echo dying >&2; kill -9 $$", false, "claude exited with signal: 9 (SIGKILL): dying\n"},
  };
  for (const auto& c : cases) {
    script(c.sh);
    auto r = ask("p");
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.what;
    if (!r.ok()) {
      EXPECT_THAT(r.error(), Not(HasSubstr("secrettoken"))) << c.what;
    }
  }
}

TEST_F(ClaudeAskTest, LookupOrderAndTheNotFoundText) {
  // A folder named claude is passed over; an empty PATH element is skipped.
  const fs::path decoy = scratch() / "decoy";
  fs::create_directories(decoy / "claude");
  ::setenv("PATH", (":" + decoy.string() + ":" + bin.string()).c_str(), 1);
  EXPECT_EQ(find_claude(places), bin / "claude");

  fs::create_directories(home() / ".claude/local");
  fs::create_symlink(mv::testing::source_dir() / "tests/fakes/cli/claude", home() / ".claude/local/claude");
  ::setenv("PATH", decoy.c_str(), 1);
  EXPECT_EQ(find_claude(places), home() / ".claude/local/claude");

  fs::remove(home() / ".claude/local/claude");
  auto r = ask("p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The claude CLI was not found (looked in PATH, ~/.local/bin, ~/.claude/local, /usr/local/bin, /usr/bin).");
}

TEST_F(ClaudeAskTest, OneCancelStopsEveryWaitingAskAndNothingIsLeftRunning) {
  // A cancel while nothing waits is not remembered.
  cancel.signal();
  script("printf ok");
  ASSERT_TRUE(ask("p").ok());

  script("echo $$ >> \"$HOME/.fake-cli/pids\"; sleep 60");
  auto a = std::async(std::launch::async, [&] { return ask("one"); });
  auto b = std::async(std::launch::async, [&] { return ask("two"); });
  const fs::path pids = home() / ".fake-cli/pids";
  for (int i = 0; i < 300 && text::split_lines(fs::exists(pids) ? read_file(pids) : "").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(text::split_lines(read_file(pids)).size(), 2u);
  cancel.signal();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stopped");
  }
  const std::string pid_lines = read_file(pids);
  for (auto line : text::split_lines(pid_lines)) {
    const pid_t pid = std::stoi(std::string(line));
    EXPECT_TRUE(mv::testing::group_empty_within(pid)) << "the ask's claude " << pid << " is still running";
  }
  EXPECT_TRUE(fs::is_empty(places.temp_root));

  // Closed at exit: a waiting ask stops and a later one never starts claude.
  fs::remove(pids);
  auto c = std::async(std::launch::async, [&] { return ask("three"); });
  for (int i = 0; i < 300 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.close();
  EXPECT_EQ(c.get().error(), "stopped");
  fs::remove(pids);
  EXPECT_EQ(ask("four").error(), "stopped");
  EXPECT_FALSE(fs::exists(pids));
}

TEST_F(ClaudeAskTest, TheCommandsAskAndCancel) {
  app::CommandTable table;
  register_images_commands(table);
  mv::testing::CommandDriver d(table);
  script("printf '%s' \"${10}\"");
  EXPECT_EQ(d.ok("sprites_ask_claude", R"({"prompt":"echo me"})"), "echo me");
  EXPECT_THAT(d.err("sprites_ask_claude", "{}"), HasSubstr("prompt"));
  EXPECT_TRUE(d.ok("sprites_cancel_claude").is_null());
}

}  // namespace
}  // namespace mv::images::sprites
