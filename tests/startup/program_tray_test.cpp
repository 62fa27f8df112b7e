// The real program with the desktop's tray: a dbusmock StatusNotifierWatcher takes its icon,
// and 2 s after its end nothing of it is left: no process, no thread, no bus name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/bus_mock.hpp"
#include "shell/shell.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

// The names of the threads of a process.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = testing::proc_file(static_cast<pid_t>(std::stol(t.path().filename())), "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class ProgramTrayTest : public testing::TempHomeTest {
 protected:
  pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& e : std::vector<std::string>{"MORROWVANE_NO_BROWSER=1", "XDG_DATA_HOME=" + data_home().string(),
                                                       "HOME=" + home().string()})
      env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {MV_PROGRAM_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static bool threads_within(pid_t pid, const std::vector<std::string>& names) {
    for (int i = 0; i < 600; ++i) {
      const auto now = thread_names(pid);
      if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return has(now, n); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGTERM; the status once it ended, which must be within 2 s.
  static int end_within_2s(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(2)) {
        ADD_FAILURE() << "still running 2 s after SIGTERM";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "a thread of it is left";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ProgramTrayTest, TheTrayIconIsRegisteredAndGoneWithTheProgram) {
  MV_NEEDS_TEST_BUS();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) MV_SKIP_UNLESS_CI("No display (DISPLAY unset): run under scripts/with-test-session.");
  if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  testing::MockService watcher((testing::source_dir() / "tests/fakes/sni_watcher.py").string(),
                               "org.kde.StatusNotifierWatcher");
  const pid_t pid = start({"--hidden"});
  ASSERT_GT(pid, 0);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  EXPECT_TRUE(testing::name_within(name, true, std::chrono::seconds(30))) << "the tray icon never appeared";
  EXPECT_TRUE(threads_within(pid, {"mv-dbus", "mv-agent-watch"}));
  const auto calls = watcher.calls("/StatusNotifierWatcher", "RegisterStatusNotifierItem");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(testing::arg_text(calls[0], 0), name);
  for (auto* c : calls) g_variant_unref(c);
  EXPECT_EQ(end_within_2s(pid), 0);
  EXPECT_TRUE(testing::name_within(name, false, std::chrono::milliseconds(100))) << name << " outlived the program";
}

TEST_F(ProgramTrayTest, BrowserModeHasTheWatchAndNoTray) {
  MV_NEEDS_TEST_BUS();
  const pid_t pid = start({"--serve", "--port", "0"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(threads_within(pid, {"mv-dbus", "mv-agent-watch"}));
  EXPECT_FALSE(testing::name_owned("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"));
  EXPECT_EQ(end_within_2s(pid), 0);
}

}  // namespace
}  // namespace mv::startup
