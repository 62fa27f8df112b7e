// Writing and reading the JSON forms that every record and setting goes through.
#include <benchmark/benchmark.h>

#include "base/json.hpp"

namespace {

// Measures the two halves of a JSON round trip over the same data: a list of 50 copies of one
// message with a 400-character body and a nested metrics object. Both benchmarks build their list
// before the timed loop. The writing one serializes it on each pass; the parsing one serializes it
// once and times only the reading.
mv::json::Ordered sample_message() {
  mv::json::Ordered m = mv::json::Ordered::object();
  m["role"] = "assistant";
  m["content"] = std::string(400, 'x');
  mv::json::Ordered metrics = mv::json::Ordered::object();
  metrics["eval_count"] = 321;
  metrics["tokens_per_second"] = 41.25;
  metrics["time_to_first_token_ms"] = 180;
  metrics["total_ms"] = 7800;
  m["metrics"] = metrics;
  return m;
}

void BM_WriteMessageList(benchmark::State& state) {
  mv::json::Ordered list = mv::json::Ordered::array();
  for (int i = 0; i < 50; ++i) list.push_back(sample_message());
  for (auto _ : state) benchmark::DoNotOptimize(mv::json::write(list));
}
BENCHMARK(BM_WriteMessageList);

void BM_ParseMessageList(benchmark::State& state) {
  mv::json::Ordered list = mv::json::Ordered::array();
  for (int i = 0; i < 50; ++i) list.push_back(sample_message());
  const std::string text = mv::json::write(list);
  for (auto _ : state) benchmark::DoNotOptimize(mv::json::parse(text));
}
BENCHMARK(BM_ParseMessageList);

}  // namespace
