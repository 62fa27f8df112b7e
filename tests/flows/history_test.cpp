// Run history on a real database: the newest 30 kept, unreadable rows left out.

#include "flows/fixture.hpp"
#include "flows/history.hpp"

namespace mv::flows::testing {
namespace {

// Saves run records through history::save_record and reads them back through flow_history, using
// plain SQL where a row must be malformed or a count must come from the table itself. Start times
// set the order, so the tests choose them to decide which rows are newest.
class FlowHistory : public FlowsTest {
 protected:
  // i sets both the id and the seconds, so a larger i is a newer run: record(7) starts at
  // 00:00:07. Two digits keep the times sortable as text; keep i below 60.
  RunRecord record(int i) {
    RunRecord r;
    r.id = "run-" + std::to_string(i);
    r.flow_name = "f";
    char at[64];
    std::snprintf(at, sizeof at, "2026-01-01T00:00:%02d.000Z", i);
    r.started_at = r.finished_at = at;
    r.status = "done";
    r.nodes = {NodeRecord{"s", "START", NodeKind::start, NodeState::done, "hi", std::nullopt}};
    r.log = {"00:00:00  run f"};
    return r;
  }
  // ASSERT_TRUE needs a void function, and its failure leaves only this helper, not the calling
  // test.
  void save(const RunRecord& r) {
    auto s = state().db.with([&](app::Connection& db) { return history::save_record(db, r); });
    ASSERT_TRUE(s) << s.error();
  }
};

TEST_F(FlowHistory, KeepsTheNewestThirtyNewestFirst) {
  EXPECT_TRUE(driver().ok("flow_history").empty());  // creates the table
  for (int i = 1; i <= 31; ++i) save(record(i));
  auto all = driver().ok("flow_history");
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[0]["id"], "run-31");
  EXPECT_EQ(all[29]["id"], "run-2");
  // A limit of 0 means no rows, not unlimited.
  EXPECT_TRUE(driver().ok("flow_history", R"({"limit":0})").empty());
  EXPECT_EQ(driver().ok("flow_history", R"({"limit":3})").size(), 3u);
  // One that started before all thirty is stored and trimmed away at once.
  save(record(0));
  // Asks the table directly, since a listing cannot tell a deleted row from a hidden one.
  EXPECT_EQ(column("SELECT count(*) FROM flow_runs WHERE id = 'run-0'"), std::vector<std::string>{"0"});
  EXPECT_NE(driver().err("flow_history", R"({"limit":-1})").find("invalid args `limit`"), std::string::npos);
  driver().ok("flow_history_clear");
  EXPECT_TRUE(driver().ok("flow_history").empty());
  // Clearing an already empty history succeeds.
  driver().ok("flow_history_clear");
}

TEST_F(FlowHistory, RowsThatNoLongerReadAreLeftOut) {
  save(record(1));
  save(record(2));
  exec("INSERT INTO flow_runs VALUES ('bad1', '2026-02-01', 'not json')");
  // Valid JSON, but the record's other fields are missing. Both bad rows are newer than the saved
  // runs, so they would head the list if they were not skipped.
  exec("INSERT INTO flow_runs VALUES ('bad2', '2026-02-02', '{\"id\":\"x\"}')");
  // A node record without "error" reads as null.
  exec(R"(INSERT INTO flow_runs VALUES ('ok3', '2026-02-03', '{"id":"ok3","flow_name":"f","started_at":"2026-02-03","finished_at":"2026-02-03","status":"done","result":"","nodes":[{"id":"s","title":"START","kind":"start","state":"done","output":""}],"log":[]}'))");
  auto all = driver().ok("flow_history");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "ok3");
  EXPECT_TRUE(all[0]["nodes"][0]["error"].is_null());
  EXPECT_EQ(all[1]["id"], "run-2");
}

}  // namespace
}  // namespace mv::flows::testing
