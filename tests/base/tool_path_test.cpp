// Finding the programs the user installed, and the environment a tool is started with.

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_home.hpp"

namespace mv::process {
namespace {

using namespace mv::testing;

// Saves PATH before each test and restores it afterwards, since the tests overwrite it for the
// whole process.
class ToolPathTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const char* p = std::getenv("PATH");
    saved_path_ = p ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempHomeTest::TearDown();
  }
  // Writes a small script at p and then sets its mode; with 0644 the file exists but cannot be
  // executed.
  fs::path program(const fs::path& p, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\necho hi\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string saved_path_;
};

// PATH entries come first, in their own order. The empty entry is dropped, and /usr/bin/ counts as
// a repeat of /usr/bin once its slash is gone. With neither PATH nor HOME, the home folders drop
// out and /usr/local/bin is left.
TEST_F(ToolPathTest, ExtendedPathOrderWithoutRepeats) {
  const std::string h = home().string();
  ::setenv("PATH", ("/usr/bin::/bin:/usr/bin/:" + h + "/.cargo/bin").c_str(), 1);
  EXPECT_EQ(extended_path(), (std::vector<std::string>{"/usr/bin", "/bin", h + "/.cargo/bin", h + "/.local/bin",
                                                       h + "/.npm-global/bin", "/usr/local/bin"}));
  ::unsetenv("PATH");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(extended_path(), std::vector<std::string>{"/usr/local/bin"});
}

// Both folders hold tool, and a wins as the earlier PATH entry. local-tool is found in
// ~/.local/bin although PATH does not name it. Blanks around a name are trimmed; absolute and ~/
// paths are taken as given, but the relative sub/tool is refused.
TEST_F(ToolPathTest, Lookup) {
  const fs::path a = scratch() / "a", b = scratch() / "b";
  program(a / "tool");
  program(b / "tool");
  program(b / "only-b");
  program(a / "not-exec", 0644);
  fs::create_directories(a / "dir-tool");
  program(home() / ".local" / "bin" / "local-tool");
  program(home() / "bin" / "mine");
  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  struct Case {
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"tool", a / "tool"},
      {"  tool\t", a / "tool"},
      {"only-b", b / "only-b"},
      {"not-exec", {}},
      {"dir-tool", {}},
      {"local-tool", home() / ".local" / "bin" / "local-tool"},
      {"~/bin/mine", home() / "bin" / "mine"},
      {(b / "tool").string(), b / "tool"},
      {"", {}},
      {"   ", {}},
      {"sub/tool", {}},
      {"no-such-tool", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_on_path(c.name), c.found) << "[" << c.name << "]";
}

TEST_F(ToolPathTest, AToolGetsTheAllowListAndTheExtendedPath) {
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("XDG_MV_MARK", "x", 1);
  ::setenv("no_proxy", "example.invalid", 1);
  // The key is set at this moment, so its absence from cmd.env below comes from the allow-list.
  Command cmd = spawn_tool("/bin/sh");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_TRUE(cmd.clear_env);
  EXPECT_EQ(cmd.argv, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(cmd.env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(cmd.env["HOME"], home().string());
  EXPECT_EQ(cmd.env["LC_TIME"], "C");
  EXPECT_EQ(cmd.env["XDG_MV_MARK"], "x");
  EXPECT_EQ(cmd.env["no_proxy"], "example.invalid");
  EXPECT_NE(cmd.env["PATH"].find(home().string() + "/.npm-global/bin"), std::string::npos);

  cmd.argv = {"/bin/sh", "-c", "echo ${OPENAI_API_KEY:-none} $LC_TIME"};
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  // The key is back in this process when the tool starts, so printing "none" shows that the child
  // does not inherit the parent's variables.
  auto out = run(cmd);
  ::unsetenv("OPENAI_API_KEY");
  // Cleared before the ASSERT, which leaves the test early on failure.
  for (const char* v : {"LC_TIME", "XDG_MV_MARK", "no_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "none C\n");
}

}  // namespace
}  // namespace mv::process
