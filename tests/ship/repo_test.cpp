// Repository checks and branch names over real git repositories.
#include "ship/repo.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;
using mv::testing::commit_file;
using mv::testing::git;
using mv::testing::make_repo;
using mv::testing::write_file;

class RepoTest : public mv::testing::TempHomeTest {
 protected:
  fs::path repo() { return scratch() / "repo"; }
  fs::path root() { return fs::canonical(repo()); }
};

TEST(BranchNames, SlugAndSuffix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Add login page (draft!)", "add-login-page-draft"},
      {"\u00dcn\u00efc\u00f6d\u00e9", "n-c-d"},
      {"Implement authentication middleware improvements quickly", "implement-authentication-middleware-impr"},
      {"a b c d e f g", "a-b-c-d-e-f"},
      {"", "changes"},
      {"!!!", "changes"},
      {"--Fix  the_BUG--", "fix-the-bug"},
      // 39 letters, then a piece: the 40-byte cut ends on "-", which goes.
      {std::string(39, 'a') + " bb", std::string(39, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.in), c.want) << c.in;
  EXPECT_EQ(branch_suffix("a1-b2.c3_d4e5", 6), "a1b2c3");
  EXPECT_EQ(branch_suffix("x-y", 6), "xy");
}

TEST_F(RepoTest, RequireRepoFindsTheTopFolder) {
  make_repo(repo(), {{"src/a.txt", "a\n"}});
  auto top = git_require_repo("git", "  " + (repo() / "src").string() + " ");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(*top, root());

  fs::create_directories(scratch() / "plain");
  auto plain = git_require_repo("git", (scratch() / "plain").string());
  EXPECT_EQ(plain.error(), "This project is not a git repository, so there is nothing to ship.");
  const std::string missing = (scratch() / "missing").string();
  EXPECT_EQ(git_require_repo("git", missing).error(), missing + " is not a folder.");
  fs::create_symlink(repo(), scratch() / "link");
  EXPECT_EQ(git_require_repo("git", (scratch() / "link").string()).error(),
            (scratch() / "link").string() + " is not a folder.");
  EXPECT_EQ(git_require_repo("no-git-here", repo().string()).error(),
            "no-git-here is not installed (or is not on the PATH).");
}

TEST_F(RepoTest, BranchNameChecks) {
  make_repo(repo());
  git(repo(), {"remote", "add", "origin", "https://example.com/acme/app.git"});
  const std::string tail =
      "\" is not a usable branch name (it must not be a number, start with refs/, heads/, tags/, remotes/ or a "
      "remote's name, or contain @).";
  for (const std::string bad : {"123", "HEAD", "-x", "@", "a@{b}", "feature x", "refs/heads/x", "tags/v1", "origin/x",
                                "", "a..b", "tab\there", "heads/x", "remotes/y", "x.lock"}) {
    auto r = check_branch_name("git", root(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "\"" + bad + tail);
  }
  for (const std::string good : {"feature/x", "mv/add-login-ab12cd", "user@work", "v1.2"})
    EXPECT_TRUE(check_branch_name("git", root(), good).ok()) << good;
}

TEST(StatusLetters, KindAndStaged) {
  struct Case {
    std::string xy, kind;
    bool staged;
  } cases[] = {
      {"", "modified", false}, {"A", "added", true},     {"D", "deleted", true},  {"M", "modified", true},
      {"A.", "added", true},   {"AM", "added", true},    {".M", "modified", false}, {"AD", "deleted", true},
      {".D", "deleted", false}, {"MM", "modified", true}, {"R.", "modified", true},
  };
  for (const auto& c : cases) {
    auto e = status_entry("p", c.xy);
    EXPECT_EQ(e.kind, c.kind) << c.xy;
    EXPECT_EQ(e.staged, c.staged) << c.xy;
  }
}

TEST_F(RepoTest, StatusEntries) {
  make_repo(repo(), {{"old.txt", "old\n"}, {"gone.txt", "g\n"}, {"mod.txt", "m\n"}});
  auto clean = git_status_entries("git", root());
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_TRUE(clean->empty());

  write_file(repo() / "new" / "deep" / "file.txt", "n\n");  // untracked, in a new folder
  git(repo(), {"mv", "old.txt", "renamed.txt"});            // staged rename
  fs::remove(repo() / "gone.txt");                          // deleted, not staged
  write_file(repo() / "mod.txt", "changed\n");              // modified, not staged
  write_file(repo() / "added.txt", "a\n");
  git(repo(), {"add", "added.txt"});
  write_file(repo() / "with space.txt", "s\n");
  auto r = git_status_entries("git", root());
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<StatusEntry> want = {
      {"added.txt", "added", true},     {"gone.txt", "deleted", false},
      {"mod.txt", "modified", false},   {"new/deep/file.txt", "untracked", false},
      {"old.txt", "deleted", true},     {"renamed.txt", "modified", true},
      {"with space.txt", "untracked", false},
  };
  EXPECT_EQ(*r, want);
}

TEST_F(RepoTest, ACutListingIsRefused) {
  const fs::path fake = scratch() / "big-git";
  write_file(fake, "#!/bin/sh\nhead -c 9000000 /dev/zero\n");
  fs::permissions(fake, fs::perms::owner_all);
  fs::create_directories(repo());
  auto r = git_status_entries(fake.string(), repo());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "git status listed more than 8 MiB of changes, so the list was not read.");
}

TEST_F(RepoTest, StatusEntriesOfAConflict) {
  make_repo(repo(), {{"c.txt", "base\n"}});
  git(repo(), {"checkout", "-q", "-b", "other"});
  commit_file(repo(), "c.txt", "other\n");
  git(repo(), {"checkout", "-q", "main"});
  commit_file(repo(), "c.txt", "main\n");
  EXPECT_FALSE(mv::testing::git_ok(repo(), {"merge", "-q", "other"}));
  auto r = git_status_entries("git", root());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (StatusEntry{"c.txt", "conflict", true}));
}

TEST_F(RepoTest, ShipPathChecks) {
  make_repo(repo(), {{"src/a.txt", "a\n"}});
  // A folder that is a repository of its own, and a submodule known only to the index.
  make_repo(repo() / "nested");
  const std::string head = git(repo(), {"rev-parse", "HEAD"});
  git(repo(), {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
  fs::create_directories(scratch() / "outside");
  fs::create_symlink(scratch() / "outside", repo() / "out");

  struct Case {
    std::string in, want;  // want: the relative path, or the reason
    bool ok;
  } cases[] = {
      {"./src/a.txt", "src/a.txt", true},
      {"src\\a.txt", "src/a.txt", true},
      {"src//deleted/dir/x.txt", "src/deleted/dir/x.txt", true},
      {"src/../../x", "it is outside the repository", false},
      {"src/../a", "it is outside the repository", false},
      {"/etc/passwd", "it is outside the repository", false},
      {"\\\\server\\share", "it is outside the repository", false},
      {"SRC/.Git/config", "it is inside a .git folder", false},
      {".git", "it is inside a .git folder", false},
      {".", "not a file path", false},
      {"", "not a file path", false},
      {std::string("a\0b", 3), "not a file path", false},
      {"nested", "it is a nested git repository", false},
      {"sub", "it is a nested git repository (submodule)", false},
      {"out/file.txt", "it is outside the repository", false},
  };
  for (const auto& c : cases) {
    auto r = check_ship_paths("git", root(), c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), "Refusing " + c.in + ": " + c.want + ".");
    }
  }
}

TEST_F(RepoTest, RepositoryProgramsDoNotRunInsideOurCalls) {
  make_repo(repo(), {{"src/a.txt", "a\n"}});
  const fs::path marker = scratch() / "fsmonitor-ran";
  const fs::path monitor = scratch() / "monitor.sh";
  write_file(monitor, "#!/bin/sh\necho ran >> " + marker.string() + "\n");
  fs::permissions(monitor, fs::perms::owner_all);
  git(repo(), {"config", "core.fsmonitor", monitor.string()});
  // The monitor does run for a plain git call (so the check below means something).
  git(repo(), {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  write_file(repo() / "src" / "b.txt", "b\n");
  ASSERT_TRUE(git_status_entries("git", root()).ok());
  ASSERT_TRUE(check_ship_paths("git", root(), "src/a.txt").ok());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace mv::ship
