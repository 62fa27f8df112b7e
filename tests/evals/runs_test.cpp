#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "evals/runs.hpp"
#include "support/temp_home.hpp"

namespace mv::evals {
namespace {

class EvalRunsTest : public mv::testing::TempHomeTest {};

TEST_F(EvalRunsTest, NewestFirstSkippingUnreadableRuns) {
  auto conn = app::db_open(data_dir());
  ASSERT_TRUE(conn.ok()) << conn.error();
  app::Connection& db = **conn;
  auto add = [&](const char* id, const char* created, const std::string& json) {
    SQLite::Statement st(db, "INSERT INTO eval_runs(id, json, created_at) VALUES (?1, ?2, ?3)");
    st.bind(1, id);
    st.bind(2, json);
    st.bind(3, created);
    st.exec();
  };
  const std::string totals = R"("totals":{"passed":3,"total":4,"pass_rate":0.75})";
  add("a", "2027-01-01T00:00:00Z",
      R"({"model":"m1","suite":"s","state":"done","results":[{"duration_ms":120},{"id":"t"}],)" + totals + "}");
  add("b", "2027-01-02T00:00:00Z", R"({"model":"m2","suite":"s","state":"done","harness":"claude",)" + totals + "}");
  add("c", "2027-01-02T00:00:00Z", R"({"model":"m3","suite":"s","state":"running",)" + totals + "}");
  add("d", "2027-01-03T00:00:00Z", R"({"model":"m4","suite":"s","state":"done","harness":"nobody",)" + totals + "}");
  add("e", "2027-01-03T00:00:00Z", R"({"model":"m5","suite":"s","state":"done"})");
  add("f", "2027-01-03T00:00:00Z", "not json");

  const auto runs = list_runs(db);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].model, "m3");  // same time as m2, inserted later
  EXPECT_EQ(runs[1].model, "m2");
  EXPECT_EQ(runs[1].harness, "claude");
  EXPECT_EQ(runs[2].harness, "wren");
  ASSERT_EQ(runs[2].results.size(), 2u);
  EXPECT_EQ(runs[2].results[0].duration_ms, 120u);
  EXPECT_EQ(runs[2].results[1].duration_ms, 0u);
  EXPECT_EQ(runs[2].totals.total, 4u);
  EXPECT_EQ(runs[2].totals.pass_rate, 0.75);

  db.exec("DROP TABLE eval_runs");
  EXPECT_TRUE(list_runs(db).empty());
}

}  // namespace
}  // namespace mv::evals
