// The git and gh runner: environments, limits, caps, redaction, nothing left running.
#include "ship/proc.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "llm/errors.hpp"
#include "support/git_repo.hpp"
#include "support/proc_scan.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv::testing::group_empty_within;
using mv::testing::group_members;
using mv::testing::read_file;
using mv::testing::write_file;

class ProcTest : public mv::testing::TempHomeTest {
 protected:
  fs::path dir() {
    fs::create_directories(scratch());
    return scratch();
  }
  // An executable shell script in the scratch folder.
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = scratch() / "bin" / name;
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

using mv::testing::ScopedEnv;

TEST_F(ProcTest, MissingProgramAndFailureTexts) {
  auto r = git_run("no-such-git-here", dir(), {"status"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no-such-git-here is not installed (or is not on the PATH).");
  EXPECT_EQ(r.code(), ErrorCode::not_found);
  EXPECT_FALSE(git_succeeds("no-such-git-here", dir(), {"rev-parse", "--verify", "--quiet", "HEAD"}));

  // A failure with an empty error stream names the subcommand (not our -c options).
  const std::string quiet = script("quiet-git", "exit 1\n");
  auto q = git_run(quiet, dir(), {"status"});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "git status failed");
  auto g = gh_run(quiet, dir(), {});
  EXPECT_EQ(g.error(), "gh  failed");

  // git's error stream is redacted before anyone sees it.
  const std::string loud = script("loud-git", "echo 'fatal: https://me:s3cret@example.com/a.git ghp_AbC123xyzAbC123xyzAbC123xyzAbC123xyz' >&2; exit 128\n");
  auto l = git_run(loud, dir(), {"push"});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), "fatal: https://example.com/a.git [REDACTED]");
}

TEST_F(ProcTest, EnvironmentPairsAndNoInput) {
  const std::string env = script("env-git", "env; cat\n");
  // A parent git's variables (a hook, an editor) must not reach our calls.
  ScopedEnv d("GIT_DIR", "/elsewhere/.git");
  ScopedEnv i("GIT_INDEX_FILE", "/elsewhere/index");
  ScopedEnv keep("GH_TOKEN", "kept");
  auto out = run_captured(env, dir(), {}, git_env(), 10);
  ASSERT_TRUE(out.ok()) << out.error();
  for (const char* pair : {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_LITERAL_PATHSPECS=1", "LC_ALL=C",
                           "GH_TOKEN=kept"})
    EXPECT_NE(out->out.find(std::string("\n") + pair + "\n"), std::string::npos) << pair;
  EXPECT_EQ(out->out.find("GIT_DIR="), std::string::npos);
  EXPECT_EQ(out->out.find("GIT_INDEX_FILE="), std::string::npos);
  EXPECT_TRUE(out->success);  // `cat` saw the end of its input at once

  auto gh = run_captured(env, dir(), {}, gh_env(), 10);
  ASSERT_TRUE(gh.ok());
  for (const char* pair : {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"})
    EXPECT_NE(gh->out.find(std::string("\n") + pair + "\n"), std::string::npos) << pair;
}

TEST_F(ProcTest, ForeignGitDirAndIndexChangeNothing) {
  const fs::path a = scratch() / "a", b = scratch() / "b";
  mv::testing::make_repo(a);
  mv::testing::make_repo(b, {{"other.txt", "x\n"}});
  ScopedEnv d("GIT_DIR", (b / ".git").string());
  ScopedEnv i("GIT_INDEX_FILE", (b / ".git" / "index").string());
  ScopedEnv w("GIT_WORK_TREE", b.string());
  auto top = git_run("git", a, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(fs::path(*top), fs::canonical(a));
  auto files = git_run("git", a, {"ls-files"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, "README.md");
}

TEST_F(ProcTest, StandardInputIsEmptyForGit) {
  mv::testing::make_repo(scratch() / "r");
  auto h = git_run("git", scratch() / "r", {"hash-object", "--stdin"});
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(*h, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");  // the empty blob
}

TEST_F(ProcTest, TimeLimitKillsTheGroupAndReapsTheChild) {
  const std::string slow = script("slow", "echo $$; sleep 30 & sleep 30\n");
  auto out = run_captured(slow, dir(), {}, git_env(), 2);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->success);
  EXPECT_TRUE(out->timed_out);
  const std::string note = "\n[" + slow + " ran longer than 2 s and was stopped]";
  ASSERT_GE(out->err.size(), note.size());
  EXPECT_EQ(out->err.substr(out->err.size() - note.size()), note);
  const pid_t pid = std::stoi(out->out);
  // The whole group is gone (the sleeping grandchild too) and the child left no zombie.
  EXPECT_TRUE(group_empty_within(pid)) << group_members(pid).size() << " left";
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ProcTest, GrandchildHoldingThePipes) {
  // In the child's group: killed when the child ends, so the call returns at once.
  const std::string bg = script("bg", "echo $$; sleep 30 & echo done\n");
  auto start = std::chrono::steady_clock::now();
  auto out = run_captured(bg, dir(), {}, git_env(), 60);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t pid = std::stoi(out->out);
  EXPECT_TRUE(group_empty_within(pid));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));

  // One that moved out of the group keeps the pipe open: the call still returns after its short
  // wait for the readers, with what was read so far.
  const fs::path pidfile = scratch() / "gc.pid";
  const std::string away =
      script("away", "echo $$; setsid sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 30' & echo early\n");
  start = std::chrono::steady_clock::now();
  auto out2 = run_captured(away, dir(), {}, git_env(), 60);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out2.ok()) << out2.error();
  EXPECT_TRUE(out2->success);
  EXPECT_NE(out2->out.find("early\n"), std::string::npos);
  EXPECT_LT(took, 10s);
  const pid_t pid2 = std::stoi(out2->out);
  EXPECT_TRUE(group_empty_within(pid2));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid2)));
  // The grandchild is the test's to end.
  for (int i = 0; i < 100 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(20ms);
  if (fs::exists(pidfile)) ::kill(std::stoi(read_file(pidfile)), SIGKILL);
}

TEST_F(ProcTest, OutputPastTheCapIsReportedCut) {
  const std::string big = script("big", "head -c 20971520 /dev/zero; echo tail >&2\n");
  auto out = run_captured(big, dir(), {}, git_env(), 60);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->success);
  EXPECT_TRUE(out->out_cut);
  EXPECT_FALSE(out->err_cut);
  EXPECT_EQ(out->out.size(), kOutputCap);
  EXPECT_EQ(out->err, "tail\n");
}

TEST(RedactSecrets, Table) {
  const std::string long_text(5000, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fatal: could not read from https://alice:pa55@github.com/acme/app.git  ",
       "fatal: could not read from https://github.com/acme/app.git"},
      {"remote ssh://token@host:22/x and https://u@h/y", "remote ssh://host:22/x and https://h/y"},
      {"Authorization: Bearer abc.def-123 failed", "Authorization: Bearer [REDACTED] failed"},
      {"token ghp_AbC123xyzAbC123xyzAbC123xyzAbC123xyz and gho_AbC123xyzAbC123xyzAbC123xyzAbC123xyz gHu_AbC123xyzAbC123xyzAbC123xyzAbC123xyz ghs_1 ghr_2",
       "token [REDACTED] and [REDACTED] gHu_AbC123xyzAbC123xyzAbC123xyzAbC123xyz ghs_1 ghr_2"},  // short ones are words, not tokens
      {"pat github_pat_11ABCDEFG0123456789abc_ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd here", "pat [REDACTED] here"},
      {"ghx_notatoken ghp", "ghx_notatoken ghp"},
      {long_text, "\u2026" + std::string(2048, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::redact_secrets(c.in), c.want) << c.in.substr(0, 60);

  // The cut moves forward to a character boundary.
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\u00e9";  // 2 bytes each
  wide += std::string(11, 'x');                     // 3011 bytes in all
  const std::string r = llm::redact_secrets(wide);
  EXPECT_EQ(r.substr(0, 3), "\u2026");
  EXPECT_EQ(r.size() - 3, 2047u);  // byte 963 is inside an "é": the tail starts one byte later
}

}  // namespace
}  // namespace mv::ship
