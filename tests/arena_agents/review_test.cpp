// Capture, accept, discard and diff on arenas whose contenders' work is written by the test into
// real worktrees of a real project (no agent needed), and the start-up repair.
#include <gtest/gtest.h>

#include <sstream>

#include "arena_agents/capture.hpp"
#include "arena_agents/git.hpp"
#include "arena_agents/repair.hpp"
#include "arena_agents/review.hpp"
#include "base/files.hpp"
#include "fixture.hpp"

namespace mv::arena_agents::testing {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

// Drives capture, accept, diff, discard and start-up repair without running an agent. finished()
// starts an arena, lets the test edit each worktree, captures the changes and saves the record as
// "done"; the tests then alter the project, the stored record or the database and check both the
// answer and what was left untouched. The saved record and the patch file must both be in place
// before a review call, since those calls are given only the arena id and contender number. Tests
// that need another state save a changed copy over the same id.
class ReviewTest : public ArenaTest {
 protected:
  // An arena that ended "done": each contender's worktree changed by `change`, captured and saved
  // the way the runner does it.
  Arena finished(const std::function<void(const fs::path& worktree, std::uint64_t n)>& change) {
    auto id = start(request(), false);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // an Arena cannot do.
    EXPECT_TRUE(id.ok()) << id.error();
    // This is a copy, so the edits below reach the database only through save(a).
    Arena a = held->arena;
    // The arena is finished by hand here, so its slot is given back by hand too, before the review
    // calls get the same slots.
    runner::release_slot(*slots, a.id);
    // By reference, so that the captured stats and paths land in the arena that is saved and
    // returned.
    for (auto& c : a.contenders) {
      // The edit has to come before the capture, which reads the worktree as it is at that moment.
      change(c.worktree, c.n);
      auto cap = runner::capture_diff(c.worktree, c.admin_dir, a.base_commit);
      EXPECT_TRUE(cap.ok()) << cap.error();
      EXPECT_TRUE(files::write_atomic(patch_path(held->work, a.id, c.n), cap->patch).ok());
      c.status = "done";
      c.diff_stats = cap->stats;
      c.patch_truncated = cap->truncated;
      c.nested_repos = cap->nested_repos;
      c.filtered_paths = cap->filtered_paths;
    }
    a.state = "done";
    save(a);
    return a;
  }
  // With -uall git lists each untracked file and not just its folder, so an empty answer means no
  // tracked change and no untracked file, ignored ones aside.
  std::string status() { return mv::testing::git(project, {"status", "--porcelain=v1", "-uall"}); }
};

// Replaces the whole file, with a second line that differs by contender, so the two contenders'
// changes touch the same place.
void greet(const fs::path& w, std::uint64_t n) { write_file(w / "a.txt", "one\ngreeting " + std::to_string(n) + "\n"); }

TEST_F(ReviewTest, CaptureSeesNewBinaryNestedAndFilteredFiles) {
  Arena a = finished([](const fs::path& w, std::uint64_t n) {
    if (n == 2) return;  // no changes at all
    // git quotes a name with a tab in its ordinary listings, so this checks that the captured path
    // comes back with the real character.
    write_file(w / "new\tname.txt", "x\n");
    write_file(w / "blob.bin", std::string("\0\1\2", 3));
    // The second rule unsets the filter for text files; only art.psd may be reported as filtered.
    write_file(w / ".gitattributes", "*.psd filter=lfs\n*.txt -filter\n");
    write_file(w / "art.psd", "fake\n");
    mv::testing::make_repo(w / "inner");
  });
  const Contender& c1 = a.contenders[0];
  std::vector<std::string> paths;
  for (const auto& f : c1.diff_stats.per_file) paths.push_back(f.path);
  // The paths come in sorted order, which the index into per_file below relies on: entry 2 is
  // blob.bin.
  EXPECT_EQ(paths, (std::vector<std::string>{".gitattributes", "art.psd", "blob.bin", "inner", "new\tname.txt"}));
  // git counts no lines for a binary file; the record holds that as 0.
  EXPECT_EQ(c1.diff_stats.per_file[2].added, 0u);
  // Two lines from .gitattributes and one each from art.psd, inner and the tabbed name make 5. The
  // nested repository counts as one line because git records it as a single commit reference.
  EXPECT_EQ(c1.diff_stats.added, 2u + 1u + 1u + 1u);
  EXPECT_EQ(c1.nested_repos, std::vector<std::string>{"inner"});
  EXPECT_EQ(c1.filtered_paths, std::vector<std::string>{"art.psd"});
  const Contender& c2 = a.contenders[1];
  EXPECT_EQ(c2.diff_stats.files, 0u);
  EXPECT_TRUE(fs::exists(patch_path(held->work, a.id, 2)));
  EXPECT_EQ(fs::file_size(patch_path(held->work, a.id, 2)), 0u);
  // The refusals, in their order: nested repository before filter; nothing at all.
  auto r1 = agent_arena_accept(state(), *slots, none_live(), a.id, 1);
  EXPECT_TRUE(r1.error().starts_with("Contender 1 contains a nested git repository at inner, which a patch cannot carry."))
      << r1.error();
  EXPECT_EQ(agent_arena_accept(state(), *slots, none_live(), a.id, 2).error(),
            "Contender 2 changed nothing, so there is nothing to apply.");
  EXPECT_EQ(agent_arena_accept(state(), *slots, none_live(), a.id, 3).error(), "There is no contender 3.");
  // None of the refused accepts may have left anything in the project.
  EXPECT_EQ(status(), "");
  // Inherited index and common-folder variables do not reach the worktree's git.
  setenv("GIT_INDEX_FILE", (scratch() / "elsewhere.index").c_str(), 1);
  setenv("GIT_COMMON_DIR", (scratch() / "nowhere").c_str(), 1);
  auto again = runner::capture_diff(c1.worktree, c1.admin_dir, a.base_commit);
  // Cleared before the ASSERT below, which ends the test on failure and would leave the variables
  // set for later tests in this process.
  unsetenv("GIT_INDEX_FILE");
  unsetenv("GIT_COMMON_DIR");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->stats.files, 5u);
  // An empty record folder must give an error and not an empty diff, which would read as a
  // contender that changed nothing.
  EXPECT_EQ(runner::capture_diff(c1.worktree, "", a.base_commit).error(),
            "The worktree's git record is missing, so its changes cannot be read.");
}

TEST_F(ReviewTest, APatchOverTheLimitIsCutAndRefused) {
  Arena a = finished([](const fs::path& w, std::uint64_t n) {
    if (n != 1) return greet(w, n);
    std::string big;
    // Adds numbered lines until the text reaches 3 MiB (3145728 bytes), going over by less than
    // one line; the patch of a new file holds all of it.
    for (int i = 0; big.size() < 3u * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " of a long file\n";
    write_file(w / "big.txt", big);
  });
  EXPECT_TRUE(a.contenders[0].patch_truncated);
  // The cut is made at exactly the cap in bytes, so the saved file is as long as the cap and not
  // shorter.
  EXPECT_EQ(fs::file_size(patch_path(held->work, a.id, 1)), runner::kPatchCap);
  EXPECT_FALSE(a.contenders[1].patch_truncated);
  EXPECT_TRUE(agent_arena_accept(state(), *slots, none_live(), a.id, 1)
                  .error()
                  .starts_with("Contender 1's changes are too large to apply from here (the saved patch is cut short)."));
}

TEST_F(ReviewTest, TheProjectMustStillBeAsItWasAtTheStart) {
  // Each case is one thing the user may do between the end of the arena and the accept, with the
  // error expected up to the patch path.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> user_does;
    std::string want;  // empty: the accept goes through
  } cases[] = {
      {"head moved", [](const fs::path& p) { mv::testing::commit_file(p, "c.txt", "c\n"); },
       "Your project changed since the arena started (The project's HEAD moved since the arena started.) Commit or "
       "undo those changes, or accept by hand: the patch is at "},
      {"tracked edit", [](const fs::path& p) { write_file(p / "README.md", "edited\n"); },
       "Your project changed since the arena started (Tracked files in the project changed since the arena "
       "started.) Commit or undo those changes, or accept by hand: the patch is at "},
      {"untracked file", [](const fs::path& p) { write_file(p / "notes.txt", "mine\n"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new arena for each case, so that it records the project as the earlier cases left it.
    Arena a = finished(greet);
    c.user_does(project);
    auto r = agent_arena_accept(state(), *slots, none_live(), a.id, 2);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Contender 2 was accepted, and the user's untracked notes.txt did not stand in the way.
      EXPECT_EQ(read_file(project / "a.txt"), "one\ngreeting 2\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want + patch_path(held->work, a.id, 2).string());
      // A refusal leaves the arena open and its worktrees in place, so the accept can be tried
      // again.
      EXPECT_EQ(stored(a.id)->state, "done");
      EXPECT_TRUE(fs::exists(a.contenders[0].worktree));
    }
    // Takes back tracked edits, including an applied patch, and the next line removes untracked
    // files. The commit made by the first case stays, which is harmless because the next arena
    // starts after it.
    mv::testing::git(project, {"reset", "-q", "--hard", "HEAD"});
    mv::testing::git(project, {"clean", "-qfd"});
  }
}

TEST_F(ReviewTest, ADirtyStartStillExactlyAsDirtyPassesAndASecondAcceptChangesNothing) {
  // Edited before the start, so the arena records this dirt and the first accept must not take it
  // for a later change.
  write_file(project / "README.md", "dirty\n");
  Arena a = finished(greet);
  EXPECT_TRUE(a.dirty_at_start);
  // Contender 1's patch no longer applies once contender 2's is in: git's reason, nothing changed.
  ASSERT_TRUE(agent_arena_accept(state(), *slots, none_live(), a.id, 2).ok());
  // Puts the arena back to "done" with nobody accepted; otherwise the second accept would be
  // answered by the check for an earlier one.
  Arena other = a;
  other.state = "done";
  other.accepted.reset();
  save(other);
  const std::string before = status();
  auto r = agent_arena_accept(state(), *slots, none_live(), a.id, 1);
  ASSERT_FALSE(r.ok());
  // a.txt now holds contender 2's text, so the tracked files no longer match the start even though
  // README.md is as dirty as it was.
  EXPECT_TRUE(r.error().starts_with("Your project changed since the arena started (Tracked files")) << r.error();
  EXPECT_EQ(status(), before);
  EXPECT_EQ(read_file(project / "README.md"), "dirty\n");
}

TEST_F(ReviewTest, AcceptRefusesRunningAndLiveArenasAndARevertFollowsAFailedSave) {
  Arena a = finished(greet);
  // Changed in a copy; saving a again further down brings the "done" record back.
  Arena running = a;
  running.state = "running";
  save(running);
  EXPECT_EQ(agent_arena_accept(state(), *slots, none_live(), a.id, 1).error(),
            "The arena is still running. Stop it or wait for it to finish.");
  // A run id is needed for the liveness callback to match. Contender 1 is the one being accepted,
  // yet contender 2's live agent blocks it.
  a.contenders[1].run_id = "run-2";
  save(a);
  EXPECT_EQ(agent_arena_accept(state(), *slots, [](const std::string& id) { return id == "run-2"; }, a.id, 1).error(),
            "Contender 2's agent is still shutting down. Try again in a moment.");
  EXPECT_EQ(agent_arena_accept(state(), *slots, none_live(), "no-such", 1).error(), "No arena with id no-such.");

  // The database refuses to store "accepted": the patch comes out again, the worktrees stay.
  exec("CREATE TRIGGER refuse_accept BEFORE UPDATE ON agent_arenas WHEN NEW.json LIKE '%\"accepted\"%' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The trigger aborts only an update whose new text holds "accepted", so the "done" record stays
  // as it is and the error comes from the last save. Both files are read first to compare
  // afterwards.
  const std::string readme = read_file(project / "README.md"), text = read_file(project / "a.txt");
  auto r = agent_arena_accept(state(), *slots, none_live(), a.id, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("disk says no"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(project / "a.txt"), text);
  EXPECT_EQ(read_file(project / "README.md"), readme);
  // Stricter than the two file comparisons: no new file and no staged change may remain either.
  EXPECT_EQ(status(), "");
  EXPECT_EQ(stored(a.id)->state, "done");
  EXPECT_TRUE(fs::exists(a.contenders[0].worktree));
  exec("DROP TRIGGER refuse_accept");
  // The same accept succeeds once the trigger is gone, so the failed one left nothing that blocks
  // a retry.
  ASSERT_TRUE(agent_arena_accept(state(), *slots, none_live(), a.id, 1).ok());
  // Discarding an accepted arena answers it unchanged.
  EXPECT_EQ(agent_arena_discard(state(), *slots, none_live(), a.id)->state, "accepted");
}

TEST_F(ReviewTest, TheDiffIdMustBeAnArenaId) {
  Arena a = finished(greet);
  EXPECT_NE(agent_arena_diff(data_dir(), a.id, 1)->find("+greeting 1"), std::string::npos);
  // A patch file outside the arena folder that "../.." would reach.
  fs::create_directories(data_dir() / "x");
  // The file really exists, so for an id that leads here, such as ../x, the refusal must come from
  // the check of the id and not from a missing file.
  write_file(data_dir() / "x" / "contender-1.patch", "secret");
  for (const std::string& id : std::vector<std::string>{"../x", "../../" + data_dir().filename().string() + "/x", "", a.id + "/..", "X"})
    EXPECT_EQ(agent_arena_diff(data_dir(), id, 1).error(), "There is no saved diff for this contender.") << id;
  // A good id with an unknown contender gets the same sentence as a bad id.
  EXPECT_EQ(agent_arena_diff(data_dir(), a.id, 7).error(), "There is no saved diff for this contender.");
}

TEST_F(ReviewTest, RepairStopsLeftRunningArenasRemovesLeftoversAndSweeps) {
  Arena running = finished(greet);
  // Saved over the finished record to look like an arena the program left behind: one contender
  // still waiting, one running.
  running.state = "running";
  running.contenders[0].status = "waiting";
  running.contenders[1].status = "running";
  // Set so that the repair can be seen to fill in its own message only where a contender has none.
  running.contenders[1].error = "its own";
  save(running);
  Arena discarded = finished(greet);
  // Discarded on record while its worktrees still exist, as after a removal that failed.
  discarded.state = "discarded";
  discarded.cleanup_error = "old failure";
  save(discarded);
  fs::create_directories(work() / "stray" / "deep");
  write_file(work() / "stray-file", "x");

  std::ostringstream err;
  state().db.with([&](app::Connection& db) { startup_repair(db, data_dir(), err); });
  EXPECT_EQ(err.str(), "");
  auto r = stored(running.id);
  EXPECT_EQ(r->state, "stopped");
  EXPECT_EQ(r->contenders[0].status, "stopped");
  EXPECT_EQ(r->contenders[0].error, kClosedWhileRunning);
  EXPECT_EQ(r->contenders[1].error, "its own");
  EXPECT_TRUE(fs::exists(running.contenders[0].worktree));  // kept for the user
  auto d = stored(discarded.id);
  // The removal worked this time, so the old failure is cleared from the record.
  EXPECT_EQ(d->cleanup_error, std::nullopt);
  EXPECT_FALSE(fs::exists(discarded.contenders[0].worktree));
  EXPECT_TRUE(fs::exists(work() / discarded.id));  // an owned entry stays
  EXPECT_FALSE(fs::exists(work() / "stray"));
  EXPECT_FALSE(fs::exists(work() / "stray-file"));

  // An unreadable row, then a list that cannot be read at all: nothing is swept.
  fs::create_directories(work() / "stray");
  // Valid JSON without the arena's fields: the row can be listed but not read, and this one row is
  // enough to stop the sweep.
  exec("INSERT INTO agent_arenas VALUES ('broken', '{}', '2027-01-01')");
  std::ostringstream err2;
  state().db.with([&](app::Connection& db) { startup_repair(db, data_dir(), err2); });
  EXPECT_EQ(err2.str(),
            "[morrowvane] 1 saved arena record(s) could not be read; leaving the arena-work folder alone this launch\n");
  EXPECT_TRUE(fs::exists(work() / "stray"));
  // Now the list itself fails, which takes a different path and message from a single bad row.
  exec("DROP TABLE agent_arenas");
  std::ostringstream err3;
  state().db.with([&](app::Connection& db) { startup_repair(db, data_dir(), err3); });
  EXPECT_TRUE(err3.str().starts_with("[morrowvane] the saved arenas could not be read (Database error: ")) << err3.str();
  EXPECT_TRUE(fs::exists(work() / "stray"));
  EXPECT_TRUE(fs::exists(work() / running.id));
}

}  // namespace
}  // namespace mv::arena_agents::testing
