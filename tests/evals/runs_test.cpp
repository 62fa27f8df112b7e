/*
 * Exercises the storage and scoring of eval runs against a real database opened for each fixture
 * test. Rows reach eval_runs either as raw JSON, which lets a test plant text that cannot be read
 * back, or through save_run, which also trims the table. They are read again with list_runs,
 * get_run or plain SQL. The totals rules need no database, so they run as a table of cases on
 * compute_totals alone.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "evals/runs.hpp"
#include "support/temp_home.hpp"

namespace mv::evals {
namespace {

class EvalRunsTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto conn = app::db_open(data_dir());
    ASSERT_TRUE(conn.ok()) << conn.error();
    conn_ = std::move(*conn);
  }
  app::Connection& db() { return *conn_; }
  // Goes round save_run, so the row's id and created_at are independent of the "id" and
  // "started_at" inside the JSON.
  void add(const char* id, const char* created, const std::string& json) {
    SQLite::Statement st(db(), "INSERT INTO eval_runs(id, json, created_at) VALUES (?1, ?2, ?3)");
    st.bind(1, id);
    st.bind(2, json);
    st.bind(3, created);
    st.exec();
  }
  // Leaves harness and state at their defaults, which later tests rely on: the harness is written
  // as "wren", and stop_left_running counts the state as still running.
  static EvalRun run(const std::string& id, const std::string& started) {
    EvalRun r;
    r.id = id;
    r.suite = "core";
    r.suite_version = 1;
    r.model = "m-" + id;
    r.started_at = started;
    return r;
  }
  std::unique_ptr<app::Connection> conn_;
};

const std::string kTotals =
    R"("totals":{"passed":3,"total":4,"pass_rate":0.75,"duration_ms":1,"input_tokens":0,"output_tokens":0,"cost_partial":false})";
// Carries an unknown key, "extra", and leaves out cost and workspace: the first must be tolerated,
// the other two read as nullopt.
const std::string kResult =
    R"({"task_id":"t","title":"T","status":"pass","duration_ms":120,"steps":1,"tool_calls":1,"input_tokens":0,)"
    R"("output_tokens":0,"stage":"planned","check_output":"","extra":true})";

// `more` must end with a comma, because the totals are appended straight after it.
std::string stored(const std::string& model, const std::string& more) {
  return R"({"id":"x","suite":"s","suite_version":1,"model":")" + model +
         R"(","label":"","app_version":"0.2.8","started_at":"t","state":"done",)" + more + kTotals + "}";
}

TEST_F(EvalRunsTest, NewestFirstSkippingUnreadableRuns) {
  add("a", "2027-01-01T00:00:00Z", stored("m1", R"("harness":"wren","results":[)" + kResult + "],"));
  add("b", "2027-01-02T00:00:00Z", stored("m2", R"("harness":"claude","results":[],)"));
  add("c", "2027-01-02T00:00:00Z", stored("m3", R"("harness":"wren","results":[],"unknown":{},)"));
  // From here on the rows have the latest time, so any that was wrongly accepted would be listed
  // ahead of m3.
  add("d", "2027-01-03T00:00:00Z", stored("m4", R"("harness":"nobody","results":[],)"));
  add("e", "2027-01-03T00:00:00Z", stored("m5", R"("results":[],)"));  // no harness
  add("f", "2027-01-03T00:00:00Z", "not json");
  add("g", "2027-01-03T00:00:00Z", stored("m7", R"("harness":"wren","results":[{"task_id":"t"}],)"));
  // Here suite_version appears a second time, as 1.0 after the 1 from stored().
  add("h", "2027-01-03T00:00:00Z", stored("m8", R"("harness":"wren","suite_version":1.0,"results":[],)"));

  const auto runs = list_runs(db());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].model, "m3");  // same time as m2, inserted later
  EXPECT_EQ(runs[1].model, "m2");
  EXPECT_EQ(runs[1].harness, "claude");
  ASSERT_EQ(runs[2].results.size(), 1u);
  EXPECT_EQ(runs[2].results[0].duration_ms, 120u);
  EXPECT_EQ(runs[2].results[0].cost, std::nullopt);
  EXPECT_EQ(runs[2].results[0].workspace, std::nullopt);
  EXPECT_EQ(runs[2].totals.total, 4u);
  EXPECT_EQ(runs[2].totals.pass_rate, 0.75);
  // A row that exists but cannot be read gives the same answer as an id that was never stored.
  EXPECT_EQ(get_run(db(), "e"), std::nullopt);
  EXPECT_EQ(get_run(db(), "never"), std::nullopt);

  // Without the table, listing falls back to an empty list, while saving reports the database's
  // error.
  db().exec("DROP TABLE eval_runs");
  EXPECT_TRUE(list_runs(db()).empty());
  auto st = save_run(db(), run("z", "t"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Database error: ")) << st.error();
}

TEST_F(EvalRunsTest, SaveTwiceKeepsFirstStartAndRoundTrips) {
  EvalRun r = run("r1", "2027-01-01T00:00:00Z");
  TaskResult t;
  t.task_id = "a";
  t.title = "A";
  t.status = "pass";
  t.cost = 0.25;
  t.workspace = "/w";
  r.results.push_back(t);
  r.totals = compute_totals(r.results);
  ASSERT_TRUE(save_run(db(), r).ok());
  r.started_at = "2030-01-01T00:00:00Z";
  r.state = "done";
  ASSERT_TRUE(save_run(db(), r).ok());
  // The bare columns beside count(*) are well defined only because the table holds a single row.
  SQLite::Statement q(db(), "SELECT count(*), created_at, json FROM eval_runs");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  EXPECT_EQ(q.getColumn(1).getString(), "2027-01-01T00:00:00Z");
  const std::string text = q.getColumn(2).getString();
  // No value in this run contains a space, so one found here would come from the JSON formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"id":"r1","suite":"core","suite_version":1,"model":"m-r1","harness":"wren",)")) << text;
  auto back = get_run(db(), "r1");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(back->to_json()), text);
}

TEST_F(EvalRunsTest, KeepsTheNewestHundred) {
  char buf[32];
  for (int i = 0; i < 100; ++i) {
    // Zero padding makes text order match time order: i = 99 gives 00:01:39, one second after i =
    // 98.
    std::snprintf(buf, sizeof buf, "2027-01-01T00:%02d:%02dZ", i / 60, i % 60);
    ASSERT_TRUE(save_run(db(), run("r" + std::to_string(i), buf)).ok());
  }
  // The 101st row pushes out r0, leaving r1 to r99 and this one.
  ASSERT_TRUE(save_run(db(), run("newest", "2028-01-01T00:00:00Z")).ok());
  EXPECT_EQ(get_run(db(), "r0"), std::nullopt);
  EXPECT_TRUE(get_run(db(), "r1"));
  ASSERT_TRUE(save_run(db(), run("oldest", "2000-01-01T00:00:00Z")).ok());
  EXPECT_EQ(get_run(db(), "oldest"), std::nullopt);  // its own row goes at once
  EXPECT_EQ(list_runs(db()).size(), 100u);
}

// An unpriced result makes the cost partial only beside a priced one, and an unpriced error only
// if it used tokens: with 0 input tokens the 0.5 is complete, with 7 it is partial. With no price
// at all the cost stays nullopt, and an empty list rates 0.0 instead of dividing by zero.
TEST(EvalTotals, Rules) {
  auto res = [](const char* status, std::optional<double> cost, std::uint64_t in = 0) {
    TaskResult r;
    r.status = status;
    r.cost = cost;
    r.input_tokens = in;
    r.duration_ms = 10;
    return r;
  };
  struct Case {
    std::vector<TaskResult> results;
    std::uint32_t passed;
    double rate;
    std::optional<double> cost;
    bool partial;
  };
  const Case cases[] = {
      {{}, 0, 0.0, std::nullopt, false},
      {{res("pass", 0.5), res("fail", std::nullopt)}, 1, 0.5, 0.5, true},
      {{res("pass", 0.5), res("error", std::nullopt)}, 1, 0.5, 0.5, false},
      {{res("pass", 0.5), res("error", std::nullopt, 7)}, 1, 0.5, 0.5, true},
      {{res("fail", std::nullopt), res("timeout", std::nullopt)}, 0, 0.0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const EvalTotals t = compute_totals(c.results);
    EXPECT_EQ(t.passed, c.passed);
    EXPECT_EQ(t.total, c.results.size());
    EXPECT_EQ(t.pass_rate, c.rate);
    EXPECT_EQ(t.cost, c.cost);
    EXPECT_EQ(t.cost_partial, c.partial);
    EXPECT_EQ(t.duration_ms, 10 * c.results.size());
  }
}

// Only the run still in its default state is changed and counted; its results survive, and the
// finished run gains no finished_at.
TEST_F(EvalRunsTest, StartUpStopsRunsLeftRunning) {
  EvalRun left = run("left", "2027-01-01T00:00:00Z");
  TaskResult t;
  t.task_id = "a";
  left.results.push_back(t);
  ASSERT_TRUE(save_run(db(), left).ok());
  EvalRun done = run("done", "2027-01-02T00:00:00Z");
  done.state = "done";
  ASSERT_TRUE(save_run(db(), done).ok());
  EXPECT_EQ(stop_left_running(db()), 1);
  auto back = get_run(db(), "left");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "stopped");
  EXPECT_TRUE(back->finished_at);
  EXPECT_EQ(back->results.size(), 1u);
  EXPECT_EQ(get_run(db(), "done")->finished_at, std::nullopt);
}

}  // namespace
}  // namespace mv::evals
