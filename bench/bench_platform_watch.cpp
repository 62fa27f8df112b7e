// The agent watch: one pass over 50 working runs and 20 approvals against reading its inputs
// alone; the idle watch thread's wake-ups and CPU against the same program without it; the
// tray's menu over 100 passes in which nothing changes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "platform/services.hpp"
#include "runs/approvals.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mv;

struct World {
  explicit World(files::TempDir d) : dir(std::move(d)) {}
  files::TempDir dir;
  std::shared_ptr<app::AppState> state;
  app::StateRegistry states;
};

std::unique_ptr<World> world(std::size_t runs_n, std::size_t approvals_n) {
  auto w = std::make_unique<World>(std::move(files::TempDir::create("mv-bench-platform-").value()));
  w->state = std::move(*app::AppState::open(w->dir.path()));
  runs::register_states(w->states);
  auto live = w->states.get<runs::LiveRuns>();
  for (std::size_t i = 0; i < runs_n; ++i) {
    runs::AgentConfig c;
    c.objective = "Fix the login form's validation and its tests, run " + std::to_string(i);
    auto run = runs::new_live_run("run-" + std::to_string(i), c, "/tmp", nullptr);
    run->with_state([&](runs::RunState& s) {
      s.summary.id = run->id;
      s.summary.objective = c.objective;
      s.summary.state = "running";
      s.summary.started_at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
      if (i < approvals_n)
        s.approvals.emplace("ap-" + std::to_string(i),
                            runs::WaitingApproval{"run_command", "npm test", "2026-01-01T00:01:00Z",
                                                  app::make_later<bool>().second});
    });
    runs::register_live_run(*live, run);
  }
  return w;
}

std::shared_ptr<platform::Services> services(World& w, bool tray) {
  platform::Services::Options o;
  o.state = w.state;
  o.states = &w.states;
  o.tray = tray;
  auto s = platform::Services::start(std::move(o));
  return s.ok() ? *s : nullptr;
}

// The peer: the pass's inputs read, nothing compared or decided.
void BM_WatchInputsOnly(benchmark::State& state) {
  auto w = world(50, 20);
  auto live = w->states.get<runs::LiveRuns>();
  auto decisions = w->states.get<runs::FlowDecisions>();
  for (auto _ : state) {
    auto p = runs::pending_list(*live, *decisions);
    auto r = platform::working_runs(*live);
    benchmark::DoNotOptimize(platform::other_work_count(*w->state, w->states) + p.size() + r.size());
  }
}
BENCHMARK(BM_WatchInputsOnly)->Unit(benchmark::kMicrosecond);

// One whole pass with nothing new (the steady state): inputs, the tray's compare, the decisions.
void BM_WatchPass50Runs20Approvals(benchmark::State& state) {
  auto w = world(50, 20);
  auto s = services(*w, false);
  if (!s) return state.SkipWithError("no services");
  s->watch_pass();
  for (auto _ : state) s->watch_pass();
  s->stop();
}
BENCHMARK(BM_WatchPass50Runs20Approvals)->Unit(benchmark::kMicrosecond);

// The tray is not rebuilt while nothing it shows changes: LayoutUpdated counts the menu's
// revisions raised over 100 quiet passes (its target is 0).
void BM_TrayQuietPasses(benchmark::State& state) {
  auto w = world(7, 2);
  auto s = services(*w, true);
  if (!s || !s->tray()) return state.SkipWithError("no session bus (run under scripts/with-test-session)");
  s->watch_pass();
  const auto before = s->tray()->revision();
  for (auto _ : state)
    for (int i = 0; i < 100; ++i) s->watch_pass();
  state.counters["LayoutUpdated"] = static_cast<double>(s->tray()->revision() - before);
  s->stop();
}
BENCHMARK(BM_TrayQuietPasses)->Iterations(1)->Unit(benchmark::kMillisecond);

// Voluntary context switches of the thread named `name` (its wake-ups), or -1.
long wakeups_of(const std::string& name) {
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(t.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// 20 s of an idle program (50 working runs, nothing changing) with the watch thread running, or
// (arg 0) without it: the thread's wake-ups per second and the process's CPU seconds.
void BM_IdleWatch(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  auto w = world(50, 20);
  auto s = services(*w, false);
  if (!s) return state.SkipWithError("no services");
  if (on) s->start_watch();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long woke = on ? wakeups_of("mv-agent-watch") : 0;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(20));
  state.counters["wakeups_per_s"] = on ? (wakeups_of("mv-agent-watch") - woke) / 20.0 : 0.0;
  state.counters["cpu_ms"] = (process_cpu_seconds() - cpu) * 1000;
  s->stop();
}
BENCHMARK(BM_IdleWatch)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
