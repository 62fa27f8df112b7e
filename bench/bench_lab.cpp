// The lab's store: one new result merged into 300 stored history rows (read both settings,
// put the result first, write both back), the way every successful probe stores its grade.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "lab/results.hpp"

namespace {

mv::lab::LabResult sample(int i) {
  mv::lab::LabResult r;
  r.tool_call = "native";
  r.tokens_per_second = 20 + i % 30;
  r.first_token = 0.8;
  r.context = 32768;
  r.tested = "2026-12-26T10:00:00+00:00";
  r.grade = r.tokens_per_second >= 20 ? "A" : "B";
  return r;
}

void BM_LabRecordResultAt300Rows(benchmark::State& st) {
  auto d = mv::files::TempDir::create("mv-bench-");
  if (!d) std::abort();
  auto s = mv::app::AppState::open(d->path());
  if (!s) std::abort();
  auto& state = **s;
  for (int i = 0; i < 300; ++i) (void)mv::lab::record_result(state, "model-" + std::to_string(i % 40) + ":8b", sample(i));
  int i = 0;
  for (auto _ : st) {
    ++i;
    benchmark::DoNotOptimize(mv::lab::record_result(state, "model-" + std::to_string(i % 40) + ":8b", sample(i)));
  }
}
BENCHMARK(BM_LabRecordResultAt300Rows)->Unit(benchmark::kMicrosecond);

}  // namespace
