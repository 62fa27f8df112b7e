#pragma once
// The usage summary's benchmark rows, shared by bench_usage.cpp (in process) and
// bench/programs/usage_fixture.cpp (for bench/usage_vs_sqlite3.sh), so both read the same rows.
#include <cstdint>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "usage/local_time.hpp"
#include "usage/summary.hpp"

namespace mv::bench {

// 100,000 rows over the 30 days before NOW: 24 models of 4 providers, all six cost sources.
inline void fill_usage_100k(app::AppState& state, const usage::LocalNow& now) {
  const char* sources[] = {"local", "reported", "computed", "listed", "openrouter", "unpriced"};
  state.db.with([&](app::Connection& db) {
    db.exec("BEGIN");
    SQLite::Statement ins(db,
                          "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, "
                          "cost_source, api_equivalent, ref, cached, price_as_of) "
                          "VALUES (?1, ?2, ?3, 'chat', ?4, ?5, ?6, ?7, ?8, ?9, ?10, '', 0, ?11)");
    for (int i = 0; i < 100'000; ++i) {
      const std::int64_t at = now.unix_seconds - (static_cast<std::int64_t>(i) * 2593) % (30 * 86'400);
      const std::string src = sources[i % 6];
      ins.bind(1, "row-" + std::to_string(i));
      ins.bind(2, at);
      ins.bind(3, usage::day_text(usage::local_day_number(usage::local_at(at))));
      ins.bind(4, "p" + std::to_string(i % 4));
      ins.bind(5, "p" + std::to_string(i % 4) + "::model-" + std::to_string(i % 24));
      ins.bind(6, 100 + i % 900);
      ins.bind(7, 50 + i % 400);
      if (src == "unpriced") ins.bind(8);
      else ins.bind(8, 0.0001 * (i % 50));
      ins.bind(9, src);
      ins.bind(10, i % 10 == 0 ? 1 : 0);
      ins.bind(11, src == "listed" || src == "openrouter" ? "2026-11-07" : "");
      ins.exec();
      ins.reset();
    }
    db.exec("COMMIT");
    db.exec("ANALYZE");
  });
}

// The summary's two parameters at NOW: the first day read (35 days back) and the start of the
// model window (a week back).
struct SummaryBounds {
  std::string read_from;
  std::int64_t model_from = 0;
};

inline SummaryBounds summary_bounds(const usage::LocalNow& now) {
  return {usage::day_text(usage::local_day_number(now) - 35), now.unix_seconds - 604'800};
}

}  // namespace mv::bench
