#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/states.hpp"
#include "shell/shell.hpp"
#include "startup/instance.hpp"
#include "startup/setup.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

// When started with MV_INSTANCE_CHILD=<data folder>, this test program is the "second start":
// it must find the lock taken, ask the first to show its window and end with 0.
struct SecondStart {
  SecondStart() {
    const char* dir = std::getenv("MV_INSTANCE_CHILD");
    if (!dir) return;
    auto inst = Instance::acquire(dir);
    if (!inst.ok() || *inst) _exit(3);
    _exit(request_show(dir).ok() ? 0 : 4);
  }
} second_start;

int run_second_start(const fs::path& data_dir) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("MV_INSTANCE_CHILD=" + data_dir.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstanceTest : public mv::testing::TempHomeTest {};

TEST_F(InstanceTest, ASecondStartAsksTheFirstToShowAndEndsWithZero) {
  fs::create_directories(data_dir());
  // A socket file left by a run that crashed does not stand in the way.
  mv::testing::write_file(Instance::socket_path(data_dir()), "stale");

  auto first = Instance::acquire(data_dir());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  std::mutex m;
  std::condition_variable cv;
  int shows = 0;
  ASSERT_TRUE((*first)->listen([&] {
    std::lock_guard lk(m);
    ++shows;
    cv.notify_all();
    return std::string();
  }).ok());

  struct stat st {};
  ASSERT_EQ(::stat(Instance::socket_path(data_dir()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(run_second_start(data_dir()), 0);
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return shows == 1; }));
}

TEST_F(InstanceTest, TheLockIsFreeAgainOnceTheHolderIsGone) {
  fs::create_directories(data_dir());
  {
    auto first = Instance::acquire(data_dir());
    ASSERT_TRUE(first.ok() && *first);
    // Within one process a second open file description is refused as well.
    auto again = Instance::acquire(data_dir());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
  auto later = Instance::acquire(data_dir());
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(*later);
}

TEST_F(InstanceTest, AStartWhileTheHolderIsEndingWaitsAndTakesTheLock) {
  fs::create_directories(data_dir());
  auto first = Instance::acquire(data_dir());
  ASSERT_TRUE(first.ok() && *first);
  int shows = 0;
  ASSERT_TRUE((*first)->listen([&] {
    ++shows;
    return std::string();
  }).ok());
  // The holder's exit has begun: it answers no more show requests, and lets go a little later.
  (*first)->stop_listening();
  EXPECT_FALSE(fs::exists(Instance::socket_path(data_dir())));
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->reset();
  });
  auto claim = claim_instance(data_dir(), std::chrono::seconds(10));
  ending.join();
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_FALSE(claim->shown);
  EXPECT_TRUE(claim->instance);
  EXPECT_EQ(shows, 0);

  // A holder that never lets go: the start gives up with the reason once its patience is over.
  auto other = claim_instance(data_dir(), std::chrono::milliseconds(300));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("Could not reach the running Morrowvane"), std::string::npos);
}

// The native window, as start-up builds it: created hidden, then the setup hook decides.
class InstanceWindowTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (!shell::display_named()) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
    if (!shell::window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
    fs::create_directories(data_dir());
    fs::create_directories(scratch() / "tmp");
  }
  std::unique_ptr<shell::Shell> open() {
    shell::ShellOptions o;
    o.data_dir = data_dir();
    auto w = shell::open_window(o);
    EXPECT_TRUE(w.ok()) << w.error();
    return w ? std::move(*w) : nullptr;
  }
  // Runs the setup hook with this command line against the window.
  std::shared_ptr<app::AppState> set_up(shell::Shell* w, std::vector<std::string> argv, app::StateRegistry& states) {
    auto st = setup(SetupInput{std::move(argv), data_dir(), scratch() / "tmp", w, &states, nullptr});
    EXPECT_TRUE(st.ok()) << st.error();
    return st ? *st : nullptr;
  }
  // Runs the window's loop until everything queued so far has run.
  static int settle(shell::Shell* w) {
    w->quit(0);
    return w->run();
  }
};

TEST_F(InstanceWindowTest, StartedHiddenTheWindowStaysHiddenUntilASecondStartShowsIt) {
  auto first = Instance::acquire(data_dir());
  ASSERT_TRUE(first.ok() && *first);
  auto w = open();
  ASSERT_TRUE(w);
  shell::Shell* raw = w.get();
  ASSERT_TRUE((*first)->listen([raw] {
    raw->show_main(true);
    return std::string();
  }).ok());
  app::StateRegistry states;
  auto state = set_up(raw, {"morrowvane", "--hidden"}, states);
  ASSERT_TRUE(state);
  EXPECT_EQ(settle(raw), 0);
  EXPECT_FALSE(raw->main_visible()) << "--hidden showed the window";

  std::atomic<int> second{-100};
  std::thread other([&] {
    second = run_second_start(data_dir());
    for (int i = 0; i < 600 && !raw->main_visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw->quit(0);
  });
  EXPECT_EQ(raw->run(), 0);
  other.join();
  EXPECT_EQ(second.load(), 0) << "the second start did not hand over and end";
  EXPECT_TRUE(raw->main_visible()) << "the first did not show its window";
  first->reset();  // no show request reaches the window once it is gone
}

TEST_F(InstanceWindowTest, OnlyTheExactHiddenArgumentKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> argv;
    bool shown;
  } cases[] = {
      {{"morrowvane"}, true},
      {{"morrowvane", "--HIDDEN"}, true},
      {{"morrowvane", "--hidden=1"}, true},
      {{"morrowvane", "--hidden"}, false},
      {{"morrowvane", "--port", "0", "--hidden"}, false},
  };
  for (const auto& c : cases) {
    auto w = open();
    ASSERT_TRUE(w);
    app::StateRegistry states;
    auto state = set_up(w.get(), c.argv, states);
    EXPECT_EQ(settle(w.get()), 0);
    EXPECT_EQ(w->main_visible(), c.shown) << c.argv.back();
  }
}

TEST_F(InstanceTest, NobodyListeningIsReportedNotHidden) {
  fs::create_directories(data_dir());
  auto st = request_show(data_dir(), std::chrono::milliseconds(200));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("Could not reach the running Morrowvane"), std::string::npos);
}

}  // namespace
}  // namespace mv::startup
