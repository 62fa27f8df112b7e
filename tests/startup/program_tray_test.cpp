// The real program with the desktop's tray: a dbusmock StatusNotifierWatcher takes its icon,
// and 2 s after its end nothing of it is left: no process, no thread, no bus name.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "platform/bus_mock.hpp"
#include "shell/shell.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class ProgramTrayTest : public testing::TempHomeTest {
 protected:
  testing::PrivateBus private_bus;  // the program's session bus
  fs::path log() const { return scratch() / "program.log"; }
  // The program, leading a process group of its own.
  process::Child start(const std::vector<std::string>& args) {
    process::Command c;
    c.argv = {MV_PROGRAM_PATH};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"MORROWVANE_NO_BROWSER", "1"}, {"XDG_DATA_HOME", data_home().string()}, {"HOME", home().string()}};
    // Its output and errors, for a failure to show.
    fs::create_directories(scratch());
    testing::write_file(log(), "");
    c.out_file = log();
    c.err = process::Stderr::merge;
    auto child = process::Child::start(c);
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(child).value();
  }
  static bool threads_within(pid_t pid, const std::vector<std::string>& names) {
    for (int i = 0; i < 600; ++i) {
      const auto now = testing::thread_names(pid);
      if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return has(now, n); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGTERM; the exit code once it ended, which must be within 2 s.
  static int end_within_2s(process::Child& program) {
    const pid_t pid = program.pid();
    ::kill(pid, SIGTERM);  // the program alone, as a desktop's log-out does (not its web processes)
    const auto ended = program.wait(std::chrono::milliseconds(2000));
    EXPECT_TRUE(ended) << "still running 2 s after SIGTERM";
    const process::ExitStatus status = program.reap();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "a thread of it is left";
    EXPECT_TRUE(testing::group_empty_within(pid, std::chrono::seconds(2))) << "a process it started outlived it";
    EXPECT_TRUE(status.code) << status.describe();
    return status.code.value_or(-1);
  }
};

TEST_F(ProgramTrayTest, TheTrayIconIsRegisteredAndGoneWithTheProgram) {
  MV_NEEDS_TEST_BUS();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) MV_SKIP_UNLESS_CI("No display (DISPLAY unset): run under scripts/with-test-session.");
  if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  testing::MockService watcher((testing::source_dir() / "tests/fakes/sni_watcher.py").string(),
                               "org.kde.StatusNotifierWatcher");
  process::Child program = start({"--hidden"});
  const pid_t pid = program.pid();
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  EXPECT_TRUE(testing::name_within(name, true, std::chrono::seconds(30))) << "the tray icon never appeared";
  EXPECT_TRUE(threads_within(pid, {"mv-dbus", "mv-agent-watch"}));
  // The name is taken before the watcher is called: the call is waited for, not assumed.
  const auto calls = watcher.calls_within("/StatusNotifierWatcher", "RegisterStatusNotifierItem");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(testing::arg_text(calls[0], 0), name);
  for (auto* c : calls) g_variant_unref(c);
  EXPECT_EQ(end_within_2s(program), 0) << testing::read_file(log());
  EXPECT_TRUE(testing::name_within(name, false, std::chrono::milliseconds(100))) << name << " outlived the program";
}

// Browser mode opens the session bus with its first notification: its start has no bus thread
// of ours nor GLib's.
TEST_F(ProgramTrayTest, BrowserModeHasTheWatchAndNoTrayNorBus) {
  MV_NEEDS_TEST_BUS();
  process::Child program = start({"--serve", "--port", "0"});
  const pid_t pid = program.pid();
  EXPECT_TRUE(threads_within(pid, {"mv-agent-watch"}));
  const auto threads = testing::thread_names(pid);
  std::string seen;
  for (const auto& t : threads) seen += t + " ";
  EXPECT_FALSE(has(threads, "mv-dbus") || has(threads, "gdbus")) << seen;
  EXPECT_FALSE(testing::name_owned("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"));
  EXPECT_EQ(end_within_2s(program), 0);
}

}  // namespace
}  // namespace mv::startup
