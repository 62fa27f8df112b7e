// The stored probe results and history: all-or-nothing readers, the merge, clear, and the
// commands that show and use them.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_catalogue.hpp"
#include "lab/commands.hpp"
#include "lab/results.hpp"
#include "support/app_test.hpp"

namespace mv::lab {
namespace {

// Covers how probe results are graded, stored, read back and used to choose a model. This helper
// builds a complete result with a given grade, which the store tests pass to record_result; that
// call updates both a map with the latest result per model and a history with the newest first.
// The tests then look at the two settings through the loaders, the commands and plain SQL. The
// grade is set by hand and need not fit the speed, since only the grading test works it out.
LabResult result(std::string grade, double tps = 30, std::string tool = "native") {
  LabResult r;
  r.tool_call = std::move(tool);
  r.tokens_per_second = tps;
  r.first_token = 0.5;
  r.context = 8192;
  r.tested = "2026-12-26T10:00:00+00:00";
  r.grade = std::move(grade);
  return r;
}

TEST(LabResults, GradesFollowTheToolCallAndTheSpeed) {
  struct Row {
    const char* tool;
    double tps;
    const char* grade;
  };
  // Speed matters only for a native call, where 20 is the lowest A and 19.99 is already a B. NaN
  // fails every ordered comparison, so it lands on B, while a text call stays at C even at 90.
  for (const Row& r : std::vector<Row>{{"native", 25, "A"}, {"native", 20.0, "A"}, {"native", 19.99, "B"},
                                       {"native", std::nan(""), "B"}, {"text", 90, "C"}, {"none", 90, "F"}, {"", 90, "F"}})
    EXPECT_EQ(LabResult::grade_of(r.tool, r.tps), r.grade) << r.tool << " " << r.tps;
}

TEST(LabResults, ReadersTakeAllEntriesOrNone) {
  // The extra key shows that unknown members are ignored; the rows below fail on missing or
  // mistyped ones.
  const std::string good = R"({"tool_call":"native","tokens_per_second":41,"first_token":0.5,"context":8192,)"
                           R"("tested":"t","grade":"A","extra":1})";
  struct Row {
    std::string results;
    std::size_t size;
  };
  // Each row that pairs the good m1 with a broken m2 expects 0, not 1: one bad entry empties the
  // whole map. The second row's m2 lacks only its context.
  for (const Row& r : std::vector<Row>{
           {R"({"m1":)" + good + "}", 1},
           {R"({"m1":)" + good + R"(,"m2":{"tool_call":"native","tokens_per_second":1,"first_token":0,"tested":"t","grade":"B"}})", 0},
           {R"({"m1":)" + good + R"(,"m2":"x"})", 0},
           {R"({"m1":{"tool_call":"native","tokens_per_second":"fast","first_token":0,"context":1,"tested":"t","grade":"A"}})", 0},
           {R"({"m1":{"tool_call":"native","tokens_per_second":1,"first_token":0,"context":-1,"tested":"t","grade":"A"}})", 0},
           {"[]", 0},
           {R"("x")", 0},
       }) {
    auto v = json::parse_sorted(r.results);
    ASSERT_TRUE(v.ok()) << r.results;
    EXPECT_EQ(results_from_setting(*v).size(), r.size) << r.results;
  }
  auto history = json::parse_sorted(R"([{"model":"a","result":)" + good + R"(,"note":"extra keys are fine"}])");
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history_from_setting(*history).size(), 1u);
  // The first entry is the one accepted above, so the empty list comes from the second, which has
  // no result.
  auto bad = json::parse_sorted(R"([{"model":"a","result":)" + good + R"(},{"model":"b"}])");
  EXPECT_TRUE(history_from_setting(*bad).empty());
}

class LabStoreTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_lab_commands(table); }
};

TEST_F(LabStoreTest, CommandsMatchTheCatalogue) {
  // Adds one failure per mismatch, so a run lists all of them instead of stopping at the first.
  for (const auto& m : app::catalogue_mismatches(table())) ADD_FAILURE() << m;
}

TEST_F(LabStoreTest, RecordingKeepsTheLatestResultAndTheNewestHistoryFirst) {
  EXPECT_EQ(json::write(driver().ok("lab_snapshot", "{}")), R"({"results":{},"history":[]})");
  ASSERT_TRUE(record_result(state(), "m", result("B", 12)).ok());
  ASSERT_TRUE(record_result(state(), "m", result("A", 30)).ok());
  auto snap = driver().ok("lab_snapshot", "{}");
  // The same model was recorded twice: the map holds one entry, replaced by the later result,
  // while the history keeps both.
  ASSERT_EQ(snap["results"].size(), 1u);
  EXPECT_EQ(snap["results"]["m"]["grade"], "A");
  ASSERT_EQ(snap["history"].size(), 2u);
  EXPECT_EQ(snap["history"][0]["result"]["grade"], "A");
  EXPECT_EQ(json::write(snap["history"][1]["result"]),
            R"({"tool_call":"native","tokens_per_second":12.0,"first_token":0.5,"context":8192,)"
            R"("tested":"2026-12-26T10:00:00+00:00","grade":"B"})");

  // The 301st result drops the oldest row.
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(record_result(state(), "x" + std::to_string(i), result("C")).ok());
  EXPECT_EQ(load_history(state()).size(), kHistoryCap);
  EXPECT_EQ(load_history(state()).back().result.grade, "A");
  // This is the 302nd result, so the A row goes as well. The 299 x rows and this one fill the 300
  // places, which leaves x0 as the oldest.
  ASSERT_TRUE(record_result(state(), "last", result("F")).ok());
  auto history = load_history(state());
  EXPECT_EQ(history.size(), kHistoryCap);
  EXPECT_EQ(history.front().model, "last");
  EXPECT_EQ(history.back().model, "x0");
}

TEST_F(LabStoreTest, TwoRunsStoringAtOnceKeepBoth) {
  std::vector<std::thread> runs;
  for (int t = 0; t < 2; ++t)
    runs.emplace_back([&, t] {
      // Each thread uses its own model names, so 2 x 15 calls must leave 30 entries. Storing means
      // reading a list, adding to it and writing it back; if the two runs could interleave there,
      // one would overwrite the other's entry and the counts would fall short.
      for (int i = 0; i < 15; ++i) EXPECT_TRUE(record_result(state(), "run" + std::to_string(t) + "-" + std::to_string(i), result("A")).ok());
    });
  for (auto& r : runs) r.join();
  EXPECT_EQ(load_results(state()).size(), 30u);
  EXPECT_EQ(load_history(state()).size(), 30u);
}

TEST_F(LabStoreTest, ClearLeavesEmptyValuesAndAnUnreadableStoreIsRewrittenWhole) {
  ASSERT_TRUE(record_result(state(), "m", result("A")).ok());
  EXPECT_TRUE(driver().ok("lab_clear", "{}").is_null());
  EXPECT_EQ(json::write(driver().ok("lab_snapshot", "{}")), R"({"results":{},"history":[]})");
  // Clearing keeps both rows in the table and writes an empty object and an empty list, rather
  // than deleting them.
  EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'lab_results'"), std::vector<std::string>{"{}"});
  EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'lab_history'"), std::vector<std::string>{"[]"});

  // The entry lacks most members and the history is an object, so both read as empty. The next
  // record starts from that and drops the old content, which is why each ends with one entry.
  put_setting_text("lab_results", R"({"old":{"grade":"A"}})");
  put_setting_text("lab_history", R"({"not":"a list"})");
  EXPECT_TRUE(load_results(state()).empty());
  ASSERT_TRUE(record_result(state(), "new", result("B")).ok());
  EXPECT_EQ(load_results(state()).size(), 1u);
  EXPECT_EQ(load_history(state()).size(), 1u);
}

TEST_F(LabStoreTest, BestAgentModelReadsTheGrades) {
  // With no names to choose from the answer is null, not an error.
  EXPECT_TRUE(driver().ok("lab_best_agent_model", R"({"names":[],"preferred":[]})").is_null());
  ASSERT_TRUE(record_result(state(), "slow", result("B", 5)).ok());
  ASSERT_TRUE(record_result(state(), "good", result("A", 30)).ok());
  // The A wins over a B listed before it and over a model with no result.
  EXPECT_EQ(driver().ok("lab_best_agent_model", R"({"names":["slow","good","new"],"preferred":[]})"), "good");
  // Every candidate graded F still gives one of them.
  ASSERT_TRUE(record_result(state(), "f1", result("F", 0, "none")).ok());
  // With equal grades the preferred list decides, so f2 is chosen although f1 comes first.
  ASSERT_TRUE(record_result(state(), "f2", result("F", 0, "none")).ok());
  EXPECT_EQ(driver().ok("lab_best_agent_model", R"({"names":["f1","f2"],"preferred":["f2"]})"), "f2");
  // A stored entry missing a member makes every candidate untested.
  put_setting_text("lab_results", R"({"good":{"tool_call":"native","grade":"A"}})");
  // The good model's A can't be used because its entry is incomplete, so the preferred name wins.
  EXPECT_EQ(driver().ok("lab_best_agent_model", R"({"names":["good","pref"],"preferred":["pref"]})"), "pref");
}

}  // namespace
}  // namespace mv::lab
