#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "startup/instance.hpp"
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

TEST_F(InstanceTest, NobodyListeningIsReportedNotHidden) {
  fs::create_directories(data_dir());
  auto st = request_show(data_dir(), std::chrono::milliseconds(200));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("Could not reach the running Morrowvane"), std::string::npos);
}

}  // namespace
}  // namespace mv::startup
