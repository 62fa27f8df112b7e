// Starting and reaping children, and moving output through their pipes.
#include <benchmark/benchmark.h>

#include "base/process.hpp"

namespace {

using mv::process::Command;

// One start, wait and reap of a program that does nothing.
void BM_RunTrue(benchmark::State& state) {
  const Command cmd{.argv = {"/bin/true"}};
  for (auto _ : state) {
    auto r = mv::process::run(cmd);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

// Input written and output read at once through `cat`.
void BM_RunCatRoundTrip(benchmark::State& state) {
  mv::process::RunLimits limits;
  limits.input = std::string(static_cast<std::size_t>(state.range(0)), 'x');
  const Command cmd{.argv = {"cat"}};
  for (auto _ : state) {
    auto r = mv::process::run(cmd, limits);
    if (!r.ok() || r->out.size() != limits.input->size()) state.SkipWithError("cat lost bytes");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunCatRoundTrip)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Lines read one by one from a child that prints many short ones.
void BM_ReadLines(benchmark::State& state) {
  const Command cmd{.argv = {"seq", "1", "100000"}};
  for (auto _ : state) {
    auto c = mv::process::Child::start(cmd);
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      break;
    }
    auto out = c->take_stdout();
    std::size_t n = 0;
    while (out->next()) ++n;
    c->reap();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

}  // namespace
