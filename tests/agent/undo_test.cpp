// Checkpoints and undo: byte-for-byte restores of live and stored runs, created files and folders,
// kept checkpoints after a failure, rows outside the project, and the database lock left free
// during the file work of a stored undo.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "agent/checkpoints.hpp"
#include "base/files.hpp"
#include "agent/file_tools.hpp"
#include "fixture.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

class UndoTest : public AgentTest {
 protected:
  fs::path at(const std::string& rel) { return fs::path(canon_project()) / rel; }

  // Writes a file the way the agent's tools do: snapshot, write, checkpoint.
  bool agent_write(runs::LiveRun& run, const std::string& rel, const std::string& bytes) {
    WriteSnapshot snap{at(rel), std::nullopt, {}};
    if (fs::exists(at(rel))) snap.original = read_file(at(rel));
    std::vector<fs::path> missing;
    for (fs::path p = at(rel).parent_path(); !fs::exists(p); p = p.parent_path()) missing.insert(missing.begin(), p);
    snap.created_dirs = missing;
    write_file(at(rel), bytes);
    return checkpoint_file(run, std::move(snap), rel);
  }
  std::vector<std::string> changed(runs::LiveRun& run) {
    return run.with_state([](runs::RunState& s) { return s.changed_files; });
  }
  json::Ordered undo(const std::string& id) { return driver().ok("agent_undo_all", R"({"id":")" + id + R"("})"); }

  const std::string binary = std::string("\x00\x01\xff\xfe zip\r\n\x00", 11);
};

TEST_F(UndoTest, LiveUndoRestoresEveryFileByteForByte) {
  write_file(at("bin.dat"), binary);
  write_file(at("empty.txt"), "");
  write_file(at("src/main.c"), "int main() {}\n");
  auto run = live_run("r1");
  EXPECT_FALSE(agent_write(*run, "bin.dat", "changed"));
  EXPECT_FALSE(agent_write(*run, "empty.txt", "now full"));
  EXPECT_FALSE(agent_write(*run, "src/main.c", "one"));
  EXPECT_FALSE(agent_write(*run, "src/main.c", "two"));
  EXPECT_FALSE(agent_write(*run, "src/main.c", "three"));
  EXPECT_TRUE(agent_write(*run, "a/b/new.txt", "fresh"));
  write_file(at("a/keep.txt"), "not the run's");
  EXPECT_TRUE(agent_write(*run, "c/d/gone.txt", "short-lived"));
  fs::remove(at("c/d/gone.txt"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'r1'"), "5");

  auto r = undo("r1");
  EXPECT_EQ(r.dump(), R"({"restored":["src/main.c","empty.txt","bin.dat"],"deleted":["c/d/gone.txt","a/b/new.txt"],"errors":[],"not_checkpointed":[]})");
  EXPECT_EQ(read_file(at("bin.dat")), binary);
  EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);
  EXPECT_EQ(read_file(at("src/main.c")), "int main() {}\n");
  EXPECT_FALSE(fs::exists(at("a/b")));
  EXPECT_TRUE(fs::exists(at("a/keep.txt")));  // a folder with other files stays
  EXPECT_FALSE(fs::exists(at("c")));
  EXPECT_TRUE(changed(*run).empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'r1'"), "0");
  auto events = runs::run_snapshot(*run).events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event.serialize(), R"({"type":"note","text":"Undo: restored 3 file(s), deleted 2, 0 error(s)."})");

  // Nothing left: all lists empty and no second note.
  EXPECT_EQ(undo("r1").dump(), R"({"restored":[],"deleted":[],"errors":[],"not_checkpointed":[]})");
  EXPECT_EQ(runs::run_snapshot(*run).events.size(), events.size());
}

TEST_F(UndoTest, AFailedFileKeepsItsCheckpointAndStaysChanged) {
  write_file(at("ok.txt"), "ok before");
  write_file(at("stuck.txt"), "stuck before");
  auto run = live_run("r2");
  agent_write(*run, "ok.txt", "ok after");
  agent_write(*run, "stuck.txt", "stuck after");
  // The file became a folder: writing the original back fails.
  fs::remove(at("stuck.txt"));
  fs::create_directories(at("stuck.txt"));
  auto r = undo("r2");
  EXPECT_EQ(r["restored"].dump(), R"(["ok.txt"])");
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("stuck.txt: ", 0), 0u);
  EXPECT_EQ(changed(*run), std::vector<std::string>{"stuck.txt"});
  EXPECT_EQ(one("SELECT rel FROM agent_checkpoints WHERE run_id = 'r2'"), "stuck.txt");
  // A later undo tries it again.
  fs::remove(at("stuck.txt"));
  EXPECT_EQ(undo("r2")["restored"].dump(), R"(["stuck.txt"])");
  EXPECT_EQ(read_file(at("stuck.txt")), "stuck before");
  EXPECT_TRUE(changed(*run).empty());
}

TEST_F(UndoTest, StoredUndoAfterARestart) {
  write_file(at("bin.dat"), binary);
  write_file(at("big.txt"), "big before");
  auto run = live_run("r3");
  agent_write(*run, "bin.dat", "x");
  agent_write(*run, "n/new.txt", "y");
  live->erase("r3");  // as after a restart: only the tables are left
  store_run("r3", config(), "done", {});
  exec("INSERT INTO agent_checkpoints(run_id, rel, abs, original, existed, too_large, created_dirs) VALUES "
       "('r3', 'big.txt', '" + at("big.txt").string() + "', NULL, 1, 1, '[]'), "
       "('r3', 'out.txt', '" + (scratch() / "out.txt").string() + "', X'78', 1, 0, '[]'), "
       "('r3', '../escape.txt', '" + (fs::path(canon_project()) / ".." / "escape.txt").string() + "', X'78', 1, 0, '[]')");
  write_file(scratch() / "out.txt", "outside");

  auto r = undo("r3");
  EXPECT_EQ(r["restored"].dump(), R"(["bin.dat"])");
  EXPECT_EQ(r["deleted"].dump(), R"(["n/new.txt"])");
  EXPECT_EQ(r["errors"].dump(),
            R"(["big.txt: the original was too large to keep, so it cannot be restored","out.txt: not inside the project folder, left alone","../escape.txt: not inside the project folder, left alone"])");
  EXPECT_EQ(read_file(at("bin.dat")), binary);
  EXPECT_FALSE(fs::exists(at("n")));
  EXPECT_EQ(read_file(scratch() / "out.txt"), "outside");
  EXPECT_EQ(read_file(at("big.txt")), "big before");
  EXPECT_EQ(column("SELECT rel FROM agent_checkpoints WHERE run_id = 'r3' ORDER BY rowid"),
            (std::vector<std::string>{"big.txt", "out.txt", "../escape.txt"}));
  auto events = state().db.with([](app::Connection& db) { return runs::run_store::load_events(db, "r3"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.serialize(), R"({"type":"note","text":"Undo: restored 1 file(s), deleted 1, 3 error(s)."})");
  // The files the undo had to keep are still shown as changed.
  EXPECT_EQ(driver().ok("agent_get", R"({"id":"r3"})")["changed_files"].dump(), R"(["big.txt","out.txt","../escape.txt"])");
  EXPECT_EQ(driver().err("agent_undo_all", R"({"id":"nope"})"), "No agent session with id nope.");
}

// A run that mixes (its own checkpoints carried on by a harness that changed files too) undoes
// what was checkpointed and names what was not; those files stay as they are, and changed, also
// as the stored run is read after a restart. A harness run alone has nothing to undo.
TEST_F(UndoTest, FilesWithoutACheckpointAreLeftAndNamed) {
  write_file(at("page.html"), "before");
  auto run = live_run("m1");
  agent_write(*run, "page.html", "by the built-in agent");
  agent_write(*run, "fresh.css", "by the built-in agent");
  // What the harness wrote: a file event, no checkpoint.
  write_file(at("from, claude.txt"), "by claude");
  runs::push_event(*run, runs::event::FileChanged{"from, claude.txt", "created"});
  runs::push_event(*run, runs::event::FileChanged{"page.html", "modified"});
  auto got = driver().ok("agent_get", R"({"id":"m1"})");
  EXPECT_EQ(got["changed_files"].dump(), R"(["page.html","fresh.css","from, claude.txt"])");
  EXPECT_EQ(got["checkpointed"].dump(), R"(["page.html","fresh.css"])");

  EXPECT_EQ(undo("m1").dump(),
            R"({"restored":["page.html"],"deleted":["fresh.css"],"errors":[],"not_checkpointed":["from, claude.txt"]})");
  EXPECT_EQ(read_file(at("page.html")), "before");
  EXPECT_EQ(read_file(at("from, claude.txt")), "by claude");
  EXPECT_EQ(changed(*run), std::vector<std::string>{"from, claude.txt"});
  EXPECT_EQ(runs::run_snapshot(*run).events.back().event.serialize(),
            R"({"type":"note","text":"Undo: restored 1 file(s), deleted 1, 0 error(s). Not checkpointed, left as they are: from, claude.txt."})");
  got = driver().ok("agent_get", R"({"id":"m1"})");
  EXPECT_EQ(got["checkpointed"].dump(), "[]");

  // After a restart: still changed, still not undone, and no second note.
  live->erase("m1");
  got = driver().ok("agent_get", R"({"id":"m1"})");
  EXPECT_EQ(got["changed_files"].dump(), R"(["from, claude.txt"])");
  EXPECT_EQ(got["checkpointed"].dump(), "[]");
  EXPECT_EQ(undo("m1").dump(), R"({"restored":[],"deleted":[],"errors":[],"not_checkpointed":["from, claude.txt"]})");
  const auto events = state().db.with([](app::Connection& db) { return runs::run_store::load_events(db, "m1"); });
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const runs::StoredEvent& e) {
              const auto* n = e.event.as<runs::event::Note>();
              return n && n->text.starts_with("Undo:");
            }),
            1);
  EXPECT_EQ(read_file(at("from, claude.txt")), "by claude");
}

TEST(UndoNote, NamesOnlyTheFilesItLeft) {
  const std::string note = "Undo: restored 1 file(s), deleted 0, 0 error(s). Not checkpointed, left as they are: a.txt, b/c d.txt, e.";
  for (const char* left : {"a.txt", "b/c d.txt", "e"}) EXPECT_TRUE(runs::run_store::undo_left(note, left)) << left;
  for (const char* not_left : {"a", "txt", "c d.txt", "b/c", "e.", ""})
    EXPECT_FALSE(runs::run_store::undo_left(note, not_left)) << not_left;
  EXPECT_FALSE(runs::run_store::undo_left("Undo: restored 1 file(s), deleted 0, 0 error(s).", "a.txt"));
}

TEST_F(UndoTest, AStoredUndoLeavesTheDatabaseFreeDuringItsFileWork) {
  // The write-back of this checkpoint waits until the test lets it go.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  set_file_writer_for_tests([gate](const fs::path& path, std::string_view bytes) {
    gate.wait();
    return files::write_over(path, bytes);
  });
  store_run("r4", config(), "done", {});
  exec("INSERT INTO agent_checkpoints(run_id, rel, abs, original, existed, too_large, created_dirs) VALUES "
       "('r4', 'held.txt', '" + at("held.txt").string() + "', X'68656c6c6f', 1, 0, '[]')");
  auto undo_done = std::async(std::launch::async, [&] { return undo_stored(state(), "r4"); });
  // While the undo waits in its file work, another reader gets the database.
  auto setting = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      (void)state().settings_get("theme");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  });
  EXPECT_EQ(setting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(undo_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  go.set_value();
  auto r = undo_done.get();
  set_file_writer_for_tests(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->restored, std::vector<std::string>{"held.txt"});
  EXPECT_EQ(mv::testing::read_file(at("held.txt")), "hello");
}

// What stands at a checkpoint's place by the time of the undo and is no regular file (a FIFO
// nobody reads) is not written to, nor waited on: the undo says so for that file.
TEST_F(UndoTest, AFifoAtACheckpointsPlaceIsNotWaitedOn) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  store_run("r5", config(), "done", {});
  exec("INSERT INTO agent_checkpoints(run_id, rel, abs, original, existed, too_large, created_dirs) VALUES "
       "('r5', 'pipe', '" + at("pipe").string() + "', X'68656c6c6f', 1, 0, '[]')");
  auto r = undo_stored(state(), "r5");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->restored, std::vector<std::string>{});
  EXPECT_EQ(r->errors, std::vector<std::string>{"pipe: it is not a regular file"});
}

}  // namespace
}  // namespace mv::agent::testing
