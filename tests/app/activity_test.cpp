/*
 * Exercises the activity log over a real database: storing an entry, pruning old ones, and reading
 * the newest back oldest first. Entries go in by three routes: activity_insert straight on the
 * connection, log_activity, which returns a status, and activity_log on the state, whose failures
 * the caller does not see. Ids serve as the measure of age, so most expectations are id ranges
 * that hold only because every test starts with an empty table.
 */
#include "app/activity.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace mv::app {
namespace {

using testing::AppTest;

class ActivityTest : public AppTest {
 protected:
  void log_n(int n) {
    // One db.with call covers the whole loop. A failed ASSERT leaves only this lambda, so the
    // calling test still runs on.
    state().db.with([&](Connection& db) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(activity_insert(db, "info", "test", "entry").ok());
    });
  }
  std::vector<std::int64_t> ids(std::uint32_t limit) {
    auto list = list_activity(state(), limit);
    EXPECT_TRUE(list.ok()) << list.error();
    std::vector<std::int64_t> out;
    if (list.ok())
      for (const auto& e : *list) out.push_back(e.id);
    return out;
  }
};

TEST_F(ActivityTest, KeepsTheLatest5000) {
  log_n(5000);
  EXPECT_EQ(column("SELECT min(id) || '-' || max(id) || '/' || count(*) FROM activity"),
            std::vector<std::string>{"1-5000/5000"});
  // Entry 5001 pushes out ids up to 5001 - 5000 = 1, which leaves 2 to 5001.
  log_n(1);
  EXPECT_EQ(column("SELECT min(id) || '-' || max(id) || '/' || count(*) FROM activity"),
            std::vector<std::string>{"2-5001/5000"});

  // Gaps made by hand: only ids above the newest minus 5000 stay, so fewer may remain.
  exec("DELETE FROM activity WHERE id BETWEEN 100 AND 199");
  // Id 5002 removes id 2, so the count is 5000 - 100 + 1 - 1 = 4900: pruning goes by id and not by
  // the number of rows.
  log_n(1);
  EXPECT_EQ(column("SELECT min(id) || '-' || max(id) || '/' || count(*) FROM activity"),
            std::vector<std::string>{"3-5002/4900"});

  // A huge limit is cut to 1000 entries, and 5002 - 999 = 4003 is the oldest of them.
  const auto most = ids(1000000);
  ASSERT_EQ(most.size(), 1000u);
  EXPECT_EQ(most.front(), 4003);
  EXPECT_EQ(most.back(), 5002);
}

TEST_F(ActivityTest, ListGivesTheNewestOldestFirstWithItsLimitBounded) {
  EXPECT_TRUE(ids(200).empty());
  log_n(10);
  EXPECT_EQ(ids(3), (std::vector<std::int64_t>{8, 9, 10}));
  // A limit of 0 is raised to 1, so the newest entry still comes back.
  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(ids(1000000).size(), 10u);
}

TEST_F(ActivityTest, EntriesAreStoredAsGivenWithTheirTime) {
  ASSERT_TRUE(log_activity(state(), "debug", "", "Pulled \"llama\".").ok());
  state().activity_log("warn", "tray", "second");
  auto list = list_activity(state(), 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  const auto& e = (*list)[0];
  EXPECT_TRUE(std::regex_match(e.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << e.at;
  EXPECT_EQ(json::write(e.to_json()),
            R"({"id":1,"at":")" + e.at + R"(","level":"debug","source":"","text":"Pulled \"llama\"."})");
  EXPECT_EQ((*list)[1].level, "warn");
  // The fixed-width UTC form makes text order equal time order. Both entries may fall in the same
  // millisecond, hence "less or equal".
  EXPECT_LE(e.at, (*list)[1].at);
}

TEST_F(ActivityTest, ALongTextKeepsItsFirstCharactersWhole) {
  // Cut by character: a text of four-byte characters keeps 2000 of them, none split.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "\xF0\x9F\x90\x8D";
    return s;
  }();
  const std::string exact(kActivityTextChars, 'a');
  ASSERT_TRUE(log_activity(state(), "info", "t", wide).ok());
  ASSERT_TRUE(log_activity(state(), "info", "t", exact).ok());
  ASSERT_TRUE(log_activity(state(), "info", "t", exact + "b").ok());
  auto list = list_activity(state(), 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Each character takes four bytes, so the cut is at 4 * kActivityTextChars bytes, followed by
  // the three bytes of an ellipsis. The ellipsis comes on top of the limit, and a text of exactly
  // the limit gets none.
  EXPECT_EQ((*list)[0].text, wide.substr(0, 4 * kActivityTextChars) + "\xE2\x80\xA6");
  EXPECT_EQ((*list)[1].text, exact);
  EXPECT_EQ((*list)[2].text, exact + "\xE2\x80\xA6");
}

TEST_F(ActivityTest, DatabaseFailuresAreReportedByCommandsAndDroppedByTheLogCall) {
  exec("DROP TABLE activity");
  state().activity_log("info", "x", "lost quietly");
  auto logged = log_activity(state(), "info", "x", "y");
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error(), "Database error: no such table: activity");
  auto listed = list_activity(state(), 5);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Database error: no such table: activity");
}

}  // namespace
}  // namespace mv::app
