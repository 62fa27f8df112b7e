/*
 * Builds eval runs by hand and checks what compare_runs() makes of a pair of them: the class and
 * order of the rows, the figures over shared tasks and the JSON text. make() turns short rows into
 * an EvalRun with computed totals, and order() flattens a comparison into "task=change" strings
 * that a table can list. The last test goes through the database instead, where both runs must be
 * found by id before they are compared.
 */
#include <gtest/gtest.h>

#include "app/database.hpp"
#include "evals/compare.hpp"
#include "support/temp_home.hpp"

namespace mv::evals {
namespace {

// Only id and status are required, so short rows get 10 ms, no tokens and an unknown cost. An
// empty cost is not the same as 0.0: it makes the expected delta empty too.
struct R {
  const char* id;
  const char* status;
  std::uint64_t ms = 10;
  std::uint64_t tokens = 0;
  std::optional<double> cost = std::nullopt;
};

EvalRun make(const std::string& id, std::vector<R> rs) {
  EvalRun run;
  run.id = id;
  run.started_at = "2027-01-01T00:00:00Z";
  for (const auto& r : rs) {
    TaskResult t;
    t.task_id = r.id;
    // The run id goes into the title so that a test can tell which run a row's title came from, as
    // "b:3" does below.
    t.title = id + ":" + r.id;
    t.status = r.status;
    t.duration_ms = r.ms;
    t.input_tokens = r.tokens;
    t.cost = r.cost;
    run.results.push_back(t);
  }
  run.totals = compute_totals(run.results);
  return run;
}

std::vector<std::string> order(const EvalComparison& c) {
  std::vector<std::string> out;
  for (const auto& t : c.tasks) out.push_back(t.task_id + "=" + t.change);
  return out;
}

TEST(EvalCompare, Table) {
  struct Case {
    const char* name;
    EvalRun a, b;
    std::vector<std::string> rows;
    std::uint32_t shared;
    double rate_a, rate_b;
    std::uint64_t med_a, med_b;
    std::int64_t tokens;
    std::optional<double> cost;
  };
  const EvalRun self = make("s", {{"p", "pass", 10, 5, 0.5}, {"f", "fail", 20}, {"e", "error", 30}});
  // In the median case task 5 errored in a, so its times (999 and 1) count on neither side: 10,
  // 20, 31, 40 give (20 + 31) / 2 = 25 in whole numbers. Its tokens and cost do count: 3 - 5 = -2
  // and 4.5 - 3.0 = 1.5.
  const Case cases[] = {
      {"itself", self, self, {"e=error", "f=same_fail", "p=same_pass"}, 3, 1.0 / 3, 1.0 / 3, 15, 15, 0, 0.0},
      {"nothing shared", make("a", {{"x", "pass"}}), make("b", {{"y", "pass"}}), {"x=only_a", "y=only_b"}, 0, 0, 0,
       0, 0, 0, std::nullopt},
      {"classes",
       make("a", {{"e", "error"}, {"t", "timeout"}, {"u", "timeout"}, {"r", "pass"}}),
       make("b", {{"e", "pass"}, {"t", "fail"}, {"u", "pass"}, {"r", "fail"}}),
       {"r=regressed", "e=error", "u=fixed", "t=same_fail"}, 4, 0.25, 0.5, 10, 10, 0, std::nullopt},
      {"even median and errors left out",
       make("a", {{"1", "pass", 10, 1, 1.0}, {"2", "pass", 20}, {"3", "pass", 31}, {"4", "pass", 40}, {"5", "error", 999, 4, 2.0}}),
       make("b", {{"1", "pass", 10, 3, 1.5}, {"2", "pass", 20}, {"3", "pass", 31}, {"4", "pass", 40}, {"5", "pass", 1, 0, 3.0}}),
       {"5=error", "1=same_pass", "2=same_pass", "3=same_pass", "4=same_pass"}, 5, 0.8, 1.0, 25, 25, -2, 1.5},
      {"order kept within a class", make("a", {{"t1", "pass"}, {"t2", "pass"}}), make("b", {{"t1", "fail"}, {"t2", "fail"}}),
       {"t1=regressed", "t2=regressed"}, 2, 1, 0, 10, 10, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const EvalComparison r = compare_runs(c.a, c.b);
    EXPECT_EQ(order(r), c.rows) << c.name;
    EXPECT_EQ(r.shared_tasks, c.shared) << c.name;
    EXPECT_DOUBLE_EQ(r.shared_pass_rate_a, c.rate_a) << c.name;
    EXPECT_DOUBLE_EQ(r.shared_pass_rate_b, c.rate_b) << c.name;
    EXPECT_DOUBLE_EQ(r.pass_rate_delta, c.rate_b - c.rate_a) << c.name;
    EXPECT_EQ(r.median_duration_a_ms, c.med_a) << c.name;
    EXPECT_EQ(r.median_duration_b_ms, c.med_b) << c.name;
    EXPECT_EQ(r.tokens_delta, c.tokens) << c.name;
    EXPECT_EQ(r.cost_delta, c.cost) << c.name;
  }
}

TEST(EvalCompare, OddMedianRowDeltasAndJsonShape) {
  // Task 3 goes from fail to pass, so it comes before the two unchanged passes. Its deltas are b
  // minus a and may be negative: 30 - 31 = -1 ms and 0 - 9 = -9 tokens.
  const EvalComparison r = compare_runs(make("a", {{"1", "pass", 10}, {"2", "pass", 20}, {"3", "fail", 31, 9}}),
                                        make("b", {{"1", "pass", 10}, {"2", "pass", 20}, {"3", "pass", 30, 0}}));
  EXPECT_EQ(r.median_duration_a_ms, 20u);
  ASSERT_EQ(r.tasks[0].task_id, "3");
  EXPECT_EQ(r.tasks[0].title, "b:3");
  EXPECT_EQ(r.tasks[0].duration_delta_ms, -1);
  EXPECT_EQ(r.tasks[0].tokens_delta, -9);
  EXPECT_EQ(r.fixes, 1u);
  const std::string text = json::write(r.to_json());
  EXPECT_TRUE(text.starts_with(R"({"a":{"id":"a","label":"","model":"","harness":"wren","started_at":)")) << text;
  EXPECT_NE(text.find(R"("cost_delta":null})"), std::string::npos);
}

// GoogleTest does not allow TEST and TEST_F under one suite name, so the database test has its
// own.
class EvalCompareCommand : public mv::testing::TempHomeTest {};

TEST_F(EvalCompareCommand, MissingRunsNamedAFirst) {
  auto conn = app::db_open(data_dir());
  ASSERT_TRUE(conn.ok());
  auto both = compare(**conn, "x", "y");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "No eval run with id x.");
  // With x stored, the error moves on to y.
  ASSERT_TRUE(save_run(**conn, make("x", {})).ok());
  EXPECT_EQ(compare(**conn, "x", "y").error(), "No eval run with id y.");
  EXPECT_TRUE(compare(**conn, "x", "x").ok());
}

}  // namespace
}  // namespace mv::evals
