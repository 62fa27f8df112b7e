// Process jobs: a watched child, cancelled from another thread.
#include "base/process_job.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs short shell scripts and sleeps as the one child of a shared job, and checks what the job
// reports while that child lives and after it ends. Each successful start puts the pid in the job.
// Watching, or dropping the process unwatched, reaps the child, clears the pid and records the
// exit. Cancelling sets a flag and kills a child that is still running, but leaves a recorded exit
// as it was. Scripts that echo `$$` hand the test their pid, which is also the group id used to
// look for leftovers.
Command sh(const std::string& script) { return Command{.argv = {"/bin/sh", "-c", script}}; }

// Signal 0 delivers nothing and just asks whether the group has a member; ESRCH means none is
// left, not even a zombie. Killed orphans are reaped by another process at its own pace, hence the
// polling: 1500 tries 20 ms apart, about 30 seconds.
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 1500; ++i) {
    if (::kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Needs the pid of a direct child. Had it been left a zombie, waitpid would return its pid here
// instead of -1 with ECHILD.
void expect_reaped(pid_t pid) {
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

class ProcessJobTest : public mv::testing::TempHomeTest {};

TEST_F(ProcessJobTest, CancelEndsTheWholeGroupAndTheWatcherRecordsIt) {
  auto job = std::make_shared<ProcessJob>();
  auto started = JobProcess::start(job, sh("echo $$; sleep 100 & sleep 100"));
  ASSERT_TRUE(started.ok()) << started.error();
  JobProcess proc = std::move(*started);
  auto out = proc.take_stdout();
  const pid_t pid = std::stoi(out->next()->text);
  EXPECT_EQ(pid, proc.pid());
  // The child leads its own group, so its pid negated addresses the background sleep too.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(job->child(), pid);
  EXPECT_FALSE(job->ended());

  // What the watcher's hook sees: the child reaped and forgotten, the exit not yet recorded.
  bool hook_ran = false, ended_in_hook = true;
  // These start as the opposite of what is expected, so a hook that never ran cannot pass the
  // checks below.
  std::optional<pid_t> child_in_hook = 0;
  std::thread watcher([&] {
    proc.watch([&](const ExitStatus&) {
      hook_ran = true;
      ended_in_hook = job->ended();
      child_in_hook = job->child();
    });
  });
  process_job_cancel(*job);
  // The hook's variables are plain, not atomic: they may be read here only after the join.
  watcher.join();

  EXPECT_TRUE(job->cancelled.load());
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(ended_in_hook);
  EXPECT_EQ(child_in_hook, std::nullopt);
  auto exit = job->exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);  // ended without a code
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_EQ(job->child(), std::nullopt);
  // The background sleep inherited the output pipe, so the end of output arrives only once that
  // sleep is dead as well.
  EXPECT_FALSE(out->next());  // nothing of the group holds the output any more
  expect_reaped(pid);
  EXPECT_TRUE(group_gone(pid));

  process_job_cancel(*job);  // again, after the end: flag only
  EXPECT_EQ(job->exit(), exit);
}

TEST_F(ProcessJobTest, CancelBeforeTheChildStartedOnlyFlags) {
  auto job = std::make_shared<ProcessJob>();
  process_job_cancel(*job);
  EXPECT_TRUE(job->cancelled.load());
  EXPECT_FALSE(job->ended());
  EXPECT_EQ(job->child(), std::nullopt);

  // A child started for the cancelled job afterwards does not run on.
  auto proc = JobProcess::start(job, {.argv = {"sleep", "100"}});
  ASSERT_TRUE(proc.ok()) << proc.error();
  // Without the earlier cancel being honoured, this would block for 100 seconds and then report
  // code 0.
  EXPECT_EQ(proc->watch().signal, SIGKILL);
}

TEST_F(ProcessJobTest, CancelAfterTheEndOnlyFlags) {
  auto job = std::make_shared<ProcessJob>();
  auto proc = JobProcess::start(job, sh("exit 4"));
  ASSERT_TRUE(proc.ok()) << proc.error();
  EXPECT_EQ(proc->watch().code, 4);
  process_job_cancel(*job);
  EXPECT_TRUE(job->cancelled.load());
  ASSERT_TRUE(job->exit());
  EXPECT_EQ(job->exit()->code, 4);
  EXPECT_EQ(proc->watch().code, 4);  // watching again returns the recorded end
}

TEST_F(ProcessJobTest, LeftoversOfTheGroupEndWithTheChild) {
  auto job = std::make_shared<ProcessJob>();
  auto proc = JobProcess::start(job, sh("echo $$; sleep 100 & exit 3"));
  ASSERT_TRUE(proc.ok()) << proc.error();
  auto out = proc->take_stdout();
  const pid_t pid = std::stoi(out->next()->text);
  // The shell's own code is kept, although the rest of its group had to be killed.
  EXPECT_EQ(proc->watch().code, 3);
  EXPECT_FALSE(out->next());
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(ProcessJobTest, DroppedWithoutWatchingStillRecordsTheEnd) {
  auto job = std::make_shared<ProcessJob>();
  pid_t pid;
  {
    auto proc = JobProcess::start(job, {.argv = {"sleep", "100"}});
    ASSERT_TRUE(proc.ok()) << proc.error();
    pid = proc->pid();
  }
  // Checked without polling: the end must be recorded by the time the drop returns.
  ASSERT_TRUE(job->ended());
  EXPECT_EQ(job->exit()->signal, SIGKILL);
  EXPECT_EQ(job->child(), std::nullopt);
  expect_reaped(pid);
}

TEST_F(ProcessJobTest, StartFailures) {
  auto job = std::make_shared<ProcessJob>();
  auto bad = JobProcess::start(job, {.argv = {"mv-no-such-program"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Cannot start `mv-no-such-program`: No such file or directory (os error 2)");
  EXPECT_EQ(job->child(), std::nullopt);

  // The failed start left the job free for its one child; a second one is refused.
  auto first = JobProcess::start(job, {.argv = {"true"}});
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = JobProcess::start(job, {.argv = {"true"}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "This job has already started its process.");
  // The refused start did not disturb the first child, whose exit is still collected.
  EXPECT_EQ(first->watch().code, 0);
}

}  // namespace
}  // namespace mv::process
