// Deleting runs: exactly the run's rows of the five tables and its screenshots folder; refusals
// for working runs and runs with their own copy; clearing finished runs.
#include <gtest/gtest.h>

#include "agent/continue.hpp"
#include "agent/delete.hpp"
#include "fixture.hpp"
#include "support/git_repo.hpp"

namespace mv::agent::testing {
namespace {

// Tests seed rows with full_run, read them back with counts, and send the agent_delete command
// through del. These seeded runs have no entry in the live registry, so their stored state alone
// decides whether they count as working.
class DeleteTest : public AgentTest {
 protected:
  // A finished run with a row in each of the five tables.
  void full_run(const std::string& id, const std::string& state = "done") {
    store_run(id, config(), state, {runs::AgentEvent(runs::event::Note{"n"})});
    // canon_project resolves the folder on disk, so the project must exist before a run is seeded;
    // SetUp creates it. No a.txt is written, because only the checkpoint row matters here.
    runs::Checkpoint cp{"a.txt", fs::path(canon_project()) / "a.txt", std::string("x"), false, {}};
    ASSERT_TRUE(apply(runs::SaveCheckpoint{id, cp}).ok());
    exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, at) VALUES ('" + id +
         "', '/r', 'b', 'c', '[]', 'm', 't')");
    // removed_at is filled in, so the row records a copy that is already gone. With it left empty,
    // the run would stand for one that still owns a copy, and the plain deletions below rely on
    // that not being so.
    exec("INSERT INTO threads(run_id, repo_root, path, branch, base_sha, created_at, removed_at) VALUES ('" + id +
         "', '/r', '/copies/" + id + "', 'mv/x', 's', 't', 't')");
  }
  // Gives one digit per table in the order of the list, so "11111" means one row in each and
  // "00000" means no trace is left. The digits line up with the tables only while every count
  // stays below ten. The first digit is the run's own row.
  std::string counts(const std::string& id) {
    std::string out;
    for (const char* t : {"agent_runs WHERE id", "agent_events WHERE run_id", "agent_checkpoints WHERE run_id",
                          "ship_records WHERE run_key", "threads WHERE run_id"})
      out += one(std::string("SELECT COUNT(*) FROM ") + t + " = '" + id + "'");
    return out;
  }
  // An empty string means the command succeeded; otherwise the result is the error text. The id is
  // pasted into the JSON unescaped, so test ids must not contain quotes or backslashes.
  std::string del(const std::string& id, bool remove_copy = false) {
    auto a = driver().call("agent_delete", R"({"id":")" + id + R"(","removeCopy":)" + (remove_copy ? "true" : "false") + "}");
    return a.ok ? std::string() : a.error();
  }
};

TEST_F(DeleteTest, RemovesExactlyTheRunsRowsAndScreenshots) {
  full_run("run-1");
  full_run("run-2");
  // run-1's folder gets a file, so its removal has to work on a folder with content. run-2 is the
  // neighbour whose rows and folder must survive.
  fs::create_directories(data_dir() / "previews" / "run-1");
  mv::testing::write_file(data_dir() / "previews" / "run-1" / "shot.png", "png");
  fs::create_directories(data_dir() / "previews" / "run-2");
  EXPECT_EQ(counts("run-1"), "11111");
  EXPECT_EQ(del("run-1"), "");
  EXPECT_EQ(counts("run-1"), "00000");
  EXPECT_EQ(counts("run-2"), "11111");
  EXPECT_FALSE(fs::exists(data_dir() / "previews" / "run-1"));
  EXPECT_TRUE(fs::exists(data_dir() / "previews" / "run-2"));
  // Deleting is not silently repeatable: a second attempt reports the missing run, while agent_get
  // answers null for the same id instead of an error.
  EXPECT_EQ(del("run-1"), "That run no longer exists.");
  EXPECT_TRUE(driver().ok("agent_get", R"({"id":"run-1"})").is_null());
}

TEST_F(DeleteTest, ScreenshotsFolderMustBeInsideThePreviews) {
  full_run("run.3");
  // Dots and slashes are dropped from the id, so "../run.3/x" becomes "run3x" and cannot climb out
  // of the previews folder.
  EXPECT_EQ(screenshots_dir(data_dir(), "../run.3/x"), data_dir() / "previews" / "run3x");
  fs::create_directories(scratch() / "elsewhere");
  fs::create_directories(data_dir() / "previews");
  // The link takes the name that "run.3" is reduced to, so the name is fine but the folder it
  // leads to lies elsewhere. The refusal must leave all five rows as well as the link's target.
  fs::create_symlink(scratch() / "elsewhere", data_dir() / "previews" / "run3");
  EXPECT_EQ(del("run.3"), "Refusing to remove screenshots: the folder is not inside the previews folder.");
  EXPECT_EQ(counts("run.3"), "11111");
  EXPECT_TRUE(fs::exists(scratch() / "elsewhere"));
}

TEST_F(DeleteTest, WorkingRunsAreRefused) {
  full_run("busy", "running");
  EXPECT_EQ(del("busy"), "This run is still working. Stop it first.");
  // A live run that is done but whose task is still ending.
  auto run = runs::new_live_run("ending", config(), canon_project(), nullptr);
  // The state already says done, but finished is still false, and that flag is what keeps the run
  // undeletable. Once it is set, the same call succeeds and also drops the run from the live
  // registry.
  run->with_state([](runs::RunState& s) { s.summary.state = runs::kDone; });
  live->insert(run);
  EXPECT_EQ(del("ending"), "This run is still working. Stop it first.");
  run->finished.store(true);
  EXPECT_EQ(del("ending"), "");
  EXPECT_FALSE(live->find("ending"));
}

TEST_F(DeleteTest, AnOwnCopyNeedsRemoveCopy) {
  // SetUp left a plain folder here; it is replaced by a git repository, which a run with its own
  // branch needs for its working copy.
  fs::remove_all(project());
  mv::testing::make_repo(project());
  runs::AgentConfig c = config();
  c.own_branch = true;
  auto id = start_run(handle(), c, nullptr);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(wait_finished(*id));
  // The task can end before its queued writes land. Without this second wait, the queries and the
  // deletion below could still meet an older stored state.
  ASSERT_TRUE(wait_stored_state(*id, "done"));
  const std::string branch = one("SELECT branch FROM threads WHERE run_id = '" + *id + "'");
  const fs::path copy = data_dir() / "threads" / *id;
  EXPECT_EQ(del(*id), "This run still has its own working copy (branch " + branch +
                          "). Remove the copy too, or use REMOVE COPY first.");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(one("SELECT COUNT(*) FROM agent_runs WHERE id = '" + *id + "'"), "0");
  // Clearing lists it with the same reason and keeps it.
  full_run("plain");
  // Neither the null project path nor the empty id list narrows the clearing: "plain" is deleted,
  // and the run with a copy is reported as skipped while the command itself succeeds.
  auto cleared = driver().ok("agent_clear_finished", R"({"projectPath":null,"ids":[]})");
  EXPECT_EQ(cleared["deleted"], 1);
  ASSERT_EQ(cleared["skipped"].size(), 1u);
  EXPECT_EQ(cleared["skipped"][0]["id"], *id);
  EXPECT_EQ(cleared["skipped"][0]["reason"], "This run still has its own working copy (branch " + branch +
                                                 "). Remove the copy too, or use REMOVE COPY first.");
  // A changed copy is kept by git, and nothing is deleted.
  mv::testing::write_file(copy / "README.md", "edited");
  EXPECT_EQ(del(*id, true), "This copy has unshipped changes: ship them or undo them first.");
  EXPECT_TRUE(fs::exists(copy));
  // Restoring the tracked file makes the copy clean again, so the call that was just refused now
  // removes the folder and the rows.
  mv::testing::git(copy, {"checkout", "--", "README.md"});
  EXPECT_EQ(del(*id, true), "");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(counts(*id), "00000");
  EXPECT_TRUE(mv::testing::git_ok(project(), {"rev-parse", "--verify", branch}));  // the branch stays
}

TEST_F(DeleteTest, ClearingFiltersByTheExactProjectPath) {
  full_run("a");
  full_run("b", "running");
  // The path is compared as text: the stored path has no trailing slash, so this one matches no
  // run. Without the slash "a" is deleted, while the running "b" is neither deleted nor listed as
  // skipped.
  auto cleared = driver().ok("agent_clear_finished", R"({"projectPath":")" + project().string() + R"(/"})");
  EXPECT_EQ(cleared.dump(), R"({"deleted":0,"skipped":[]})");
  cleared = driver().ok("agent_clear_finished", R"({"projectPath":")" + project().string() + R"("})");
  EXPECT_EQ(cleared.dump(), R"({"deleted":1,"skipped":[]})");
  EXPECT_EQ(counts("b").substr(0, 1), "1");
}

}  // namespace
}  // namespace mv::agent::testing

namespace mv::agent::testing {
namespace {

TEST_F(DeleteTest, AContinuationWorksInTheSameCopyAndDeletingTheOldRunLeavesIt) {
  fs::remove_all(project());
  mv::testing::make_repo(project());
  // SetUp's worker looks up script at the moment it is called, so replacing it here affects both
  // the first run and its continuation. Both end as stopped straight away.
  script = [](const runs::LiveRunPtr& run, const ModelTarget&) {
    runs::push_event(*run, runs::event::Status{runs::kStopped});
  };
  runs::AgentConfig c = config();
  c.own_branch = true;
  auto first = start_run(handle(), c, nullptr);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(wait_finished(*first));
  auto second = resume_run(handle(), *first);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(wait_finished(*second));
  // The shared folder is checked twice, in the live registry and in the threads table, since the
  // deletion below must recognise that the second run still depends on it.
  EXPECT_EQ(live->find(*second)->root, live->find(*first)->root);
  EXPECT_EQ(one("SELECT path FROM threads WHERE run_id = '" + *second + "'"),
            one("SELECT path FROM threads WHERE run_id = '" + *first + "'"));
  ASSERT_TRUE(wait_stored_state(*first, "stopped"));
  EXPECT_EQ(del(*first), "");  // another run still uses the copy: no removeCopy needed, nothing removed
  EXPECT_TRUE(fs::exists(live->find(*second)->root));
  EXPECT_EQ(counts(*first), "00000");
}

}  // namespace
}  // namespace mv::agent::testing
