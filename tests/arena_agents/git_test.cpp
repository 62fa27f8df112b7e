// The arena's git calls and the removal of contender worktrees, with the real git on a real
// repository, and stand-in git programs on PATH for the missing and the hanging git.

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arena_agents/git.hpp"
#include "support/git_repo.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"

namespace mv::arena_agents {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;

class ArenaGitTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    project = scratch() / "project";
    mv::testing::make_repo(project, {{"a.txt", "a\n"}});
    auto w = arena_work_dir(data_dir());
    ASSERT_TRUE(w.ok()) << w.error();
    work = *w;
  }
  // A contender worktree as the start makes it, with its two git folders.
  struct Tree {
    fs::path folder;
    std::string admin, common;
  };
  Tree add(const std::string& name) {
    Tree t{work / "arena-1" / name, "", ""};
    fs::create_directories(t.folder.parent_path());
    EXPECT_TRUE(git(project, {"worktree", "add", "--detach", t.folder.string(), "HEAD"}).ok());
    t.admin = *git_stdout(t.folder, {"rev-parse", "--absolute-git-dir"});
    t.common = *git_stdout(t.folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    return t;
  }
  void with_path(const std::string& path) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    TempHomeTest::TearDown();
  }
  fs::path project, work;
  std::string old_path_;
};

TEST_F(ArenaGitTest, CallsReadTheRepositoryNamedAndNotAnInheritedOne) {
  const fs::path other = scratch() / "other";
  mv::testing::make_repo(other);
  setenv("GIT_DIR", (other / ".git").c_str(), 1);
  auto top = git_stdout(project, {"rev-parse", "--show-toplevel"});
  unsetenv("GIT_DIR");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(fs::path(*top), fs::canonical(project));
  auto bad = git(project, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "fatal: Needed a single revision");
  // The work folder is made once and given in canonical form.
  EXPECT_EQ(*arena_work_dir(data_dir()), work);
  EXPECT_EQ(patch_path(work, "a1", 2), work / "a1" / "contender-2.patch");
}

TEST_F(ArenaGitTest, WorktreesAreRemovedByGitOrByHandAndOnlyInsideTheArenaFolder) {
  // git's own removal.
  Tree t = add("contender-1");
  ASSERT_TRUE(remove_worktree(project, t.folder, work, t.admin, t.common).ok());
  EXPECT_FALSE(fs::exists(t.folder));
  EXPECT_FALSE(fs::exists(t.admin));

  // The project gone: the folder and the matching record by hand.
  Tree u = add("contender-2");
  const fs::path moved = scratch() / "moved";
  fs::rename(project, moved);
  ASSERT_TRUE(remove_worktree(project, u.folder, work, u.admin, u.common).ok());
  EXPECT_FALSE(fs::exists(u.folder));
  EXPECT_FALSE(fs::exists(u.admin));
  fs::rename(moved, project);

  // Refusals before anything runs.
  for (const fs::path& p : {work, scratch() / "elsewhere"}) {
    Status s = remove_worktree(project, p, work, "", "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Refusing to remove " + p.string() + ": it is not inside the arena folder.");
  }

  // A record that does not look like ours is left alone; a record that is a link is never deleted.
  const fs::path common = scratch() / "fake-common";
  write_file(common / "worktrees" / "x" / "gitdir", "/somewhere/else/.git\n");
  write_file(work / "arena-1" / "c3" / "f", "x");
  Status s = remove_worktree(scratch() / "missing", work / "arena-1" / "c3", work, (common / "worktrees" / "x").string(), common.string());
  EXPECT_EQ(s.error(), "Left git's record " + (common / "worktrees" / "x").string() + " alone: it does not look like an arena worktree's.");
  EXPECT_TRUE(fs::exists(common / "worktrees" / "x" / "gitdir"));
  write_file(scratch() / "real-record" / "gitdir", (work / "arena-1" / "c4" / ".git").string());
  fs::create_symlink(scratch() / "real-record", common / "worktrees" / "link");
  Status linked = remove_worktree(scratch() / "missing", work / "arena-1" / "c4", work, (common / "worktrees" / "link").string(), common.string());
  EXPECT_FALSE(linked);
  EXPECT_TRUE(fs::exists(scratch() / "real-record" / "gitdir"));
  // An empty record path: only the folder.
  write_file(work / "arena-1" / "c5" / "f", "x");
  EXPECT_TRUE(remove_worktree(scratch() / "missing", work / "arena-1" / "c5", work, "", "").ok());
  EXPECT_FALSE(fs::exists(work / "arena-1" / "c5"));
}

TEST_F(ArenaGitTest, AMissingGitAndAHangingGit) {
  const fs::path empty = scratch() / "empty-bin";
  fs::create_directories(empty);
  with_path(empty.string());
  auto missing = git(project, {"status"});
  EXPECT_EQ(missing.error(), "Git is not installed (or is not on the PATH), and the Agent Arena needs it.");

  const fs::path bin = scratch() / "bin";
  write_file(bin / "git", "#!/bin/sh\nsleep 613 &\nexec sleep 613\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto hung = git(project, {"diff"}, 1);
  EXPECT_EQ(hung.error(), "git diff did not finish within 1 s.");
  // The group was killed at the limit; give the kernel a bounded moment to finish the deaths.
  auto left = [] {
    return mv::testing::processes_whose_cmdline(
        [](std::string_view c) { return c.find(std::string_view("sleep\0" "613", 9)) != std::string_view::npos; });
  };
  for (int i = 0; i < 100 && !left().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(left().empty()) << "the hung git's group was left running";
}

}  // namespace
}  // namespace mv::arena_agents
