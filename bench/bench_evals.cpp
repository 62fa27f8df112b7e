// Evals: a sandboxed check against a bare one, the check runner's own overhead, listing stored
// runs and comparing two large runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/database.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sandbox.hpp"
#include "evals/compare.hpp"
#include "evals/runs.hpp"
#include "evals/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  static mv::files::TempDir dir = std::move(mv::files::TempDir::create("mv-bench-evals-").value());
  return dir.path();
}

std::vector<std::string> sandboxed(const std::vector<std::string>& argv) {
  mv::sandbox::Profile p;
  p.work = scratch();
  p.private_tmp = {"/tmp"};
  p.env = {{"PATH", "/usr/bin:/bin"}};
  return mv::sandbox::wrap(p, argv);
}

// The peer: `sh -c true` started and reaped bare.
void BM_ShTrueBare(benchmark::State& state) {
  const mv::process::Command cmd{.argv = {"sh", "-c", "true"}};
  for (auto _ : state) {
    auto r = mv::process::run(cmd);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_ShTrueBare)->Unit(benchmark::kMillisecond);

// The same inside bubblewrap's confinement.
void BM_ShTrueSandboxed(benchmark::State& state) {
  if (!mv::sandbox::available()) {
    state.SkipWithError("bwrap does not work here");
    return;
  }
  const mv::process::Command cmd{.argv = sandboxed({"sh", "-c", "true"})};
  for (auto _ : state) {
    auto r = mv::process::run(cmd);
    if (!r.ok() || !r->status.success()) state.SkipWithError("the sandboxed shell failed");
  }
}
BENCHMARK(BM_ShTrueSandboxed)->Unit(benchmark::kMillisecond);

// run_check of `true`: the output file, the environment, the poll and the read-back on top.
void BM_RunCheckTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = mv::evals::sandbox::run_check(scratch().string(), "true", std::chrono::seconds(60));
    if (!out.passed) state.SkipWithError(out.output.c_str());
  }
}
BENCHMARK(BM_RunCheckTrue)->Unit(benchmark::kMillisecond);

mv::evals::EvalRun big_run(const std::string& id, std::size_t tasks, std::size_t output, int salt) {
  mv::evals::EvalRun r;
  r.id = id;
  r.suite = "core";
  r.started_at = "2027-01-01T00:00:" + std::to_string(10 + salt % 50) + "Z";
  r.state = "done";
  for (std::size_t i = 0; i < tasks; ++i) {
    mv::evals::TaskResult t;
    t.task_id = "task-" + std::to_string(i);
    t.title = "Task " + std::to_string(i);
    t.status = (i + salt) % 3 ? "pass" : "fail";
    t.duration_ms = 1000 + i * 7 + salt;
    t.input_tokens = 1000 + i;
    t.cost = 0.001 * static_cast<double>(i);
    t.check_output = std::string(output, 'o');
    r.results.push_back(t);
  }
  r.totals = mv::evals::compute_totals(r.results);
  return r;
}

// eval_list over 100 stored runs of 10 tasks with 2 KiB check outputs.
void BM_EvalList100(benchmark::State& state) {
  const fs::path dir = scratch() / "list";
  fs::create_directories(dir);
  auto db = mv::app::db_open(dir);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  for (int i = 0; i < 100; ++i) (void)mv::evals::save_run(**db, big_run("run-" + std::to_string(i), 10, 2048, i));
  for (auto _ : state) {
    auto runs = mv::evals::list_runs(**db);
    if (runs.size() != 100) state.SkipWithError("runs went missing");
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(BM_EvalList100)->Unit(benchmark::kMillisecond);

// The peer of the listing: the same 100 texts only parsed (strictly, as the store reads them).
void BM_EvalListParseOnly(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i)
    texts.push_back(mv::json::write(big_run("run-" + std::to_string(i), 10, 2048, i).to_json()));
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto doc = mv::json::parse(t, mv::json::ParseOptions{.refuse_duplicates = true});
      benchmark::DoNotOptimize(doc);
    }
  }
}
BENCHMARK(BM_EvalListParseOnly)->Unit(benchmark::kMillisecond);

// A database holding two 500-task runs "a" and "b".
std::unique_ptr<mv::app::Connection> two_runs(const std::string& name) {
  const fs::path dir = scratch() / name;
  fs::create_directories(dir);
  auto db = mv::app::db_open(dir);
  if (!db) return nullptr;
  (void)mv::evals::save_run(**db, big_run("a", 500, 0, 1));
  (void)mv::evals::save_run(**db, big_run("b", 500, 0, 2));
  return std::move(*db);
}

// eval_compare of two stored 500-task runs (both read from the database, then compared).
void BM_EvalCompare500(benchmark::State& state) {
  auto db = two_runs("compare");
  if (!db) {
    state.SkipWithError("the database did not open");
    return;
  }
  for (auto _ : state) {
    auto c = mv::evals::compare(*db, "a", "b");
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_EvalCompare500)->Unit(benchmark::kMillisecond);

// Its peer: the two stored runs only read back.
void BM_EvalGetTwo500(benchmark::State& state) {
  auto db = two_runs("compare-peer");
  if (!db) {
    state.SkipWithError("the database did not open");
    return;
  }
  for (auto _ : state) {
    auto a = mv::evals::get_run(*db, "a");
    auto b = mv::evals::get_run(*db, "b");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_EvalGetTwo500)->Unit(benchmark::kMillisecond);

}  // namespace
