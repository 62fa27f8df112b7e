// First-run setup of the local runtime: the suggested models by memory, finding the program,
// the status record, the Linux refusal to install, and a fake `ollama` started detached (its
// own session, standard streams on /dev/null, not our child), killed by pid at the end.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/commands.hpp"
#include "platform/setup.hpp"
#include "support/app_test.hpp"
#include "support/proc_scan.hpp"
#include "support/scoped_env.hpp"

namespace mv::platform::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv::testing::read_file;
using mv::testing::write_file;

// Checks the setup code from two sides: plain functions such as picks_for and ollama_find_exe are
// called directly, and the setup commands go through AppTest's driver. The command tests steer the
// search for the program with PATH and put their own ollama into a scratch folder. When started,
// that script writes its arguments and open descriptors into files and its pid last, so a test
// waits for the pid and then reads the rest. TearDown kills the process by that pid.
std::vector<std::string> ids(const std::vector<SetupPick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) out.push_back(p.id);
  return out;
}

// The bounds belong to the larger size: 22.0 puts gemma4:12b first and 21.99 moves it to the end,
// while 14.0 still lists it and 13.9 drops it.
TEST(SetupPicks, FollowTheMemorySize) {
  struct Row {
    double gib;
    std::vector<std::string> ids;
  };
  for (const Row& r : std::vector<Row>{
           {22.0, {"gemma4:12b", "gemma4:e4b", "qwen3.5:4b"}},
           {21.99, {"gemma4:e4b", "qwen3.5:4b", "gemma4:12b"}},
           {14.0, {"gemma4:e4b", "qwen3.5:4b", "gemma4:12b"}},
           {13.9, {"qwen3.5:4b", "gemma4:e4b"}},
           {0.0, {"qwen3.5:4b", "gemma4:e4b"}},  // unreadable
       })
    EXPECT_EQ(ids(picks_for(r.gib)), r.ids) << r.gib;
  EXPECT_EQ(ram_rounded(15.96), 16.0);
  // One decimal, halves upwards: 7.25 is exact in binary, so 72.5 tenths become 73 and not the
  // even 72.
  EXPECT_EQ(ram_rounded(7.25), 7.3);
  EXPECT_EQ(picks_for(30)[1].why, "fast \u00b7 good agents \u00b7 great for chat");
}

class SetupTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_platform_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    bin_ = scratch() / "bin";
    fs::create_directories(bin_);
    // Nothing answers here: the runtime is not running.
    put_setting("endpoint", json::Value("http://127.0.0.1:9"));
  }
  void TearDown() override {
    // Zero means that nothing was started. kill() with 0 would hit the test's own process group
    // and with -1 every process it may signal, so only a real pid gets through.
    if (started_ > 0) ::kill(started_, SIGKILL);
    AppTest::TearDown();
  }

  // A fake `ollama` in `dir` that records what it was started with, then stays.
  fs::path fake_ollama(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path p = dir / "ollama";
    // The pid is written to another name and then moved, so a reader never finds the file empty or
    // half written. exec keeps the pid for sleep, so the number in the file stays the one to kill.
    write_file(p, "#!/bin/sh\nout=\"" + scratch().string() +
                      "\"\nreadlink /proc/$$/fd/0 > \"$out/stdin\"\n"
                      "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$out/fds\"\n"
                      "echo \"$@\" > \"$out/args\"\necho $$ > \"$out/pid.tmp\" && mv \"$out/pid.tmp\" \"$out/pid\"\n"
                      "exec sleep 60\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path bin_;
  pid_t started_ = 0;
};

TEST_F(SetupTest, FindsAnExecutableFileOnPathPassingOverFoldersAndPlainFiles) {
  fs::create_directories(scratch() / "a" / "ollama");  // a folder of that name
  write_file(scratch() / "b" / "ollama", "not a program");  // not executable
  const fs::path real = fake_ollama(scratch() / "c");
  // The double colon adds an empty entry, which must not end the search before it reaches the real
  // program in c.
  const std::string path = (scratch() / "a").string() + "::" + (scratch() / "b").string() + ":" + (scratch() / "c").string();
  EXPECT_EQ(ollama_find_exe(path), real);
  EXPECT_EQ(ollama_find_exe((scratch() / "a").string()), std::nullopt);  // this machine has none in /usr
}

TEST_F(SetupTest, StatusOfAProgramOnDiskWhoseRuntimeDoesNotAnswer) {
  const fs::path exe = fake_ollama(bin_);
  mv::testing::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  auto s = driver().ok("setup_status");
  EXPECT_EQ(s["os"], "linux");
  EXPECT_TRUE(s["installed"].get<bool>());
  EXPECT_EQ(s["install_path"], exe.string());
  EXPECT_FALSE(s["running"].get<bool>());
  // With no answer from the runtime the version is null, while the model count is the number 0.
  EXPECT_TRUE(s["version"].is_null());
  EXPECT_EQ(s["model_count"], 0);
  EXPECT_FALSE(s["can_auto_install"].get<bool>());
  EXPECT_EQ(s["install_command"], "curl -fsSL https://ollama.com/install.sh | sh");
  EXPECT_EQ(s["download_page"], "https://ollama.com/download");
  EXPECT_FALSE(s["setup_done"].get<bool>());
  EXPECT_FALSE(s["cloud_configured"].get<bool>());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // ElementsAre checks the order as well as the names, so adding, dropping or moving a key in the
  // record fails here.
  EXPECT_THAT(keys, ::testing::ElementsAre("os", "installed", "install_path", "running", "version", "endpoint",
                                           "model_count", "ram_gb", "picks", "cloud_configured", "setup_done",
                                           "can_auto_install", "install_command", "download_page"));
  put_setting("setup_done", json::Value("true"));  // only JSON true counts
  EXPECT_FALSE(driver().ok("setup_status")["setup_done"].get<bool>());
}

TEST_F(SetupTest, StartsTheProgramDetachedAndNotAsOurChild) {
  const fs::path exe = fake_ollama(bin_);
  // The folders behind bin_ are for the script itself, which calls readlink, mv and sleep; bin_
  // comes first so that the fake wins over an installed ollama.
  mv::testing::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  driver().ok("setup_start_ollama");
  // The script writes the pid last, so once it is there the files read below are complete.
  started_ = mv::testing::pid_written_within(scratch() / "pid", 10s);
  ASSERT_GT(started_, 0);
  EXPECT_EQ(read_file(scratch() / "args"), "serve\n");
  EXPECT_EQ(read_file(scratch() / "stdin"), "/dev/null\n");
  // Nothing of ours is open in it: only /dev/null, the file its output went to and the
  // shell's own script.
  std::istringstream fds(read_file(scratch() / "fds"));
  for (std::string line; std::getline(fds, line);)
    EXPECT_THAT(line, ::testing::AnyOf("/dev/null", (scratch() / "fds").string(), exe.string()));
  int status = 0;
  // waitpid() fails with ECHILD for a process that is not a child of the caller. WNOHANG keeps the
  // test from hanging for the length of the sleep if it were one.
  EXPECT_EQ(::waitpid(started_, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A session and a process group of its own keep signals meant for the test's terminal or group
  // from reaching the runtime.
  EXPECT_NE(::getsid(started_), ::getsid(0));
  EXPECT_NE(::getpgid(started_), ::getpgid(0));
  const auto entries = activity_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().text, "Starting Ollama (" + exe.string() + ")");
  EXPECT_EQ(entries.back().source, "setup");
}

TEST_F(SetupTest, StartFailures) {
  {
    // bin_ is still empty and is the whole PATH here, so the search finds nothing.
    mv::testing::ScopedEnv path("PATH", bin_.string());
    EXPECT_EQ(driver().err("setup_start_ollama"), "Ollama is not installed yet.");
  }
  // A program the system cannot run: the exec's own failure comes back.
  write_file(bin_ / "ollama", "\x7f" "ELFgarbage");
  // The execute bit gets the file past the search, so the error comes from the attempt to run it
  // and not from "not installed".
  fs::permissions(bin_ / "ollama", fs::perms::owner_all);
  mv::testing::ScopedEnv path("PATH", bin_.string());
  EXPECT_THAT(driver().err("setup_start_ollama"),
              ::testing::StartsWith("Could not start " + (bin_ / "ollama").string() + ": "));
}

TEST_F(SetupTest, InstallRefusesAtOnceAndLeavesTheFlag) {
  EXPECT_EQ(driver().err("setup_install_ollama", R"({"onEvent":{"__channel":1}})"), kNoInstallerText);
  EXPECT_FALSE(state().installing_runtime.load());
  state().installing_runtime.store(true);
  // The flag is already set this time, and the same refusal has to come back: the command neither
  // reports a running install nor clears a flag that it did not set.
  EXPECT_EQ(driver().err("setup_install_ollama", R"({"onEvent":{"__channel":2}})"), kNoInstallerText);
  EXPECT_TRUE(state().installing_runtime.load());
  // Channel 1 was handed over as onEvent in the first call; a refusal comes back only as the
  // error, with no progress event before it.
  EXPECT_TRUE(driver().channel(1).messages().empty());
}

}  // namespace
}  // namespace mv::platform::setup
