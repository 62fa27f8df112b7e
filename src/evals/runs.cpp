#include "evals/runs.hpp"

#include <exception>
#include <string_view>

#include <SQLiteCpp/Statement.h>

namespace mv::evals {

namespace {

constexpr std::string_view kHarnesses[] = {"wren", "claude", "codex", "gemini", "cursor", "opencode", "grok",
                                           "antigravity"};

}  // namespace

EvalRun EvalRun::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  EvalRun run;
  run.model = f.req<std::string>("model");
  run.suite = f.req<std::string>("suite");
  run.state = f.req<std::string>("state");
  if (auto h = f.opt<std::string>("harness")) {
    bool known = false;
    for (auto id : kHarnesses) known = known || id == *h;
    if (!known) throw json::DecodeError("unknown variant `" + *h + "`");
    run.harness = *h;
  }
  if (const json::Ordered* results = f.find("results"); results && !results->is_null()) {
    if (!results->is_array()) json::throw_invalid_type(*results, "a sequence");
    for (const auto& r : *results) {
      const json::Fields rf(r);
      run.results.push_back(TaskResult{rf.opt_or<std::uint64_t>("duration_ms", 0)});
    }
  }
  const json::Ordered totals = f.req<json::Ordered>("totals");
  const json::Fields t(totals);
  run.totals.passed = t.req<std::uint32_t>("passed");
  run.totals.total = t.req<std::uint32_t>("total");
  run.totals.pass_rate = t.req<double>("pass_rate");
  return run;
}

std::vector<EvalRun> list_runs(app::Connection& db) {
  std::vector<EvalRun> runs;
  try {
    SQLite::Statement st(db, "SELECT json FROM eval_runs ORDER BY created_at DESC, rowid DESC");
    while (st.executeStep()) {
      std::string text;
      try {
        text = app::column_text(st, 0);
      } catch (const std::exception&) {
        continue;
      }
      auto doc = json::parse(text);
      if (!doc) continue;
      try {
        runs.push_back(EvalRun::from_json(*doc));
      } catch (const json::DecodeError&) {
        // An unreadable run is skipped.
      }
    }
  } catch (const std::exception&) {
    // A database failure ends the list here.
  }
  return runs;
}

}  // namespace mv::evals
