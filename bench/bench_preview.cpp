// The dev server's output pump: lines from a child, made valid UTF-8 and scanned (escapes
// removed, the address looked for, kept), against BM_ReadLines, which only reads them.
#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "base/unicode.hpp"
#include "preview/dev.hpp"

namespace {

void BM_DevOutput(benchmark::State& state) {
  const mv::process::Command cmd{.argv = {"seq", "-f", "\x1b[32m  line %g of the dev server\x1b[0m", "1", "100000"}};
  for (auto _ : state) {
    auto c = mv::process::Child::start(cmd);
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      break;
    }
    mv::preview::DevJob job("npm run dev");
    auto out = c->take_stdout();
    while (auto line = out->next()) job.scan(mv::unicode::lossy(line->text));
    c->reap();
    benchmark::DoNotOptimize(job.status(UINT64_MAX).next);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DevOutput)->Unit(benchmark::kMillisecond);

}  // namespace
