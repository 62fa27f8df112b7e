// Child processes: starting, running to completion, streaming, killing and reaping.
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command sh(const std::string& script) { return Command{.argv = {"/bin/sh", "-c", script}}; }

// Polls `pred` for a generous while; true as soon as it holds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// No process of the group is left (its orphans may take a moment to be reaped by init).
bool group_gone(pid_t pgid) {
  return eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; });
}

// The pid was reaped: it is not our child any more and no zombie of it is left.
void expect_reaped(pid_t pid) {
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

class ProcessTest : public mv::testing::TempHomeTest {};

// ---- starting ------------------------------------------------------------------------------

TEST_F(ProcessTest, StartFailuresGiveTheReason) {
  fs::path plain = scratch() / "plain.txt";
  mv::testing::write_file(plain, "not a program\n");
  fs::path bin = scratch() / "bin";
  fs::create_directories(bin);
  mv::testing::write_file(bin / "tool", "#!/bin/sh\necho tool\n");  // on PATH, but not executable

  struct Case {
    Command cmd;
    std::string error;
  };
  const std::string missing_dir = (scratch() / "missing").string();
  Case cases[] = {
      {{.argv = {"mv-no-such-program"}},
       "Cannot start `mv-no-such-program`: No such file or directory (os error 2)"},
      {{.argv = {"/nonexistent/prog", "x"}},
       "Cannot start `/nonexistent/prog`: No such file or directory (os error 2)"},
      {{.argv = {plain.string()}}, "Cannot start `" + plain.string() + "`: Permission denied (os error 13)"},
      {{.argv = {"tool"}, .env = {{"PATH", bin.string()}}},
       "Cannot start `tool`: Permission denied (os error 13)"},
      {{.argv = {}}, "Cannot start a program: none was given."},
      {{.argv = {"/bin/true"}, .cwd = scratch() / "missing"},
       "Cannot start `/bin/true`: the working folder " + missing_dir +
           " is not usable: No such file or directory (os error 2)"},
      {{.argv = {"/bin/true"}, .cwd = plain},
       "Cannot start `/bin/true`: the working folder " + plain.string() +
           " is not usable: Not a directory (os error 20)"},
      {{.argv = {"/bin/true"}, .env = {{"A=B", "x"}}},
       "Cannot start `/bin/true`: the environment variable name `A=B` is not valid."},
      {{.argv = {"/bin/echo", std::string("a\0b", 3)}},
       "Cannot start `/bin/echo`: an argument contains a NUL character."},
  };
  for (const auto& c : cases) {
    auto r = run(c.cmd);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ProcessTest, ProgramIsFoundOnTheChildsPath) {
  fs::path bin = scratch() / "bin";
  mv::testing::write_file(bin / "mvtool", "#!/bin/sh\necho found \"$1\"\n");
  fs::permissions(bin / "mvtool", fs::perms::owner_all);

  auto r = run({.argv = {"mvtool", "x"}, .env = {{"PATH", "/usr/bin:" + bin.string()}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "found x\n");

  // An empty PATH entry does not stand for the working folder.
  auto r2 = run({.argv = {"mvtool"}, .cwd = bin, .env = {{"PATH", ":/usr/bin"}}});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "Cannot start `mvtool`: No such file or directory (os error 2)");
}

TEST_F(ProcessTest, WorkingFolderAndEnvironment) {
  setenv("MV_INHERITED", "kept", 1);
  setenv("MV_DROPPED", "gone", 1);
  Command cmd = sh("pwd; echo \"$MV_ADDED\"; echo \"${MV_INHERITED-unset}\"; echo \"${MV_DROPPED-unset}\"");
  cmd.cwd = scratch();
  cmd.env = {{"MV_ADDED", "yes"}};
  cmd.unset_env = {"MV_DROPPED"};
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, fs::canonical(scratch()).string() + "\nyes\nkept\nunset\n");

  auto clean = run({.argv = {"/usr/bin/env"}, .clear_env = true, .env = {{"ONLY", "1"}}});
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_EQ(clean->out, "ONLY=1\n");
  unsetenv("MV_INHERITED");
  unsetenv("MV_DROPPED");
}

TEST_F(ProcessTest, StandardInputIsTheNullDeviceByDefault) {
  RunLimits limits;
  limits.timeout = 60s;
  auto r = run({.argv = {"cat"}}, limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(r->out, "");
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor of this process that is not close-on-exec, and another child's pipes held open.
  auto open_fds = [] {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
  };
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const std::set<int> before = open_fds();
  Command other{.argv = {"cat"}, .in = Stdin::pipe};
  auto holder = Child::start(other);
  ASSERT_TRUE(holder.ok()) << holder.error();

  auto r = run(sh("ls /proc/$$/fd"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "0\n1\n2\n");

  // And this process's ends of a child's pipes are close-on-exec, so whatever else starts a
  // program here does not hand them on either.
  int made = 0;
  for (int fd : open_fds()) {
    if (before.count(fd)) continue;
    ++made;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(made, 3);  // at least the holder's input, output and error pipes
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// Extra pipes land on 3, 4, ... in their order, whatever descriptors their ends had here, and
// nothing else is handed on; the caller's ends are this process's own, close-on-exec.
TEST_F(ProcessTest, ExtraPipesAreTheChildsThreeAndFour) {
  // Low descriptors taken and freed again, so the pipes' ends may well sit on 3 and 4 here.
  ::close(::dup(0));
  // The listing is of the shell with no pipeline or redirection of its own under way: it holds a
  // pipeline's pipe while the parts start, and a redirected descriptor's copy while it runs.
  Command c = sh("exec >&4; ls /proc/$$/fd; read line <&3; echo \"got $line\"");
  c.extra_pipes = {ExtraPipe::to_child, ExtraPipe::from_child};
  auto started = Child::start(c);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(started->take_extra_reader(0)) << "pipe 0 is one the child reads";
  EXPECT_FALSE(started->take_extra_writer(1));
  auto to = started->take_extra_writer(0);
  auto from = started->take_extra_reader(1);
  ASSERT_TRUE(to && from);
  EXPECT_FALSE(started->take_extra_writer(0)) << "handed out once";
  ASSERT_TRUE(to->write("hello\n").ok());
  std::string got;
  while (from->read_some(got, 1024, std::chrono::seconds(20)) == ReadStatus::line) {
  }
  EXPECT_EQ(got, "0\n1\n2\n3\n4\ngot hello\n");
  EXPECT_EQ(started->reap().code, 0);

  Command many = sh("true");
  many.extra_pipes.assign(kMaxExtraPipes + 1, ExtraPipe::to_child);
  auto refused = Child::start(many);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Cannot start `/bin/sh`: too many extra pipes were asked for.");
}

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, "exit code 0"},
      {"exit 3", {.code = 3}, "exit code 3"},
      {"kill -TERM $$", {.signal = SIGTERM}, "signal 15 (Terminated)"},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status) << c.script;
    EXPECT_EQ(r->status.describe(), c.text);
    EXPECT_EQ(r->status.success(), c.status.code == 0);
  }
}

// ---- running to completion -----------------------------------------------------------------

TEST_F(ProcessTest, OutputBeyondTheCapIsDropped) {
  RunLimits limits;
  limits.max_output = 1 << 20;
  auto r = run({.argv = {"head", "-c", "20971520", "/dev/zero"}}, limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.code, 0);  // the child wrote everything: nothing blocked it
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_FALSE(r->err_truncated);
  EXPECT_TRUE(r->truncated());
}

TEST_F(ProcessTest, AReaderOfTheOutputGetsItWhileTheChildStillWritesUpToTheCap) {
  // The child writes a first line, then waits for a file the reader makes on seeing that line:
  // only a reader handed the output as it comes lets the child finish.
  const fs::path flag = fs::temp_directory_path() / ("mv-proc-flag-" + std::to_string(::getpid()));
  fs::remove(flag);
  RunLimits limits;
  limits.timeout = 20s;
  limits.max_output = 1 << 20;
  std::string got;
  limits.on_out = [&](std::string_view bytes) {
    if (got.empty()) std::ofstream(flag) << "seen";
    got.append(bytes);
  };
  const std::string script = "echo first; while [ ! -e '" + flag.string() +
                             "' ]; do sleep 0.01; done; head -c 3000000 /dev/zero";
  auto r = run(sh(script), limits);
  fs::remove(flag);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->out.empty());  // handed over, not kept
  EXPECT_EQ(got.size(), 1u << 20);
  EXPECT_TRUE(got.starts_with("first\n"));
  EXPECT_TRUE(r->out_truncated);
}

TEST_F(ProcessTest, BothStreamsLargeDoNotDeadlock) {
  // Each stream in turn fills far beyond a pipe's buffer while the other one is still open.
  for (const char* script : {"head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero",
                             "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}) {
    auto r = run(sh(script));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out.size(), 3000000u) << script;
    EXPECT_EQ(r->err.size(), 3000000u) << script;
    EXPECT_FALSE(r->truncated());
  }
}

TEST_F(ProcessTest, MergedStandardError) {
  Command cmd = sh("echo a; echo b >&2; echo c");
  cmd.err = Stderr::merge;
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a\nb\nc\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(ProcessTest, InputIsWrittenWhileOutputIsRead) {
  RunLimits limits;
  limits.input = std::string(5'000'000, 'x');
  auto r = run({.argv = {"cat"}}, limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, *limits.input);

  // A child that reads none of it: no SIGPIPE here, and its own status is reported.
  limits.input = std::string(10'000'000, 'y');
  auto r2 = run(sh("exit 5"), limits);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->status.code, 5);
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
  RunLimits limits;
  limits.timeout = 300ms;
  auto r = run(sh("echo $$; sleep 100 & sleep 100"), limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t pid = std::stoi(r->out);
  expect_reaped(pid);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(ProcessTest, CancelTokenKillsTheWholeGroup) {
  for (bool before_start : {true, false}) {
    CancelToken token;
    if (before_start) token.cancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    RunLimits limits;
    limits.cancel = token;
    auto r = run(sh("echo $$; sleep 100 & sleep 100"), limits);
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    if (!r->out.empty()) {  // cancelled before start: the shell may not have written its pid
      pid_t pid = std::stoi(r->out);
      expect_reaped(pid);
      EXPECT_TRUE(group_gone(pid));
    }
  }
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputOpen) {
  // Killed with the group once the child has ended.
  RunLimits kill_rest;
  kill_rest.kill_group_on_exit = true;
  auto r = run(sh("echo $$; sleep 100 & exit 2"), kill_rest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.code, 2);
  EXPECT_TRUE(group_gone(std::stoi(r->out)));

  // Left alone: the run still returns once the short drain is over.
  RunLimits leave;
  leave.drain_after_exit = 200ms;
  auto r2 = run(sh("(sleep 3; echo late) & echo early"), leave);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->status.code, 0);
  EXPECT_EQ(r2->out, "early\n");
}

// ---- streaming -----------------------------------------------------------------------------

TEST_F(ProcessTest, ReadsLinesFromBothStreams) {
  auto child = Child::start(sh("printf 'one\\r\\ntwo\\n\\nlast\\r'; echo err >&2"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child->take_stdout());  // handed out once

  std::vector<std::string> lines;
  while (auto l = out->next()) lines.push_back(l->text);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last\r"}));
  auto e = err->read_line();
  EXPECT_EQ(e.status, ReadStatus::line);
  EXPECT_EQ(e.line.text, "err");
  EXPECT_EQ(err->read_line().status, ReadStatus::end);
  EXPECT_EQ(child->reap().code, 0);
}

TEST_F(ProcessTest, LongLinesAreCut) {
  auto child = Child::start(sh("head -c 100000 /dev/zero | tr '\\0' a; echo; head -c 1000 /dev/zero | tr '\\0' b; echo"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout(1000);
  auto first = out->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, std::string(1000, 'a'));
  EXPECT_TRUE(first->cut);
  auto second = out->next();  // exactly at the cap: whole
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, std::string(1000, 'b'));
  EXPECT_FALSE(second->cut);
  EXPECT_FALSE(out->next());
}

TEST_F(ProcessTest, WritesToStandardInput) {
  auto child = Child::start({.argv = {"cat"}, .in = Stdin::pipe});
  ASSERT_TRUE(child.ok()) << child.error();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(in->write("ping\n").ok());
  EXPECT_EQ(out->next()->text, "ping");
  in->close();
  EXPECT_FALSE(out->next());
  EXPECT_EQ(child->reap().code, 0);
  EXPECT_EQ(in->write("x").error(), "The program's input is already closed.");

  // Writing to a child that no longer reads fails in words, without SIGPIPE.
  auto gone = Child::start({.argv = {"true"}, .in = Stdin::pipe});
  ASSERT_TRUE(gone.ok()) << gone.error();
  auto gone_in = gone->take_stdin();
  gone->wait();
  auto w = gone_in->write(std::string(200000, 'z'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "The program has closed its input.");
}

TEST_F(ProcessTest, WaitWithTimeLimitThenKill) {
  auto child = Child::start({.argv = {"sleep", "100"}});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  EXPECT_FALSE(child->wait(100ms));
  EXPECT_FALSE(child->try_wait());

  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  EXPECT_FALSE(child->wait(std::nullopt, &token));
  canceller.join();
  EXPECT_FALSE(child->reaped());

  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // seen, not yet reaped
  EXPECT_EQ(child->reap(), *status);
  EXPECT_TRUE(child->reaped());
  expect_reaped(pid);
  child->kill();  // after the reap: nothing is sent
  EXPECT_EQ(child->reap(), *status);
}

TEST_F(ProcessTest, ReadLineTimesOutAndCancels) {
  auto child = Child::start({.argv = {"sleep", "100"}});
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  EXPECT_EQ(out->read_line(50ms).status, ReadStatus::timed_out);

  CancelToken token;
  out->cancel_on(token);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  EXPECT_EQ(out->read_line().status, ReadStatus::cancelled);
  canceller.join();
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = Child::start(sh("echo $$; sleep 100 & sleep 100"));
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = child->take_stdout();
    pid = std::stoi(out->next()->text);
    EXPECT_EQ(pid, child->pid());
    EXPECT_EQ(::getpgid(pid), pid);  // leads its own group
    EXPECT_EQ(::getsid(pid), pid);
  }
  expect_reaped(pid);
  EXPECT_TRUE(group_gone(pid));
}

}  // namespace
}  // namespace mv::process
