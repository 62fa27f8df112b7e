// The agent watch: one pass over 50 working runs and 20 approvals against reading its inputs
// alone; the real program idle with the watch loop on against the same with it off; the tray's
// menu over 100 passes in which nothing changes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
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

// The real program idle in browser mode, the watch loop on against the same program with it off
// (MV_BENCH_NO_AGENT_WATCH=1), both started side by side and measured over the same 20 s: each
// one's CPU time (every thread's run time from /proc/<pid>/task/*/schedstat), the ratio, and the
// watch thread's wake-ups per second and its own run time.
struct Idle {
  fs::path home;
  std::optional<process::Child> child;
  std::optional<process::LineReader> out;  // kept open: the program may still write to it
};

std::optional<Idle> start_idle(const std::string& tag, bool watch, std::string& error) {
  Idle p;
  p.home = fs::temp_directory_path() / ("mv-bench-idle-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(p.home);
  process::Command cmd{.argv = {MV_PROGRAM_PATH, "--serve", "--port", "0"},
                       .env = {{"HOME", p.home.string()},
                               {"XDG_DATA_HOME", (p.home / "data").string()},
                               {"XDG_CONFIG_HOME", (p.home / "config").string()},
                               {"MORROWVANE_NO_BROWSER", "1"}},
                       .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
                       .err = process::Stderr::null};
  if (!watch) cmd.env["MV_BENCH_NO_AGENT_WATCH"] = "1";
  auto child = process::Child::start(cmd);
  if (!child) {
    error = child.error();
    return std::nullopt;
  }
  p.out = child->take_stdout();
  p.child.emplace(std::move(*child));
  auto line = p.out->read_line(std::chrono::seconds(60));
  if (line.status != process::ReadStatus::line || !line.line.text.starts_with("Morrowvane is ready at ")) {
    error = "the program printed no ready line";
    return p;
  }
  return p;
}

void stop_idle(Idle& p) {
  if (p.child) {
    p.child->signal(SIGTERM);
    p.child->reap();
  }
  std::error_code ec;
  fs::remove_all(p.home, ec);
}

// One thread's figure: its run time in ns (schedstat) or, with `name`, its voluntary switches
// when its name is `name` (else -1).
struct TaskFigures {
  double run_ns = 0;
  long watch_wakeups = -1;
  double watch_run_ns = 0;  // the watch thread's own run time
};
TaskFigures task_figures(pid_t pid) {
  TaskFigures out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(t.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) out.run_ns += ns;
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != "mv-agent-watch") continue;
    out.watch_run_ns = ns;
    std::ifstream status(t.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) out.watch_wakeups = std::stol(line.substr(24));
  }
  return out;
}

void BM_IdleProgramWatch(benchmark::State& state) {
  std::string error;
  auto on = start_idle("on", true, error);
  auto off = error.empty() ? start_idle("off", false, error) : std::nullopt;
  auto end = [&] {
    if (on) stop_idle(*on);
    if (off) stop_idle(*off);
  };
  if (!error.empty()) {
    end();
    return state.SkipWithError(error.c_str());
  }
  // Past the start's own work (the first passes, the price look-up's thread, the sweep).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const TaskFigures on0 = task_figures(on->child->pid()), off0 = task_figures(off->child->pid());
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(20));
  const TaskFigures on1 = task_figures(on->child->pid()), off1 = task_figures(off->child->pid());
  end();
  if (on0.watch_wakeups < 0 || off0.watch_wakeups >= 0) return state.SkipWithError("the watch thread is not where it should be");
  const double cpu_on = (on1.run_ns - on0.run_ns) / 1e6, cpu_off = (off1.run_ns - off0.run_ns) / 1e6;
  state.counters["cpu_on_ms"] = cpu_on;
  state.counters["cpu_off_ms"] = cpu_off;
  state.counters["ratio"] = cpu_off > 0 ? cpu_on / cpu_off : 0;
  state.counters["wakeups_per_s"] = (on1.watch_wakeups - on0.watch_wakeups) / 20.0;
  state.counters["watch_thread_ms"] = (on1.watch_run_ns - on0.watch_run_ns) / 1e6;
}
BENCHMARK(BM_IdleProgramWatch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
