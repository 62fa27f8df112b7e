// Agent runs: events through push_event into the run store against SQLite's own rate for the
// same rows, reading a stored 10k-event run against a bare select-and-parse loop, and the busy
// check over 50 live runs.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "runs/internal/store.hpp"
#include "runs/live_runs.hpp"
#include "runs/sessions.hpp"
#include "runs/store.hpp"
#include "stored_runs.hpp"

namespace {

using namespace mv;

struct Fixture {
  files::TempDir dir;
  std::shared_ptr<app::AppState> state;

  static Fixture make() {
    auto d = files::TempDir::create("mv-bench-runs-");
    if (!d) std::abort();
    auto s = app::AppState::open(d->path());
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      std::abort();
    }
    return Fixture{std::move(*d), *s};
  }
};

runs::AgentConfig bench_config() { return mv::bench::big_run_config(); }

runs::AgentEvent bench_event(std::uint64_t i) { return mv::bench::step_text(i); }

constexpr int kEventsPerRun = 400;

// `runs` live runs, each pushing kEventsPerRun events from its own thread through the program's
// store callable (the run time's blocking pool); timed until the store holds every event.
void BM_PushEventToStore(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto f = Fixture::make();
  app::Runtime rt({1, 8});
  std::weak_ptr<app::AppState> weak = f.state;
  int round = 0;
  for (auto _ : st) {
    std::vector<runs::LiveRunPtr> live;
    const std::string prefix = "run-" + std::to_string(round++) + "-";
    for (int r = 0; r < n; ++r) {
      auto run = runs::new_live_run(prefix + std::to_string(r), bench_config(), "/w/p", nullptr);
      runs::attach_store(*run, weak, [&rt](std::function<void()> t) { rt.blocking(std::move(t)); });
      live.push_back(run);
    }
    std::vector<std::thread> threads;
    for (auto& run : live)
      threads.emplace_back([run] {
        for (int i = 0; i < kEventsPerRun; ++i) runs::push_event(*run, bench_event(static_cast<std::uint64_t>(i)));
      });
    for (auto& t : threads) t.join();
    // Every run's summary reaches the last event's seq once all its events are stored.
    for (;;) {
      const std::int64_t done = f.state->db.with([&](app::Connection& db) {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM agent_runs WHERE id LIKE ?1 AND last_seq = ?2");
        q.bind(1, prefix + "%");
        q.bind(2, kEventsPerRun - 1);
        q.executeStep();
        return q.getColumn(0).getInt64();
      });
      if (done == n) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  st.SetItemsProcessed(st.iterations() * n * kEventsPerRun);
}
BENCHMARK(BM_PushEventToStore)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// VmRSS of this process, in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Ten finished runs of 100 000 events each, kept registered as the program keeps them until they
// are deleted: the resident size after the first and after the tenth. Arg 1: the program's store
// (written events leave the run); arg 0, the peer: a store that writes the same rows while the
// run keeps every event in memory.
void BM_TenFinishedRunsRss(benchmark::State& st) {
  const bool program = st.range(0) != 0;
  constexpr int kEvents = 100000;
  double first = 0, tenth = 0;
  for (auto _ : st) {
    auto f = Fixture::make();
    app::Runtime rt({1, 4});
    std::weak_ptr<app::AppState> weak = f.state;
    runs::LiveRuns registry;
    for (int r = 0; r < 10; ++r) {
      auto run = runs::new_live_run("ten-" + std::to_string(r), bench_config(), "/w/p", nullptr);
      const auto exec = [&rt](std::function<void()> t) { rt.blocking(std::move(t)); };
      if (program) runs::attach_store(*run, weak, exec);
      else runs::attach_store(*run, runs::run_store::make_store_callable(weak, exec));
      registry.insert(run);
      for (int i = 0; i < kEvents; i += 256) {
        std::vector<runs::AgentEvent> batch;
        for (int k = i; k < std::min(kEvents, i + 256); ++k)
          batch.push_back(bench_event(static_cast<std::uint64_t>(k)));
        runs::push_events(*run, std::move(batch));
      }
      runs::push_event(*run, runs::event::Status{runs::kDone});
      run->finished.store(true);
      for (;;) {
        const std::int64_t last = f.state->db.with([&](app::Connection& db) {
          SQLite::Statement q(db, "SELECT last_seq FROM agent_runs WHERE id = ?1");
          q.bind(1, run->id);
          return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{-1};
        });
        if (last == kEvents) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (r == 0) first = rss_mib();
    }
    tenth = rss_mib();
  }
  st.counters["rss_after_first_MiB"] = first;
  st.counters["rss_after_tenth_MiB"] = tenth;
  st.counters["growth_MiB"] = tenth - first;
}
BENCHMARK(BM_TenFinishedRunsRss)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// SQLite's own rate for the same rows: the same insert and update per event, one transaction
// each, statements prepared once, on the same kind of file and journal mode.
void BM_BareSqliteEvents(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto f = Fixture::make();
  int round = 0;
  for (auto _ : st) {
    std::vector<runs::LiveRunPtr> live;
    for (int r = 0; r < n; ++r) {
      auto run =
          runs::new_live_run("run-" + std::to_string(round) + "-" + std::to_string(r), bench_config(), "/w/p", nullptr);
      f.state->db.with([&](app::Connection& db) {
        (void)runs::run_store::apply(db, runs::UpsertRun{run->config, runs::run_snapshot(*run).summary});
      });
      live.push_back(run);
    }
    ++round;
    const std::string summary = runs::run_snapshot(*live[0]).summary.serialize();
    f.state->db.with([&](app::Connection& db) {
      SQLite::Statement ins(db, "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES (?1,?2,?3,?4)");
      SQLite::Statement upd(db,
                            "UPDATE agent_runs SET summary = ?2, state = ?3, updated_at = ?4, last_seq = ?5 "
                            "WHERE id = ?1 AND last_seq < ?5");
      for (int i = 0; i < kEventsPerRun; ++i) {
        const std::string event = bench_event(static_cast<std::uint64_t>(i)).serialize();
        for (const auto& run : live) {
          const std::string now = time::now_rfc3339();
          SQLite::Transaction tx(db);
          ins.reset();
          ins.bind(1, run->id);
          ins.bind(2, i);
          ins.bind(3, now);
          ins.bind(4, event);
          ins.exec();
          upd.reset();
          upd.bind(1, run->id);
          upd.bind(2, summary);
          upd.bind(3, "running");
          upd.bind(4, now);
          upd.bind(5, i);
          upd.exec();
          tx.commit();
        }
      }
    });
  }
  st.SetItemsProcessed(st.iterations() * n * kEventsPerRun);
}
BENCHMARK(BM_BareSqliteEvents)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stored run of 10 000 events: tool calls, results, notes and file changes.
Fixture stored_10k() {
  auto f = Fixture::make();
  mv::bench::store_big_run(f.state);
  return f;
}

void BM_AgentGet10k(benchmark::State& st) {
  auto f = stored_10k();
  runs::LiveRuns none;
  for (auto _ : st) {
    auto s = runs::get_session(*f.state, none, "big");
    if (!s || s->events.size() != 10000) std::abort();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AgentGet10k)->Unit(benchmark::kMillisecond);

void BM_BareSelectParse10k(benchmark::State& st) {
  auto f = stored_10k();
  for (auto _ : st) {
    std::vector<std::pair<std::string, json::Ordered>> out;
    f.state->db.with([&](app::Connection& db) {
      SQLite::Statement q(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 ORDER BY seq");
      q.bind(1, "big");
      while (q.executeStep()) {
        auto v = json::parse(q.getColumn(1).getString());
        out.emplace_back(q.getColumn(0).getString(), std::move(*v));
      }
    });
    if (out.size() != 10000) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareSelectParse10k)->Unit(benchmark::kMillisecond);

void BM_FolderHasActiveRun50(benchmark::State& st) {
  runs::LiveRuns reg;
  for (int i = 0; i < 50; ++i)
    runs::register_live_run(reg, runs::new_live_run("r" + std::to_string(i), bench_config(),
                                                    "/nonexistent/w/project" + std::to_string(i), nullptr));
  const std::string folder = "/tmp";
  for (auto _ : st) benchmark::DoNotOptimize(runs::folder_has_active_run(reg, folder));
}
BENCHMARK(BM_FolderHasActiveRun50)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The store's own apply of the same AppendEvent rows on the calling thread (no queue, no pool).
void BM_ApplyAppendEvent(benchmark::State& st) {
  auto f = Fixture::make();
  auto run = mv::runs::new_live_run("direct", bench_config(), "/w/p", nullptr);
  const auto summary = mv::runs::run_snapshot(*run).summary;
  f.state->db.with([&](mv::app::Connection& db) {
    (void)mv::runs::run_store::apply(db, mv::runs::UpsertRun{run->config, summary});
  });
  std::int64_t seq = 0;
  for (auto _ : st) {
    f.state->db.with([&](mv::app::Connection& db) {
      (void)mv::runs::run_store::apply(
          db, mv::runs::AppendEvent{"direct", mv::time::now_rfc3339(), bench_event(seq), seq, summary});
    });
    ++seq;
  }
}
BENCHMARK(BM_ApplyAppendEvent)->Unit(benchmark::kMicrosecond);
}  // namespace

namespace {
// push_event alone: summary, event list and meter, with no store attached.
void BM_PushEventNoStore(benchmark::State& st) {
  auto run = mv::runs::new_live_run("bare", bench_config(), "/w/p", nullptr);
  std::uint64_t i = 0;
  for (auto _ : st) mv::runs::push_event(*run, bench_event(i++));
}
BENCHMARK(BM_PushEventNoStore)->Unit(benchmark::kMicrosecond);
}  // namespace
