// Eval runs against texts written by an earlier build: each reads and writes back byte for
// byte, and broken texts fail with the same sentences.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "evals/runs.hpp"
#include "support/golden.hpp"

namespace mv::evals {
namespace {

// Three shapes of a run: one with few fields set, one with results, and one with numbers that are
// awkward to write. The stored lines follow this order, so a new sample also needs a line in the
// golden file.
std::vector<EvalRun> samples() {
  EvalRun bare;
  bare.id = "e1";
  bare.suite = "basics";
  bare.model = "m";
  bare.app_version = "0.2.8";
  bare.started_at = "2026-01-02T03:04:05Z";
  EvalRun full = bare;
  full.suite_version = 3;
  full.harness = "claude";
  full.label = "l\u00e9";
  full.finished_at = "2026-01-02T03:05:05Z";
  full.state = "done";
  TaskResult a;
  a.task_id = "t1";
  a.title = "One";
  a.status = "pass";
  a.run_id = "r1";
  a.duration_ms = 1234;
  a.steps = 4;
  a.tool_calls = 3;
  a.input_tokens = 100;
  a.output_tokens = 20;
  // The three costs exercise different number forms: 0.1 has no exact binary value, 40.0 is a
  // whole number held as a double, and 1e-7 is very small.
  a.cost = 0.1;
  a.stage = "verify";
  a.check_output = "ok\n";
  a.workspace = "/w";
  TaskResult b;
  b.task_id = "t2";
  b.title = "Two";
  b.error = "timed out";
  b.cost = 40.0;
  TaskResult c = b;
  c.task_id = "t3";
  c.cost = 1e-7;
  full.results = {a, b, c};
  full.totals = compute_totals(full.results);
  EvalRun odd = bare;
  // Set by hand, as compute_totals() is not called for this run. One third needs all its digits to
  // survive a round trip, and JSON has no number for NaN.
  odd.totals.pass_rate = 1.0 / 3.0;
  odd.totals.cost = std::numeric_limits<double>::quiet_NaN();
  odd.totals.cost_partial = true;
  return {bare, full, odd};
}

// Gives one line for each outcome: the parse error, the decode error, or "read: " and the
// rewritten text when the input is accepted.
std::string error_of(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  auto r = json::try_decode<EvalRun>(*v);
  return r ? "read: " + json::write(r->to_json()) : r.error();
}

TEST(RecordFixtures, EvalRunsWriteTheStoredTextsAndReadThemBack) {
  std::vector<std::string> now;
  for (const auto& r : samples()) now.push_back(json::write(r.to_json()));
  testing::expect_golden("evals_run.jsonl", now);
  for (const auto& line : testing::golden_lines("evals_run.jsonl")) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << v.error();
    // Compares text instead of fields, so key order and number format count too, and a NaN, which
    // is not equal to itself, cannot upset the comparison.
    EXPECT_EQ(json::write(EvalRun::from_json(*v).to_json()), line);
  }
}

TEST(RecordFixtures, BrokenEvalRunsFailWithTheSameSentences) {
  // The pieces leave out harness, finished_at and results, so that each case can omit them or add
  // a bad value.
  const std::string head = R"("id":"e","suite":"s","suite_version":1,"model":"m")";
  const std::string tail = R"("label":"","app_version":"v","started_at":"t","state":"done")";
  const std::string totals =
      R"("totals":{"passed":0,"total":0,"pass_rate":0,"duration_ms":0,"input_tokens":0,"output_tokens":0,"cost":null,"cost_partial":false})";
  const std::string task =
      R"({"task_id":"t","title":"T","status":"pass","duration_ms":1,"steps":1,"tool_calls":1,"input_tokens":1,"output_tokens":1,"stage":"s","check_output":""})";
  // The cases get further into the record step by step: wrong top-level type, missing fields,
  // unknown harness, empty totals, empty result. The last one holds suite_version twice, 1 from
  // head and then -1, so its outcome also depends on how a repeated key is read.
  const std::vector<std::string> cases = {
      "[]", "{}", "{" + head + "}", "{" + head + R"(,"harness":"vim",)" + tail + "}",
      "{" + head + R"(,"harness":"wren",)" + tail + "}",
      "{" + head + R"(,"harness":"wren",)" + tail + R"(,"results":[],"totals":{}})",
      "{" + head + R"(,"harness":"wren",)" + tail + R"(,"results":[{}],)" + totals + "}",
      "{" + head + R"(,"harness":"wren",)" + tail + R"(,"results":[)" + task + "]," + totals + "}",
      "{" + head + R"(,"harness":"wren",)" + tail + R"(,"finished_at":3,"results":[],)" + totals + "}",
      "{" + head + R"(,"harness":"wren",)" + tail + R"(,"suite_version":-1,"results":[],)" + totals + "}"};
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(error_of(c));
  testing::expect_golden("evals_errors.txt", out);
}

}  // namespace
}  // namespace mv::evals
