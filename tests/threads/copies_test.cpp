// Branch copies: making, recording, removing and sweeping them, over real git and a real database.
#include "threads/copies.hpp"

#include <gtest/gtest.h>

#include "runs/live_runs.hpp"
#include "ship/proc.hpp"
#include "support/app_test.hpp"
#include "support/git_repo.hpp"
#include "terminal/sessions.hpp"
#include "threads/commands.hpp"

namespace mv::threads {
namespace {

namespace fs = std::filesystem;
using mv::testing::commit_file;
using mv::testing::git;
using mv::testing::git_ok;
using mv::testing::make_repo;
using mv::testing::write_file;

class CopiesTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_thread_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    // An empty LiveRuns: no agent run works in any folder here, so the one busy case below passes
    // its own check instead.
    driver().manage(std::make_shared<runs::LiveRuns>());
  }
  fs::path repo() { return scratch() / "repo"; }
  fs::path origin() { return scratch() / "origin.git"; }
  // A project with a bare local origin.
  void make_project(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    make_repo(repo(), files);
    mv::testing::add_bare_origin(repo(), origin());
  }
  // Takes two steps: make_run_copy returns the record, and record_copy writes it to the threads
  // table, where thread_info and thread_remove find it by run id. An empty `folder` means the
  // repository's root. If the copy fails, the test is marked failed and an empty RunCopy comes
  // back, so a caller can check `created` before it uses the path.
  RunCopy make(const std::string& run, const std::string& task, const fs::path& folder = {}) {
    auto r = make_run_copy("git", state().db, data_dir(), run, (folder.empty() ? repo() : folder).string(), task);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r) return {};
    auto rec = state().db.with([&](app::Connection& db) { return record_copy(db, r->record); });
    EXPECT_TRUE(rec.ok()) << rec.error();
    return *r;
  }
  std::string worktrees() { return git(repo(), {"worktree", "list", "--porcelain"}); }
};

TEST_F(CopiesTest, OnlyDirectChildrenOfTheCopiesFolderMayBeRemoved) {
  fs::create_directories(data_dir() / "threads" / "run-1");
  auto ok = checked_copy_path(data_dir(), (data_dir() / "threads" / "run-1").string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The accepted path comes back in canonical form, so the comparison also holds when the scratch
  // folder is reached through a symlink.
  EXPECT_EQ(*ok, fs::canonical(data_dir() / "threads" / "run-1"));
  fs::create_directories(scratch() / "elsewhere");
  // By name the link is a direct child of the copies folder, but it leads to a folder outside it.
  fs::create_symlink(scratch() / "elsewhere", data_dir() / "threads" / "link");
  // Each path breaks the rule in its own way: outside the folder, the folder itself, one level too
  // deep, spelled through `..`, a symlink, and a relative path. The `..` spelling leads to the
  // same run-1 that was accepted above and is still refused, so the way a path is written counts,
  // not only where it ends.
  for (const std::string& bad : {(scratch() / "elsewhere").string(), (data_dir() / "threads").string(),
                                (data_dir() / "threads" / "run-1" / "sub").string(),
                                (data_dir() / "threads" / ".." / "threads" / "run-1").string(),
                                (data_dir() / "threads" / "link").string(), std::string("threads/run-1")}) {
    auto r = checked_copy_path(data_dir(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Refusing to remove " + bad + ": it is not a copy made by Morrowvane.");
  }
}

TEST_F(CopiesTest, MakesACopyOnABranchOfItsOwn) {
  make_project();
  const std::string head = git(repo(), {"rev-parse", "HEAD"});
  RunCopy c = make("ab12cd34-run", "Add login page (draft!)");
  ASSERT_TRUE(c.created);
  const fs::path path = fs::canonical(data_dir() / "threads") / "ab12cd34-run";
  EXPECT_EQ(c.record.path, path.string());
  // The name is mv/, then the task in lower case with its punctuation dropped and hyphens between
  // the words, then the first six characters of the run id. Here that is add-login-page-draft and
  // ab12cd.
  EXPECT_EQ(c.record.branch, "mv/add-login-page-draft-ab12cd");
  EXPECT_EQ(c.record.base_sha, head);
  EXPECT_EQ(c.record.repo_root, fs::canonical(repo()).string());
  EXPECT_EQ(c.record.subdir, "");
  EXPECT_TRUE(fs::exists(path / "README.md"));
  // The porcelain list gives a worktree's path, HEAD and branch on consecutive lines. Searching
  // for all three as one string proves that they belong to the same worktree.
  EXPECT_NE(worktrees().find("worktree " + path.string() + "\nHEAD " + head + "\nbranch refs/heads/" + c.record.branch),
            std::string::npos)
      << worktrees();
  EXPECT_EQ(column("SELECT branch FROM threads WHERE run_id = 'ab12cd34-run' AND removed_at IS NULL"),
            std::vector<std::string>{c.record.branch});
  // The user's folder is untouched: still on main, nothing changed.
  EXPECT_EQ(git(repo(), {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git(repo(), {"status", "--porcelain"}), "");

  // thread_info reports it, with where the run works.
  auto info = driver().ok("thread_info", R"({"runId":"ab12cd34-run"})");
  EXPECT_EQ(info["branch"], c.record.branch);
  EXPECT_EQ(info["root"], path.string());
  EXPECT_EQ(info["removed"], false);
  EXPECT_TRUE(info["removed_at"].is_null());
  // An unknown run is answered with null and is not an error, unlike in thread_remove.
  EXPECT_TRUE(driver().ok("thread_info", R"({"runId":"nope"})").is_null());

  // A taken name gets a new random suffix.
  RunCopy again = make("ab12cd99-other", "Add login page (draft!)");
  ASSERT_TRUE(again.created);
  // Both runs have the same task, and ab12cd99 shares its first six characters with ab12cd34, so
  // the derived name would be the same.
  EXPECT_NE(again.record.branch, c.record.branch);
  EXPECT_EQ(again.record.branch.rfind("mv/add-login-page-draft-", 0), 0u);
  const std::string suffix = again.record.branch.substr(std::string("mv/add-login-page-draft-").size());
  // The value of the suffix cannot be foreseen, so only its shape is checked: six lower-case hex
  // digits.
  EXPECT_EQ(suffix.size(), 6u);
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
}

// Under umask 000 a copy is the user's alone, its .env and scripts too, and so is what git
// writes for it in the project's .git/worktrees: nothing there grants group or others a bit.
TEST_F(CopiesTest, UnderUmask000ACopyAndItsMetadataAreTheUsersAlone) {
  make_project({{".env", "API_KEY=secret\n"}, {"run.sh", "#!/bin/sh\necho hi\n"}});
  // The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
  // leaves the test early. With a mask of 0, files get the very mode their creator asks for, so
  // nothing but the code under test can take the group and other bits away.
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask;
  RunCopy c = make("ee11ff22-run", "Private copy");
  ASSERT_TRUE(c.created);
  const fs::path copy = c.record.path;
  EXPECT_TRUE(fs::exists(copy / ".env"));
  // git keeps the data of a linked worktree in a folder under .git/worktrees, named here after the
  // last part of the copy's path, which is the run id.
  const fs::path metadata = fs::path(git(repo(), {"rev-parse", "--absolute-git-dir"})) / "worktrees" / "ee11ff22-run";
  ASSERT_TRUE(fs::is_directory(metadata));
  std::size_t looked = 0;
  // The copy lies inside the threads folder and is therefore walked twice; that is harmless.
  // Symlinks are skipped, because fs::status follows a link and would report its target's mode.
  for (const fs::path& root : {data_dir() / "threads", copy, metadata}) {
    std::vector<fs::path> paths = {root};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) paths.push_back(it->path());
    for (const auto& p : paths) {
      ++looked;
      // The octal mask 077 picks the bits of group and others: 0600 & 077 is 0 and passes, while
      // 0644 & 077 leaves 044 and fails.
      EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask) & 077u, 0u) << p;
    }
  }
  // Without a lower bound, a walk that found almost nothing would pass as well.
  EXPECT_GT(looked, 10u);
}

TEST_F(CopiesTest, RefusalsBeforeAnyCopy) {
  make_project({{"web/index.html", "x\n"}});
  // The run id becomes a folder name and part of a branch name, so a space, a slash, a dot and an
  // empty id are all turned down.
  for (const std::string bad : {"a b", "a/b", "a.b", ""}) {
    auto r = make_run_copy("git", state().db, data_dir(), bad, repo().string(), "t");
    EXPECT_EQ(r.error(), "Not a usable run id.") << bad;
  }
  fs::create_directories(scratch() / "plain");
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r1", (scratch() / "plain").string(), "t").error(),
            "OWN BRANCH needs a git repository.");
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r1", (scratch() / "gone").string(), "t").error(),
            (scratch() / "gone").string() + " is not a folder.");
  EXPECT_EQ(make_run_copy("no-such-git", state().db, data_dir(), "r1", repo().string(), "t").error(),
            "no-such-git is not installed (or is not on the PATH).");
  fs::create_directories(scratch() / "empty");
  // After a bare init, HEAD names a branch that does not exist yet, so there is no commit a copy
  // could start from.
  git(scratch() / "empty", {"init", "-q"});
  const std::string no_commits = "This repository has no commits yet. Make a first commit, then try again.";
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r1", (scratch() / "empty").string(), "t").error(), no_commits);
  // The probe does not fail on such a repository: it answers allowed false and gives the same
  // sentence as its reason.
  auto probe = driver().ok("thread_probe", json::write(json::Ordered{{"projectPath", (scratch() / "empty").string()}}));
  EXPECT_EQ(json::write(probe), R"({"allowed":false,"dirty":false,"reason":")" + no_commits + R"("})");

  // A sub-folder that exists only as uncommitted files.
  write_file(repo() / "draft" / "x.txt", "x\n");
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r1", (repo() / "draft").string(), "t").error(),
            "The folder draft is not in your last commit, so a branch copy would not contain it. Commit it first, or "
            "launch without OWN BRANCH.");
  // A refusal must not leave a half-made folder behind.
  EXPECT_FALSE(fs::exists(data_dir() / "threads" / "r1"));

  // A branch name that would read as a remote's branch ("mv/...") is refused before any copy.
  git(repo(), {"remote", "add", "mv", origin().string()});
  // The id r1 is shorter than six characters and goes in whole, so "Fix it" gives mv/fix-it-r1.
  // With a remote called mv, that could also be read as the branch fix-it-r1 of that remote.
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r1", repo().string(), "Fix it").error(),
            "\"mv/fix-it-r1\" is not a usable branch name (it must not be a number, start with refs/, heads/, tags/, "
            "remotes/ or a remote's name, or contain @).");
  EXPECT_FALSE(fs::exists(data_dir() / "threads" / "r1"));
  git(repo(), {"remote", "remove", "mv"});

  // thread_probe: allowed, and dirty because of the untracked file.
  auto ok = driver().ok("thread_probe", json::write(json::Ordered{{"projectPath", repo().string()}}));
  EXPECT_EQ(json::write(ok), R"({"allowed":true,"dirty":true,"reason":null})");
}

TEST_F(CopiesTest, SubFolderProjectsAndEarlierCopies) {
  make_project({{"web/index.html", "x\n"}});
  RunCopy c = make("r1", "Style the page", repo() / "web");
  // The worktree holds the whole repository even when the project is a sub-folder. The record
  // keeps the top of the copy as `path` and "web" as `subdir`, and thread_info joins the two into
  // `root`.
  EXPECT_EQ(c.record.subdir, "web");
  auto info = driver().ok("thread_info", R"({"runId":"r1"})");
  EXPECT_EQ(info["root"], (fs::path(c.record.path) / "web").string());

  // A follow-up run takes the earlier copy over, without git.
  auto handed = make_run_copy("no-such-git", state().db, data_dir(), "r2", repo().string(), "x", std::string("r1"));
  ASSERT_TRUE(handed.ok()) << handed.error();
  // The git program named in this call does not exist and would make a new copy fail, so success
  // shows that it was not needed. Only the run id is new: path and branch are those of r1, and
  // `created` is false.
  EXPECT_FALSE(handed->created);
  EXPECT_EQ(handed->record.run_id, "r2");
  EXPECT_EQ(handed->record.path, c.record.path);
  EXPECT_EQ(handed->record.branch, c.record.branch);

  // Only the row is marked and the folder stays on disk, so the refusal for r3 comes from the
  // record.
  state().db.with([&](app::Connection& db) { mark_copy_removed(db, c.record.path); });
  EXPECT_EQ(make_run_copy("git", state().db, data_dir(), "r3", repo().string(), "x", std::string("r1")).error(),
            "This run's copy was removed, so it cannot continue. Its branch " + c.record.branch +
                " is still in your repository.");
}

// A terminal working in a copy is closed with the copy: its shell and its jobs end.
class RecordingPage : public app::Channel {
 public:
  // Both kinds of event are dropped: the test looks at the sessions and the shell process, not at
  // what was printed.
  void send(const json::Ordered&) override {}
  void send_bytes(std::vector<std::uint8_t>) override {}
};

TEST_F(CopiesTest, RemovingACopyClosesTheTerminalsWorkingInIt) {
  make_project();
  RunCopy c = make("r1", "Fix the bug");
  auto terms = terminal::terminal_state(state());
  auto in_copy = terminal::terminal_spawn(terms, fs::path(c.record.path), std::nullopt, 80, 24, std::make_shared<RecordingPage>());
  auto elsewhere = terminal::terminal_spawn(terms, repo(), std::nullopt, 80, 24, std::make_shared<RecordingPage>());
  ASSERT_TRUE(in_copy.ok() && elsewhere.ok());
  // The session is held here because the shared state lets go of it when the copy is removed, and
  // finished() is still needed after that.
  auto session = terms->get((*in_copy)["id"].get<std::string>());
  const pid_t shell = session->shell_pid();
  // Leaves a background job in the shell, so that the session being closed holds more than one
  // process.
  ASSERT_TRUE(session->write("sleep 300 &\n").ok());

  auto removed = driver().ok("thread_remove", R"({"runId":"r1","force":true})");
  ASSERT_EQ(removed["removed"], true);
  EXPECT_EQ(terms->size(), 1u);  // the project's own terminal stays
  EXPECT_TRUE(session->finished().wait_for(std::chrono::seconds(2)));
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still be found,
  // so a failure means that the shell has ended and has also been reaped.
  EXPECT_NE(::kill(shell, 0), 0);
  terminal::wait_finished(terminal::terminal_close_all(*terms), std::chrono::seconds(2));
}

TEST_F(CopiesTest, RemovingACopyKeepsItsBranch) {
  make_project();
  RunCopy c = make("r1", "Fix the bug");
  // One untracked file is enough for the copy to count as having unshipped changes.
  write_file(fs::path(c.record.path) / "new.txt", "n\n");

  auto dirty = driver().ok("thread_remove", R"({"runId":"r1","force":false})");
  // Unshipped changes give a normal answer with `removed` false. A busy copy, one already removed
  // and a run without a copy come back as errors.
  EXPECT_EQ(json::write(dirty),
            R"({"removed":false,"dirty":true,"message":"This copy has unshipped changes: ship them or undo them first."})");
  EXPECT_TRUE(fs::exists(c.record.path));

  // While a run works in it, nothing is removed, not even with force.
  auto busy = remove_thread_copy(state(), "r1", true, [&](const std::string& f) { return f == c.record.path; });
  // The callback is handed a folder and says whether a run works there; the comparison shows that
  // it gets the recorded path of the copy.
  EXPECT_EQ(busy.error(), "A run is still working in this copy. Stop it first.");
  EXPECT_TRUE(fs::exists(c.record.path));

  auto forced = driver().ok("thread_remove", R"({"runId":"r1","force":true})");
  EXPECT_EQ(json::write(forced), R"({"removed":true,"dirty":false,"message":"Copy removed. The branch )" +
                                     c.record.branch + R"( is still in your repository."})");
  EXPECT_FALSE(fs::exists(c.record.path));
  EXPECT_TRUE(git_ok(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/" + c.record.branch}));
  // git's own list must lose the entry too, since a stale one would keep the branch tied to a
  // worktree that no longer exists.
  EXPECT_EQ(worktrees().find(c.record.path), std::string::npos);
  EXPECT_EQ(driver().ok("thread_info", R"({"runId":"r1"})")["removed"], true);
  // The row outlives the copy with its removal time set, which is how a second removal is told
  // apart from a run that had no copy.
  EXPECT_EQ(driver().err("thread_remove", R"({"runId":"r1","force":true})"), "This copy was already removed.");
  EXPECT_EQ(driver().err("thread_remove", R"({"runId":"r9","force":true})"), "This run has no branch copy.");
}

TEST_F(CopiesTest, CopiesDeletedByHand) {
  make_project();
  RunCopy a = make("r1", "One");
  RunCopy b = make("r2", "Two");
  RunCopy kept = make("r3", "Three");
  // Deleting the folders directly leaves both the threads rows and git's worktree list as they
  // were, so all three runs still read as live.
  fs::remove_all(a.record.path);
  fs::remove_all(b.record.path);

  // Removing one whose folder is gone answers so and marks it.
  auto gone = driver().ok("thread_remove", R"({"runId":"r1","force":false})");
  EXPECT_EQ(json::write(gone), R"({"removed":true,"dirty":false,"message":"The copy's folder was already gone."})");
  // Only the row that was asked about is marked; r2 is just as gone but waits for the sweep.
  EXPECT_EQ(column("SELECT run_id FROM threads WHERE removed_at IS NOT NULL"), std::vector<std::string>{"r1"});

  // The start-up sweep marks the other one.
  mark_gone_copies(state());
  EXPECT_EQ(column("SELECT run_id FROM threads WHERE removed_at IS NOT NULL ORDER BY run_id"),
            (std::vector<std::string>{"r1", "r2"}));
  // r3 still has its folder, which shows that the sweep looks at the disk and does not mark every
  // row.
  EXPECT_EQ(column("SELECT run_id FROM threads WHERE removed_at IS NULL"), std::vector<std::string>{"r3"});

  // A record edited to point outside the copies folder is never deleted.
  fs::create_directories(scratch() / "precious");
  exec("UPDATE threads SET path = '" + (scratch() / "precious").string() + "' WHERE run_id = 'r3'");
  // Force overrides the check for unshipped changes, but not the check of the path.
  EXPECT_EQ(driver().err("thread_remove", R"({"runId":"r3","force":true})"),
            "Refusing to remove " + (scratch() / "precious").string() + ": it is not a copy made by Morrowvane.");
  EXPECT_TRUE(fs::exists(scratch() / "precious"));
}

TEST_F(CopiesTest, RepositoryProgramsDoNotRunInsideOurCalls) {
  make_project();
  const fs::path marker = scratch() / "ran";
  const fs::path program = scratch() / "marker.sh";
  // Each run appends its own name and arguments, so if the last check fails, the printed file
  // tells which program ran and how.
  write_file(program, "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\n");
  fs::permissions(program, fs::perms::owner_all);
  // git starts the core.fsmonitor program when it refreshes the index, as status does, and the
  // post-checkout hook when a new worktree is checked out. Together they cover the probe, the
  // making of a copy and its dirty check.
  git(repo(), {"config", "core.fsmonitor", program.string()});
  fs::create_directories(repo() / ".git" / "hooks");
  // The copy keeps the executable bit set above; git ignores a hook that is not executable.
  fs::copy_file(program, repo() / ".git" / "hooks" / "post-checkout");
  // They do run for git called plainly, so the checks below mean something.
  git(repo(), {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  write_file(repo() / "dirty.txt", "d\n");
  auto probe = driver().ok("thread_probe", json::write(json::Ordered{{"projectPath", repo().string()}}));
  EXPECT_EQ(probe["dirty"], true);
  RunCopy c = make("r1", "Hooks");
  write_file(fs::path(c.record.path) / "x.txt", "x\n");
  EXPECT_EQ(driver().ok("thread_remove", R"({"runId":"r1","force":false})")["dirty"], true);
  EXPECT_EQ(driver().ok("thread_remove", R"({"runId":"r1","force":true})")["removed"], true);
  // One check covers all the calls since the marker was deleted, because a single run of either
  // program would create it again.
  EXPECT_FALSE(fs::exists(marker)) << mv::testing::read_file(marker);
}

TEST_F(CopiesTest, ForeignGitVariablesChangeNothing) {
  make_project();
  make_repo(scratch() / "other");
  ::setenv("GIT_DIR", (scratch() / "other" / ".git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (scratch() / "other" / ".git" / "index").c_str(), 1);
  // GIT_DIR and GIT_INDEX_FILE override the repository git would find from its working folder, and
  // child processes inherit them. A call that passed them on would work on `other`.
  RunCopy c = make("r1", "Elsewhere");
  auto removed = remove_thread_copy(state(), "r1", true, {});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  // The checks wait until the variables are unset, because a failing ASSERT returns at once and
  // would leave them set for later tests in this process.
  EXPECT_EQ(c.record.repo_root, fs::canonical(repo()).string());
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->removed);
  EXPECT_TRUE(git_ok(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/" + c.record.branch}));
  // The branch must be missing here as well as present above: a branch made in the wrong
  // repository would show up in `other`.
  EXPECT_FALSE(git_ok(scratch() / "other", {"rev-parse", "--verify", "--quiet", "refs/heads/" + c.record.branch}));
}

}  // namespace
}  // namespace mv::threads
