// Hunk review and hunk undo over real git repositories and a real run store.
#include "threads/review.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "runs/live_runs.hpp"
#include "runs/sessions.hpp"
#include "ship/ship_records.hpp"
#include "ship/thread_record.hpp"
#include "support/app_test.hpp"
#include "support/git_repo.hpp"
#include "threads/commands.hpp"
#include "threads/copies.hpp"

namespace mv::threads {
namespace {

namespace fs = std::filesystem;
using mv::testing::git;
using mv::testing::make_repo;

// Binary mode keeps the bytes as given, which the tests with \r\n, NUL and Latin-1 content depend
// on. A file that already exists is replaced, and missing parent folders are made first.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// Reads at most 64 MiB (64 << 20 bytes), far above anything these tests write.
std::string slurp(const fs::path& p) { return files::read_file(p, std::size_t{64} << 20).value(); }

class ReviewTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_thread_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    // The driver gets the same LiveRuns that the tests pass to the direct calls, so a run
    // registered there is the same for both ways in.
    driver().manage(live);
  }
  fs::path repo() { return scratch() / "repo"; }
  Status apply(const runs::RunStoreOp& op) {
    return state().db.with([&](app::Connection& db) { return runs::run_store::apply(db, op); });
  }
  // A finished run written straight into the tables.
  void store_run(const std::string& id, const fs::path& folder, const std::vector<runs::AgentEvent>& events) {
    runs::AgentConfig c;
    c.project_path = folder.string();
    c.model = "m";
    c.objective = "task";
    runs::AgentSessionSummary s;
    s.id = id;
    s.objective = c.objective;
    s.model = c.model;
    s.project_path = c.project_path;
    // The run has to be finished, because undo refuses one that is still working.
    s.state = runs::kDone;
    s.started_at = "2026-01-01T10:00:00+00:00";
    s.stage = "planned";
    ASSERT_TRUE(apply(runs::UpsertRun{c, s}).ok());
    // The run's row goes in before its events, which are numbered from 0 in the order of the list.
    for (std::size_t i = 0; i < events.size(); ++i)
      ASSERT_TRUE(
          apply(runs::AppendEvent{id, "2026-01-01T10:00:00+00:00", events[i], static_cast<std::int64_t>(i), s}).ok());
  }
  // A run recorded as working in a copy at `folder` made from `base`.
  void store_copy_run(const std::string& id, const fs::path& folder, const std::string& base,
                      const std::vector<runs::AgentEvent>& events = {}) {
    store_run(id, folder, events);
    ship::ThreadRecord rec;
    rec.run_id = id;
    // Root and path are both the folder itself, so a plain repository can play the part of a copy
    // without a real worktree. The listing then compares the files with `base_sha`.
    rec.repo_root = fs::canonical(folder).string();
    rec.path = fs::canonical(folder).string();
    rec.branch = "mv/x";
    rec.base_sha = base;
    rec.created_at = "2026-01-01T10:00:00+00:00";
    ASSERT_TRUE(state().db.with([&](app::Connection& db) { return record_copy(db, rec); }).ok());
  }
  // On failure the test is marked failed and an empty value comes back, so the caller's comparison
  // fails as well instead of crashing.
  json::Ordered listing(const std::string& id) {
    auto r = list_review_hunks(state(), *live, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? r->to_json() : json::Ordered();
  }
  std::vector<std::string> notes(const std::string& id) {
    std::vector<std::string> out;
    state().db.with([&](app::Connection& db) {
      // Goes through all stored events of the run and keeps the text of the notes, in stored
      // order; this is how the tests see what an undo wrote down.
      for (const auto& e : runs::run_store::load_events(db, id))
        if (const auto* n = e.event.as<runs::event::Note>()) out.push_back(n->text);
    });
    return out;
  }
  std::shared_ptr<runs::LiveRuns> live = std::make_shared<runs::LiveRuns>();
};

TEST(HunkHash, IsTheFirstEightBytesOfTheSha256) {
  EXPECT_EQ(hunk_hash(""), "e3b0c44298fc1c14");
  // Eight bytes written as hex always make 16 characters, however long the hunk is.
  EXPECT_EQ(hunk_hash("@@ -1 +1 @@\n-a\n+b\n").size(), 16u);
}

// One repository holding every kind of change the listing must tell apart.
TEST_F(ReviewTest, ListsEveryKindOfChangeAsGolden) {
  make_repo(repo(), {{"mode.sh", "echo\n"},
                     {"bin.dat", std::string("a\0b", 3)},
                     {"gone.txt", "bye\n"},
                     {"tab\tname.txt", "t\n"},
                     {"quo\"te.txt", "q\n"},
                     {"bl ank.txt", "b\n"},
                     {"crlf.txt", "one\r\ntwo\r\n"},
                     {"nonl.txt", "x"},
                     {"a.txt", "same\n"}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  // Only the mode changes here, so the file is listed as modified but has no hunks.
  ASSERT_EQ(::chmod((repo() / "mode.sh").c_str(), 0755), 0);
  // The length is given because the literal would otherwise end at its NUL. That NUL is also what
  // makes git treat the file as binary.
  put(repo() / "bin.dat", std::string("a\0c", 3));
  fs::remove(repo() / "gone.txt");
  put(repo() / "tab\tname.txt", "T\n");
  put(repo() / "quo\"te.txt", "Q\n");
  put(repo() / "bl ank.txt", "B\n");
  put(repo() / "crlf.txt", "one\r\nTWO\r\n");
  put(repo() / "nonl.txt", "y");
  put(repo() / "a.txt", "same\n");  // unchanged
  put(repo() / "B.txt", "upper\n");
  // An empty new file still gets one hunk, with the header "+1,0" and no lines, so there is
  // something to show and to undo.
  put(repo() / "empty.txt", "");
  put(repo() / "nul.bin", std::string("x\0y", 3));
  // The lone byte 0xE9 is not valid UTF-8, so this untracked file is listed as binary although it
  // holds no NUL.
  put(repo() / "bad.txt", "caf\xe9\n");
  // Neither the untracked symlink nor the empty folder may turn up in the listing.
  fs::create_symlink("a.txt", repo() / "link");
  fs::create_directories(repo() / "emptydir");
  store_copy_run("r1", repo(), base);
  const json::Ordered got = listing("r1");
  // Tracked and untracked files share one list in byte order of their paths, so the upper-case
  // B.txt comes before bad.txt. Short keys such as HB hold the places of the hashes until `fill`
  // puts them in.
  const char* golden =
      R"({"files":[)"
      R"({"path":"B.txt","kind":"untracked","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HB","header":"@@ -0,0 +1,1 @@","new_start":1,"lines":[{"kind":"+","text":"upper"}]}]},)"
      R"({"path":"bad.txt","kind":"untracked","binary":true,"from_run":false,"shipped":false,"hunks":[]},)"
      R"({"path":"bin.dat","kind":"modified","binary":true,"from_run":false,"shipped":false,"hunks":[]},)"
      R"({"path":"bl ank.txt","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HBL","header":"@@ -1 +1 @@","new_start":1,"lines":[{"kind":"-","text":"b"},{"kind":"+","text":"B"}]}]},)"
      R"({"path":"crlf.txt","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HCR","header":"@@ -1,2 +1,2 @@","new_start":1,"lines":[{"kind":" ","text":"one"},{"kind":"-","text":"two"},{"kind":"+","text":"TWO"}]}]},)"
      R"({"path":"empty.txt","kind":"untracked","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HE","header":"@@ -0,0 +1,0 @@","new_start":1,"lines":[]}]},)"
      R"({"path":"gone.txt","kind":"deleted","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HG","header":"@@ -1 +0,0 @@","new_start":0,"lines":[{"kind":"-","text":"bye"}]}]},)"
      R"({"path":"mode.sh","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[]},)"
      R"({"path":"nonl.txt","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HN","header":"@@ -1 +1 @@","new_start":1,"lines":[{"kind":"-","text":"x"},{"kind":"+","text":"y"}]}]},)"
      R"({"path":"nul.bin","kind":"untracked","binary":true,"from_run":false,"shipped":false,"hunks":[]},)"
      R"({"path":"quo\"te.txt","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HQ","header":"@@ -1 +1 @@","new_start":1,"lines":[{"kind":"-","text":"q"},{"kind":"+","text":"Q"}]}]},)"
      R"({"path":"tab\tname.txt","kind":"modified","binary":false,"from_run":false,"shipped":false,"hunks":[{"id":0,"hash":"HT","header":"@@ -1 +1 @@","new_start":1,"lines":[{"kind":"-","text":"t"},{"kind":"+","text":"T"}]}]})"
      R"(],"in_place":false,"note":null})";
  std::string want = golden;
  // Swaps a key for the hash of the hunk's raw text. The quotes are part of the search, so "HB" is
  // not found inside "HBL". Each key must occur in the text, since replace throws when find
  // returns npos.
  auto fill = [&](const std::string& key, const std::string& text) {
    const std::string k = "\"" + key + "\"";
    want.replace(want.find(k), k.size(), "\"" + hunk_hash(text) + "\"");
  };
  fill("HB", "@@ -0,0 +1,1 @@\n+upper\n");
  fill("HBL", "@@ -1 +1 @@\n-b\n+B\n");
  // The carriage returns count in the hash, although the listing shows these lines without them.
  fill("HCR", "@@ -1,2 +1,2 @@\n one\r\n-two\r\n+TWO\r\n");
  // For an empty file the hashed text is the header followed by one empty line.
  fill("HE", "@@ -0,0 +1,0 @@\n\n");
  fill("HG", "@@ -1 +0,0 @@\n-bye\n");
  // git's markers for a missing final newline are part of the hashed text but are not shown as
  // lines. Two hunks that differ only in that newline therefore have different hashes.
  fill("HN", "@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+y\n\\ No newline at end of file\n");
  fill("HQ", "@@ -1 +1 @@\n-q\n+Q\n");
  fill("HT", "@@ -1 +1 @@\n-t\n+T\n");
  EXPECT_EQ(json::write(got), want);
  // The text the command answers with, written without a tree, is those bytes.
  auto again = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(again.ok()) << again.error();
  // write() is called on an rvalue and may use the listing up, so `again` is not read after this.
  EXPECT_EQ(std::move(*again).write(), want);
}

// A diff of many times git's pipe size arrives in pieces that cut lines anywhere: every hunk
// still reads as a whole.
TEST_F(ReviewTest, ALongDiffReadsTheSameWhereverItsPiecesEnd) {
  auto text = [](int file, char mark) {
    std::string s;
    for (int line = 0; line < 40; ++line)
      s += std::string(60 + (file * 7 + line * 13) % 90, mark) + std::to_string(line) + "\n";
    return s;
  };
  std::vector<std::pair<std::string, std::string>> before;
  // Adding 1000 gives every name four digits, f1000 to f1199, so byte order equals number order
  // and files[i] can be compared with before[i]. With 200 files of 80 changed lines of 60 bytes or
  // more, the diff is over 960,000 bytes long.
  for (int i = 0; i < 200; ++i) before.emplace_back("f" + std::to_string(1000 + i) + ".txt", text(i, 'a'));
  make_repo(repo(), before);
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  for (int i = 0; i < 200; ++i) put(repo() / before[i].first, text(i, 'b'));
  store_copy_run("r1", repo(), base);
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const ReviewFile& f = r->files[i];
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.path, before[i].first);
    ASSERT_EQ(f.hunks.size(), 1u);
    std::string patch = "@@ -1,40 +1,40 @@\n";
    std::vector<std::string> want;
    // Old and new text have no line in common, so each file gives one hunk: 40 removed lines, then
    // 40 added ones. The loop rebuilds both the raw text for the hash and the lines as shown.
    for (const auto& [mark, side] : {std::pair{'a', '-'}, std::pair{'b', '+'}}) {
      const std::string side_text = text(i, mark);
      // Relies on the text ending in a newline. Without one, find would return npos, npos + 1
      // wraps to 0, nothing would be removed, and the loop would not end.
      for (std::string_view rest = side_text; !rest.empty(); rest.remove_prefix(rest.find('\n') + 1)) {
        const std::string line(rest.substr(0, rest.find('\n')));
        patch += side + line + "\n";
        want.push_back(side + line);
      }
    }
    EXPECT_EQ(f.hunks[0].hash, hunk_hash(patch));
    ASSERT_EQ(f.hunks[0].lines.size(), want.size());
    for (std::size_t l = 0; l < want.size(); ++l)
      EXPECT_EQ(f.hunks[0].lines[l].kind + f.hunks[0].lines[l].text, want[l]);
  }
}

TEST_F(ReviewTest, UntrackedTextStopsAtTheSizeLimit) {
  make_repo(repo());
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  // With its newline at.txt is exactly kUntrackedTextMax bytes long and over.txt is one byte
  // longer, so the limit itself still counts as text.
  put(repo() / "at.txt", std::string(kUntrackedTextMax - 1, 'a') + "\n");
  put(repo() / "over.txt", std::string(kUntrackedTextMax, 'a') + "\n");
  store_copy_run("r1", repo(), base);
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].path, "at.txt");
  EXPECT_FALSE(r->files[0].binary);
  ASSERT_EQ(r->files[0].hunks.size(), 1u);
  EXPECT_EQ(r->files[0].hunks[0].header, "@@ -0,0 +1,1 @@");
  EXPECT_EQ(r->files[1].path, "over.txt");
  // Too long a text is reported the way a binary file is: it stays in the list, but without hunks.
  EXPECT_TRUE(r->files[1].binary);
  EXPECT_TRUE(r->files[1].hunks.empty());
}

TEST_F(ReviewTest, ASubfolderRunSeesOnlyItsFolderWithoutThePrefix) {
  make_repo(repo(), {{"web/app.js", "a\n"}, {"top.txt", "t\n"}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  put(repo() / "web/app.js", "b\n");
  // Changed as well, but outside web, so it must not be listed.
  put(repo() / "top.txt", "u\n");
  put(repo() / "web/new.js", "n\n");
  store_copy_run("r1", repo(), base);
  // The copy record's folder is the repository; its sub-folder is web.
  state().db.with([&](app::Connection& db) { db.exec("UPDATE threads SET subdir = 'web' WHERE run_id = 'r1'"); });
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> paths;
  for (const auto& f : r->files) paths.push_back(f.path);
  // The tracked app.js and the untracked new.js both lose the "web/" prefix.
  EXPECT_EQ(paths, (std::vector<std::string>{"app.js", "new.js"}));
}

TEST_F(ReviewTest, AnInPlaceRunSeesOnlyTheFilesItRecorded) {
  make_repo(repo(), {{"mine.txt", "1\n"}, {"user.txt", "1\n"}});
  put(repo() / "mine.txt", "2\n");
  put(repo() / "user.txt", "2\n");
  put(repo() / "made.txt", "new\n");
  // Without a threads row the run counts as working in place, in the user's own folder. There git
  // cannot tell whose a change is, so the recorded events decide: user.txt changed too but is not
  // named by them.
  store_run("r1", repo(),
            {runs::event::FileChanged{"mine.txt", "modified"}, runs::event::FileChanged{"made.txt", "created"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->in_place);
  std::vector<std::string> paths;
  for (const auto& f : r->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"made.txt", "mine.txt"}));

  // A run without recorded changes is not an error: it gets an empty list and a note that says
  // why.
  store_run("r2", repo(), {});
  auto none = list_review_hunks(state(), *live, "r2");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(none->note.value_or(""), "This run didn't record any file changes, so there's nothing to review here.");

  fs::create_directories(scratch() / "fresh");
  ASSERT_TRUE(mv::testing::git_ok(scratch() / "fresh", {"init", "-q"}));
  // This run has no recorded changes either, yet the missing commit is what gets reported, as an
  // error and not as a note.
  store_run("r3", scratch() / "fresh", {});
  auto fresh = list_review_hunks(state(), *live, "r3");
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error(), "This repository has no commits yet. Make a first commit, then try again.");
  EXPECT_EQ(list_review_hunks(state(), *live, "nope").error(), "No agent session with id nope.");
}

// Its listing starts beside the workspace's git questions and leaves HEAD to its diff: a missing
// HEAD still gets the sentence, not git's error.
TEST_F(ReviewTest, ARunWithChangesInARepositoryWithoutCommitsIsToldSo) {
  fs::create_directories(scratch() / "fresh");
  ASSERT_TRUE(mv::testing::git_ok(scratch() / "fresh", {"init", "-q"}));
  put(scratch() / "fresh" / "made.txt", "new\n");
  // Unlike r3 in the test above, this run has a recorded file, so the listing cannot stop early
  // for want of changes.
  store_run("r1", scratch() / "fresh", {runs::event::FileChanged{"made.txt", "created"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This repository has no commits yet. Make a first commit, then try again.");
}

TEST_F(ReviewTest, UndoesOneHunkAndNotesIt) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  make_repo(repo(), {{"src/app.js", text}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  std::string changed = text;
  changed.replace(changed.find("line 2\n"), 7, "LINE 2\n");
  changed.replace(changed.find("line 18\n"), 8, "LINE 18\n");
  put(repo() / "src/app.js", changed);
  store_copy_run("r1", repo(), base, {runs::event::FileChanged{"src/app.js", "modified"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.at(0).hunks.size(), 2u);
  // An undo names a hunk by its index and its hash, so a listing that has gone stale is noticed.
  const std::string h0 = r->files[0].hunks[0].hash;
  // Through the command, as the page calls it.
  auto a = driver().call_json("review_undo_hunk",
                              json::Ordered{{"runId", "r1"}, {"file", "src/app.js"}, {"hunkId", 0}, {"hunkHash", h0}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(json::write(a.value), R"({"path":"src/app.js","hunk":0,"deleted_file":false})");
  std::string want = text;
  want.replace(want.find("line 18\n"), 8, "LINE 18\n");
  EXPECT_EQ(slurp(repo() / "src/app.js"), want);
  // The note counts hunks from 1 for the reader, while the command and its answer count from 0.
  EXPECT_EQ(notes("r1"), std::vector<std::string>{"Review: undid hunk 1 of src/app.js"});
  // The same hunk again has moved on.
  auto again = undo_hunk(state(), *live, "r1", "src/app.js", 0, h0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "This change moved on since you opened the review. Reopen REVIEW CHANGES and try again.");
  auto past = undo_hunk(state(), *live, "r1", "src/app.js", 5, h0);
  // An index past the last hunk gets the same answer as a hash that does not match.
  EXPECT_EQ(past.error(), again.error());
  auto dots = undo_hunk(state(), *live, "r1", "../x", 0, h0);
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error(), "Refusing ../x: it is outside the repository.");
}

TEST_F(ReviewTest, AHunkThatNoLongerAppliesIsRefusedAndNothingChanges) {
  make_repo(repo(), {{"f.txt", "a\nb\nc\n"}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  put(repo() / "f.txt", "a\nB\nc\n");
  store_copy_run("r1", repo(), base);
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok());
  // The user edits the file after the listing: its hunk text changes, so the hash does not match.
  put(repo() / "f.txt", "a\nBB\nc\n");
  // The index alone would still find a hunk here. The hash shows that it is no longer the one the
  // user saw, and without that check the newer edit would be reverted.
  auto moved = undo_hunk(state(), *live, "r1", "f.txt", 0, r->files[0].hunks[0].hash);
  EXPECT_EQ(moved.error(), "This change moved on since you opened the review. Reopen REVIEW CHANGES and try again.");
  EXPECT_EQ(slurp(repo() / "f.txt"), "a\nBB\nc\n");
}

TEST_F(ReviewTest, ANewFileIsDeletedOnlyWhenConfirmed) {
  make_repo(repo());
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  put(repo() / "made.txt", "new\n");
  put(repo() / "staged.txt", "s\n");
  // This file is in the index but in no commit, so undoing it has to clear the index entry as well
  // as the file. The empty status further down checks for both.
  git(repo(), {"add", "staged.txt"});
  store_copy_run("r1", repo(), base,
                 {runs::event::FileChanged{"made.txt", "created"}, runs::event::FileChanged{"staged.txt", "created"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->files.size(), 2u);
  auto ask = undo_hunk(state(), *live, "r1", "made.txt", 0, r->files[0].hunks[0].hash);
  EXPECT_EQ(ask.error(), "Undoing this hunk deletes made.txt, which this run created. Confirm to delete it.");
  EXPECT_TRUE(fs::exists(repo() / "made.txt"));
  // The hash from the same listing still works, because the refused call changed nothing.
  auto yes = undo_hunk(state(), *live, "r1", "made.txt", 0, r->files[0].hunks[0].hash, {.delete_file = true});
  ASSERT_TRUE(yes.ok()) << yes.error();
  EXPECT_TRUE(yes->deleted_file);
  EXPECT_FALSE(fs::exists(repo() / "made.txt"));
  // Hashes belong to the hunks of one file, so deleting made.txt does not make the listed hash of
  // staged.txt stale.
  auto staged = undo_hunk(state(), *live, "r1", "staged.txt", 0, r->files[1].hunks[0].hash, {.delete_file = true});
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_FALSE(fs::exists(repo() / "staged.txt"));
  EXPECT_EQ(git(repo(), {"status", "--porcelain"}), "");
  EXPECT_EQ(notes("r1"), (std::vector<std::string>{"Review: deleted the new file with hunk 1 of made.txt",
                                                   "Review: deleted the new file with hunk 1 of staged.txt"}));
  // In place, a file the run did not report as created gets no suffix.
  put(repo() / "other.txt", "o\n");
  store_run("r2", repo(), {runs::event::FileChanged{"other.txt", "modified"}});
  auto r2 = list_review_hunks(state(), *live, "r2");
  ASSERT_TRUE(r2.ok());
  auto ask2 = undo_hunk(state(), *live, "r2", "other.txt", 0, r2->files.at(0).hunks.at(0).hash);
  EXPECT_EQ(ask2.error(), "Undoing this hunk deletes other.txt. Confirm to delete it.");
  // For a run in place, only the files it recorded may be undone. The path is refused before the
  // hash matters, as "x" could not match any hunk.
  auto never = undo_hunk(state(), *live, "r2", "README.md", 0, "x");
  EXPECT_EQ(never.error(), "Refusing README.md: it is outside this run's folder.");
}

TEST_F(ReviewTest, ALatin1HunkIsUndoneByteForByte) {
  make_repo(repo(), {{"l1.txt", "caf\xe9\nna\xefve\n"}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  // 0xE9, 0xEF and 0xCF are single Latin-1 letters here and do not form valid UTF-8.
  put(repo() / "l1.txt", "caf\xe9\nNA\xcfVE\n");
  store_copy_run("r1", repo(), base, {runs::event::FileChanged{"l1.txt", "modified"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.at(0).hunks.size(), 1u);
  // The page gets U+FFFD, the bytes EF BF BD, where 0xCF stood. The undo has to work from the raw
  // bytes, because a patch built from the shown text would not match the file.
  EXPECT_EQ(r->files[0].hunks[0].lines.back().text, "NA\xef\xbf\xbdVE");  // shown decoded
  auto u = undo_hunk(state(), *live, "r1", "l1.txt", 0, r->files[0].hunks[0].hash);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(slurp(repo() / "l1.txt"), "caf\xe9\nna\xefve\n");
}

TEST_F(ReviewTest, AWorkingRunIsNeverUndoneUnder) {
  make_repo(repo(), {{"f.txt", "a\n"}});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  put(repo() / "f.txt", "b\n");
  store_copy_run("r1", repo(), base);
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok());
  runs::AgentConfig c;
  c.project_path = repo().string();
  // This run exists only in LiveRuns and has no row in the database. It is put in the same folder
  // as r1, in canonical form, and set to running before it is registered.
  auto other = runs::new_live_run("busy", c, fs::canonical(repo()).string(), nullptr);
  other->with_state([](runs::RunState& s) { s.summary.state = runs::kRunning; });
  runs::register_live_run(*live, other);
  // r1 itself is finished; it is refused because another run works in its folder. The next call
  // names the working run itself and gets a sentence of its own.
  auto in_folder = undo_hunk(state(), *live, "r1", "f.txt", 0, r->files[0].hunks[0].hash);
  EXPECT_EQ(in_folder.error(), "An agent is still working in this folder. Wait for it to finish, then review.");
  auto itself = undo_hunk(state(), *live, "busy", "f.txt", 0, r->files[0].hunks[0].hash);
  EXPECT_EQ(itself.error(), "That agent run is still working. Wait for it to finish, then review.");
  // Neither refusal may have touched the file.
  EXPECT_EQ(slurp(repo() / "f.txt"), "b\n");
}

TEST_F(ReviewTest, ADeletedFileComesBackAndSubmodulesAreLeftOut) {
  make_repo(scratch() / "inner");
  make_repo(repo(), {{"gone.sh", "echo\n"}});
  // The executable bit is committed, so the last check can tell whether the undo restores the mode
  // along with the content.
  ASSERT_EQ(::chmod((repo() / "gone.sh").c_str(), 0755), 0);
  git(repo(), {"add", "gone.sh"});
  git(repo(), {"commit", "-qm", "mode"});
  // git refuses by default to clone a submodule from a local path; the -c option lifts that for
  // this one command and changes no stored setting.
  git(repo(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (scratch() / "inner").string(), "inner"});
  git(repo(), {"commit", "-qm", "sub"});
  const std::string base = git(repo(), {"rev-parse", "HEAD"});
  // A new commit in the source repository, pulled into the submodule, moves `inner` past the
  // commit that the outer repository records. A plain git diff would report that as a change.
  mv::testing::commit_file(scratch() / "inner", "more.txt", "m\n");
  git(repo() / "inner", {"-c", "protocol.file.allow=always", "pull", "-q", "origin", "main"});
  fs::remove(repo() / "gone.sh");
  store_copy_run("r1", repo(), base, {runs::event::FileChanged{"gone.sh", "modified"}});
  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 1u);  // the moved submodule is not listed
  EXPECT_EQ(r->files[0].path, "gone.sh");
  // The event said "modified", so the kind comes from git's comparison with the base and not from
  // what the run recorded.
  EXPECT_EQ(r->files[0].kind, "deleted");
  auto u = undo_hunk(state(), *live, "r1", "gone.sh", 0, r->files[0].hunks.at(0).hash);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(slurp(repo() / "gone.sh"), "echo\n");
  EXPECT_EQ(fs::status(repo() / "gone.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// A real branch copy where the user also edits: the run's hunks undo at once and leave the user's
// work alone; the user's own hunks, and the run's shipped ones, are undone only when confirmed.
TEST_F(ReviewTest, InABranchCopyOnlyTheRunsOwnChangesUndoWithoutAsking) {
  make_repo(repo(), {{"run.txt", "a\n"}, {"mine.txt", "m\n"}, {"done.txt", "d\n"}});
  auto copy = make_run_copy("git", state().db, data_dir(), "r1", repo().string(), "task");
  ASSERT_TRUE(copy.ok()) << copy.error();
  const fs::path folder = copy->record.path;
  store_run("r1", folder,
            {runs::event::FileChanged{"run.txt", "modified"}, runs::event::FileChanged{"done.txt", "modified"}});
  ASSERT_TRUE(state().db.with([&](app::Connection& db) { return record_copy(db, copy->record); }).ok());
  // The run's change to done.txt was shipped from the copy; then the run and the user both edit.
  put(folder / "done.txt", "D\n");
  // The commit makes done.txt equal to the copy's HEAD, but it still differs from the base, so the
  // listing goes on showing it.
  git(folder, {"commit", "-qam", "ship"});
  // The ship record, with its list of files, is what marks done.txt as shipped; the commit above
  // was made by plain git and leaves no such record.
  ship::ShipRecord rec;
  rec.run_key = "r1";
  rec.root = fs::canonical(folder).string();
  rec.branch = copy->record.branch;
  rec.commit_sha = git(folder, {"rev-parse", "HEAD"});
  rec.files = {"done.txt"};
  rec.message = "ship";
  state().db.with([&](app::Connection& db) { ship::insert_ship_record(db, rec); });
  // Three unshipped edits: one to a file the run recorded, one to a tracked file it did not
  // record, and one new file that is the user's.
  put(folder / "run.txt", "A\n");
  put(folder / "mine.txt", "M\n");
  put(folder / "notes.txt", "n\n");

  auto r = list_review_hunks(state(), *live, "r1");
  ASSERT_TRUE(r.ok()) << r.error();
  std::map<std::string, std::string> hashes;
  std::vector<std::tuple<std::string, bool, bool>> origins;
  for (const auto& f : r->files) {
    origins.emplace_back(f.path, f.from_run, f.shipped);
    // The hashes are taken once and used for the rest of the test. That works because each undo
    // changes only its own file.
    hashes[f.path] = f.hunks.at(0).hash;
  }
  // The first flag follows the run's FileChanged events and the second the ship record: done.txt
  // has both, run.txt only the first, and the user's two files neither.
  EXPECT_EQ(origins, (std::vector<std::tuple<std::string, bool, bool>>{{"done.txt", true, true},
                                                                       {"mine.txt", false, false},
                                                                       {"notes.txt", false, false},
                                                                       {"run.txt", true, false}}));

  // Recorded by the run and not shipped: the one combination of the two flags that needs no
  // confirmation.
  auto own = undo_hunk(state(), *live, "r1", "run.txt", 0, hashes["run.txt"]);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(slurp(folder / "run.txt"), "a\n");
  EXPECT_EQ(slurp(folder / "mine.txt"), "M\n");

  // Each row holds a file that may not be undone at once, the question it gives rise to, and its
  // content after the confirmed undo, which is that of the base.
  const struct {
    std::string file;
    std::string question;
    std::string after;  // the file once the confirmed undo ran
  } asked[] = {
      {"mine.txt", kNotFromRunAsk, "m\n"},
      {"done.txt", kShippedAsk, "d\n"},
  };
  for (const auto& c : asked) {
    SCOPED_TRACE(c.file);
    const std::string before = slurp(folder / c.file);
    auto refused = undo_hunk(state(), *live, "r1", c.file, 0, hashes[c.file]);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.question);
    // The question is asked before anything is written, so the file is the same until the user
    // agrees.
    EXPECT_EQ(slurp(folder / c.file), before);
    // Through the command, as the page calls it once the user said yes.
    auto yes = driver().call_json("review_undo_hunk", json::Ordered{{"runId", "r1"},
                                                                    {"file", c.file},
                                                                    {"hunkId", 0},
                                                                    {"hunkHash", hashes[c.file]},
                                                                    {"confirmNotFromRun", true}});
    // The single confirmNotFromRun flag also settles the question about shipped changes, although
    // its name speaks only of the first one.
    ASSERT_TRUE(yes.ok) << yes.error();
    EXPECT_EQ(slurp(folder / c.file), c.after);
  }

  // A new file of the user's is asked about twice: whose it is, then its deletion.
  EXPECT_EQ(undo_hunk(state(), *live, "r1", "notes.txt", 0, hashes["notes.txt"], {.delete_file = true}).error(),
            kNotFromRunAsk);
  // Each of these two calls gives one of the two answers, and neither answer stands for the other.
  // Whose file it is gets asked first, so delete_file alone does not reach the deletion question.
  EXPECT_EQ(undo_hunk(state(), *live, "r1", "notes.txt", 0, hashes["notes.txt"], {.not_from_run = true}).error(),
            "Undoing this hunk deletes notes.txt. Confirm to delete it.");
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  auto gone =
      undo_hunk(state(), *live, "r1", "notes.txt", 0, hashes["notes.txt"], {.delete_file = true, .not_from_run = true});
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(slurp(repo() / "mine.txt"), "m\n");  // the user's own folder was never touched
}

}  // namespace
}  // namespace mv::threads
