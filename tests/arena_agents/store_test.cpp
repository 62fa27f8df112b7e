// The arena record's JSON form, the table with its pruning, the two read commands, and the
// guarded deletion below the arena work folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_catalogue.hpp"
#include "arena_agents/commands.hpp"
#include "arena_agents/store.hpp"
#include "support/app_test.hpp"

namespace mv::arena_agents {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;

// One contender with the fewest fields set; the others keep their defaults. Tests that depend on
// age must pass their own created time, because the default is the same for each arena.
Arena arena(const std::string& id, const std::string& state, const std::string& created = "2026-12-26T10:00:00+00:00") {
  Arena a;
  a.id = id;
  a.project_root = "/p";
  a.objective = "Do it";
  a.base_commit = "abc";
  a.head_at_start = "abc";
  a.created_at = created;
  a.state = state;
  Contender c;
  c.n = 1;
  c.model = "qwen3:8b";
  c.worktree = "/w/1";
  a.contenders.push_back(c);
  return a;
}

// Leaves out each optional member and adds an unknown one, "extra", inside the contender. Tests
// edit this text by exact substring, so its spelling and spacing matter to them.
const char* kMinimal =
    R"({"id":"a1","project_root":"/p","objective":"o","base_commit":"b","head_at_start":"h","dirty_at_start":false,)"
    R"("created_at":"t","state":"done","contenders":[{"n":1,"harness":"claude","model":"","worktree":"/w",)"
    R"("status":"done","duration_ms":5,"steps":2,"input_tokens":1,"output_tokens":2,"cost_partial":false,)"
    R"("stage":"built","diff_stats":{"files":0,"added":0,"removed":0,"per_file":[]},"patch_truncated":false,"extra":{"x":1}}]})";

TEST(ArenaRecords, MissingOptionalsGetTheirDefaultsAndAreWrittenOut) {
  auto a = read_arena(kMinimal);
  ASSERT_TRUE(a);
  // The whole text is compared, which fixes the member order as well. Absent optionals come out as
  // null, the two folder names as empty strings, local as false and the lists as []; the unknown
  // "extra" is dropped.
  EXPECT_EQ(write_arena(*a),
            R"({"id":"a1","project_root":"/p","objective":"o","verify":null,"base_commit":"b","head_at_start":"h",)"
            R"("dirty_at_start":false,"created_at":"t","state":"done","accepted":null,"cleanup_error":null,"contenders":[)"
            R"({"n":1,"harness":"claude","model":"","run_id":null,"worktree":"/w","admin_dir":"","common_dir":"","local":false,)"
            R"("status":"done","duration_ms":5,"steps":2,"input_tokens":1,"output_tokens":2,"cost":null,"cost_partial":false,)"
            R"("stage":"built","verify":null,"diff_stats":{"files":0,"added":0,"removed":0,"per_file":[]},"patch_truncated":false,)"
            R"("nested_repos":[],"filtered_paths":[],"error":null}]})");
}

TEST(ArenaRecords, WrongTypesMissingMembersAndRepeatsAreUnreadable) {
  const std::string base = kMinimal;
  // Replaces the first match only. If the text is not found, std::string::replace throws
  // out_of_range, so a changed kMinimal cannot quietly turn an edit into nothing.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each row breaks one rule. For steps these are a negative number, a fraction and 4294967296,
  // which is 2^32 and one more than 32 unsigned bits hold. Others are an unknown harness, a
  // missing or null required member, a number given as text, a repeated member and text after the
  // end.
  for (const std::string& bad : {with(R"("steps":2)", R"("steps":-1)"), with(R"("steps":2)", R"("steps":4294967296)"),
                                 with(R"("steps":2)", R"("steps":2.5)"), with(R"("harness":"claude")", R"("harness":"robot")"),
                                 with(R"("stage":"built",)", ""), with(R"("state":"done")", R"("state":null)"),
                                 with(R"("duration_ms":5)", R"("duration_ms":"5")"),
                                 with(R"("id":"a1")", R"("id":"a1","id":"a2")"), base + " x"})
    EXPECT_FALSE(read_arena(bad)) << bad;
  Arena a = arena("n", "done");
  // JSON has no NaN, so such a cost must not make the record unreadable: it comes back as no cost.
  a.contenders[0].cost = std::nan("");
  a.contenders[0].verify = Verify{false, -2, "tail"};
  auto back = read_arena(write_arena(a));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->contenders[0].cost);
  // The exit code is signed, unlike steps, so -2 survives the round trip.
  EXPECT_EQ(back->contenders[0].verify->exit, -2);
}

class ArenaStoreTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_arena_commands(table); }
  Status save(const Arena& a) {
    return state().db.with([&](app::Connection& db) { return save_arena(db, a); });
  }
  // Oldest first, with rowid settling equal times, so the front of the list is where pruning
  // starts looking.
  std::vector<std::string> ids() {
    return column("SELECT id FROM agent_arenas ORDER BY created_at ASC, rowid ASC");
  }
};

TEST_F(ArenaStoreTest, CommandsListNewestFirstAndSkipUnreadableRows) {
  for (const auto& m : app::catalogue_mismatches(table())) ADD_FAILURE() << m;
  ASSERT_TRUE(save(arena("old", "done", "2026-01-01T00:00:00+00:00")).ok());
  ASSERT_TRUE(save(arena("same-1", "done", "2026-06-01T00:00:00+00:00")).ok());
  // Same created_at as the row before, so the order has to come from the insertion: the later one,
  // same-2, is listed first.
  ASSERT_TRUE(save(arena("same-2", "done", "2026-06-01T00:00:00+00:00")).ok());
  // Valid JSON, but without the required members. Its 2027 date would put it at the top of the
  // list if it were not skipped.
  exec("INSERT INTO agent_arenas VALUES ('broken', '{\"id\":\"broken\"}', '2027-01-01')");
  auto list = driver().ok("agent_arena_list", "{}");
  std::vector<std::string> got;
  for (const auto& a : list) got.push_back(a["id"]);
  EXPECT_THAT(got, ::testing::ElementsAre("same-2", "same-1", "old"));
  // The store counts the row it could not read, while the command's list leaves it out without an
  // error.
  EXPECT_EQ(state().db.with([](app::Connection& db) { return list_arenas(db)->unreadable; }), 1u);
  EXPECT_EQ(driver().ok("agent_arena_get", R"({"id":"old"})")["state"], "done");
  // An unreadable row and an unknown id give the same answer, null, and neither makes the command
  // fail.
  EXPECT_TRUE(driver().ok("agent_arena_get", R"({"id":"broken"})").is_null());
  EXPECT_TRUE(driver().ok("agent_arena_get", R"({"id":"none"})").is_null());
  // A save keeps the first created_at.
  Arena again = arena("old", "stopped", "2030-01-01T00:00:00+00:00");
  // The id exists already, so the save updates the row. The 2030 time is ignored for the column,
  // and the arena keeps its place in the list.
  ASSERT_TRUE(save(again).ok());
  EXPECT_EQ(column("SELECT created_at FROM agent_arenas WHERE id = 'old'"), std::vector<std::string>{"2026-01-01T00:00:00+00:00"});
}

TEST_F(ArenaStoreTest, PruningRemovesTheOldestFinishedArenasOnly) {
  // Turns a number of seconds into a time, 51 into 00:51 and 75 into 01:15. The zero padding makes
  // the text sort in time order, which the ORDER BY relies on.
  auto stamp = [](int i) {
    char b[40];
    std::snprintf(b, sizeof b, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    return std::string(b);
  };
  // 51 rows, written by hand: the oldest accepted, the second discarded, one that is not JSON,
  // the rest done.
  auto put = [&](const Arena& a) {
    // Writes past save_arena, because a save prunes and the table could not be filled freely. The
    // JSON goes between single quotes, so no field may contain one.
    exec("INSERT INTO agent_arenas VALUES ('" + a.id + "', '" + write_arena(a) + "', '" + a.created_at + "')");
  };
  put(arena("r0", "accepted", stamp(0)));
  put(arena("r1", "discarded", stamp(1)));
  exec("INSERT INTO agent_arenas VALUES ('junk', 'not json', '" + stamp(2) + "')");
  for (int i = 3; i < 51; ++i) put(arena("r" + std::to_string(i), "done", stamp(i)));
  EXPECT_EQ(ids().size(), 51u);
  // Saving the oldest accepted arena itself keeps it and prunes the next finished one.
  ASSERT_TRUE(save(arena("r0", "accepted", stamp(0))).ok());
  EXPECT_EQ(ids().size(), 50u);
  EXPECT_EQ(ids()[0], "r0");
  EXPECT_EQ(ids()[1], "junk");
  // Nothing finished left but r0: another save prunes r0; then nothing more goes.
  ASSERT_TRUE(save(arena("r51", "done", stamp(51))).ok());
  EXPECT_EQ(ids().size(), 50u);
  EXPECT_EQ(ids()[0], "junk");
  ASSERT_TRUE(save(arena("r52", "done", stamp(52))).ok());
  // Rows that are done or not JSON are not pruned, so with no accepted or discarded arena left the
  // table may grow past 50.
  EXPECT_EQ(ids().size(), 51u);
}

TEST_F(ArenaStoreTest, DeletionStaysInsideTheArenaFolderAndFollowsNoLink) {
  const fs::path work = arena_work_folder(state().data_dir);
  const fs::path outside = scratch() / "precious";
  write_file(outside / "keep.txt", "keep");
  write_file(work / "a1" / "contender-1" / "f.txt", "x");
  // A folder on the way swapped for a link to somewhere else.
  fs::create_directories(work / "a2");
  // The two links test different things: here the link is the last part of the path to delete,
  // while a3 is a link in the middle of one.
  fs::create_symlink(outside, work / "a2" / "contender-1");
  fs::create_symlink(outside, work / "a3");
  struct Row {
    fs::path path;
    std::string error;
  };
  const std::string refusal = ": it is not inside the arena folder.";
  // The rows are the arena folder itself, a path that climbs with ".." to the folder's parent, its
  // surroundings, and a neighbour whose name merely starts with the same text. The last would pass
  // a plain string prefix check.
  for (const Row& r : std::vector<Row>{
           {work, "Refusing to delete " + work.string() + refusal},
           {work / "a1" / ".." / "..", "Refusing to delete " + (work / "a1" / ".." / "..").string() + refusal},
           {scratch(), "Refusing to delete " + scratch().string() + refusal},
           {work.string() + "-other/x", "Refusing to delete " + work.string() + "-other/x" + refusal},
       }) {
    Status s = remove_inside_arena_folder(r.path, work);
    ASSERT_FALSE(s) << r.path;
    // The message quotes the path as it was given, with its ".." parts not resolved.
    EXPECT_EQ(s.error(), r.error);
  }
  // A path that is already gone counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(remove_inside_arena_folder(work / "gone", work).ok());
  EXPECT_TRUE(remove_inside_arena_folder(work / "a1" / "contender-1", work).ok());
  EXPECT_FALSE(fs::exists(work / "a1" / "contender-1"));
  // The link itself is removed; what it points to stays.
  EXPECT_TRUE(remove_inside_arena_folder(work / "a2" / "contender-1", work).ok());
  // Asks about the link itself; fs::exists would follow it and report on the target.
  EXPECT_FALSE(fs::is_symlink(work / "a2" / "contender-1"));
  // A path through a link is refused rather than followed.
  Status through = remove_inside_arena_folder(work / "a3" / "keep.txt", work);
  EXPECT_FALSE(through);
  // Covers both deletions: neither removing the link nor the refused path through a3 may touch the
  // target's file.
  EXPECT_EQ(mv::testing::read_file(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace mv::arena_agents
