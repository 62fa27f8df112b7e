// The usage summary over 100k rows against SQLite running the same grouped query by itself.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "usage/local_time.hpp"
#include "usage/summary.hpp"
#include "usage_fixture.hpp"

namespace {

using mv::app::AppState;
using mv::app::Connection;

// The 100k rows of usage_fixture.hpp, in a database of their own.
struct UsageFixture {
  std::filesystem::path dir;
  std::shared_ptr<AppState> state;
  mv::usage::LocalNow now;

  static UsageFixture& get() {
    static UsageFixture f = [] {
      UsageFixture f;
      std::string tmpl = (std::filesystem::temp_directory_path() / "mv-bench-usage-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      f.dir = tmpl;
      static const std::filesystem::path made = f.dir;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
      });
      auto st = AppState::open(f.dir);
      if (!st) std::abort();
      f.state = *st;
      f.now = mv::usage::local_now();
      mv::bench::fill_usage_100k(*f.state, f.now);
      return f;
    }();
    return f;
  }
};

void BM_UsageSummary100k(benchmark::State& st) {
  auto& f = UsageFixture::get();
  for (auto _ : st) {
    auto s = f.state->db.with([&](Connection& db) { return mv::usage::summary(db, f.now); });
    if (!s) st.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_UsageSummary100k)->Unit(benchmark::kMillisecond);

// A setting written while another thread runs the usage summary over the 100k rows without a
// pause: the write must not wait for the summary. Reports the write's median and 99th percentile
// (and the summaries finished meanwhile); the figure to hold is p99 under 5 ms. Arg 1 runs the
// summary on the write connection instead, as it once did, to show what the read connection saves.
void BM_SetSettingDuringSummary100k(benchmark::State& st) {
  const bool on_write_connection = st.range(0) == 1;
  auto& f = UsageFixture::get();
  std::atomic<bool> stop{false};
  std::atomic<long> summaries{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (on_write_connection) {
        auto s = f.state->db.with([&](Connection& db) { return mv::usage::summary(db, mv::usage::local_now()); });
        benchmark::DoNotOptimize(s);
      } else {
        auto s = mv::usage::usage_summary(*f.state);
        benchmark::DoNotOptimize(s);
      }
      summaries.fetch_add(1);
    }
  });
  while (summaries.load() == 0) std::this_thread::yield();
  std::vector<double> ms;
  long i = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ok = f.state->settings_set("bench_during_summary", mv::json::Value(++i));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) st.SkipWithError(ok.error().c_str());
  }
  stop = true;
  reader.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    st.counters["p50_ms"] = ms[ms.size() / 2];
    st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    st.counters["max_ms"] = ms.back();
    st.counters["summaries"] = static_cast<double>(summaries.load());
  }
}
BENCHMARK(BM_SetSettingDuringSummary100k)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();

// The peer: SQLite's C interface running the summary's grouped query over the same rows and
// reading every column of every group, prepared once.
void BM_SqliteGroupedScan100k(benchmark::State& st) {
  auto& f = UsageFixture::get();
  const mv::bench::SummaryBounds bounds = mv::bench::summary_bounds(f.now);
  f.state->db.with([&](Connection& db) {
    sqlite3* h = db.getHandle();
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(h, mv::usage::kSummaryQuery, -1, &q, nullptr) != SQLITE_OK) {
      st.SkipWithError(sqlite3_errmsg(h));
      return;
    }
    for (auto _ : st) {
      sqlite3_bind_text(q, 1, bounds.read_from.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(q, 2, bounds.model_from);
      std::int64_t sink = 0;
      while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < 12; ++c) sink += sqlite3_column_bytes(q, c) + sqlite3_column_int64(q, c);
      }
      sqlite3_reset(q);
      benchmark::DoNotOptimize(sink);
    }
    sqlite3_finalize(q);
  });
}
BENCHMARK(BM_SqliteGroupedScan100k)->Unit(benchmark::kMillisecond);

}  // namespace
