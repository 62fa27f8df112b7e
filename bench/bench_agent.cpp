// Agent runs: starting a run on its own branch copy against a bare `git worktree add`, undoing
// 1,000 checkpoints against a loop writing the same files, and the flight record of 10k events.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/checkpoints.hpp"
#include "agent/flight.hpp"
#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "runs/busy_guard.hpp"
#include "runs/live_runs.hpp"
#include "ship/proc.hpp"
#include "stored_runs.hpp"
#include "threads/copies.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mv;

// Emitted events are dropped, while the registry and the runtime are real. As runtime_ is declared
// after states_, it is destroyed first, with the registry still in place.
class BenchApp : public app::AppHandle {
 public:
  void emit(const std::string&, const json::Ordered&) override {}
  app::StateRegistry& states() override { return states_; }
  app::Runtime& runtime() override { return runtime_; }

 private:
  app::StateRegistry states_;
  app::Runtime runtime_{app::RuntimeOptions{2, 4}};
};

// The random suffix keeps repeated or simultaneous runs of one benchmark apart. The caller owns
// the folder and removes it at its end.
fs::path bench_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("mv-bench-" + name + "-" + random_hex(4));
  fs::create_directories(d);
  return d;
}

// Aborts when git fails, since a half-made repository or a failed timed command would give a
// meaningless figure.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = ship::git_run("git", dir, args);
  if (!r) std::abort();
}

// A repository with a bare origin and a few hundred files.
fs::path make_repo(const fs::path& root) {
  const fs::path repo = root / "repo";
  fs::create_directories(repo / "src");
  git(repo, {"init", "-q", "-b", "main"});
  // The identity is set in the repository itself, so the commit below works on a machine with no
  // global git identity.
  git(repo, {"config", "user.email", "b@example.com"});
  git(repo, {"config", "user.name", "bench"});
  for (int i = 0; i < 300; ++i) {
    FILE* f = std::fopen((repo / "src" / ("f" + std::to_string(i) + ".c")).c_str(), "w");
    // Each file's text holds its own number, as in "int f7(void) { return 7; }", so git stores 300
    // different blobs and not one shared by all.
    std::fprintf(f, "int f%d(void) { return %d; }\n", i, i);
    std::fclose(f);
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "first"});
  // The origin is made beside the repository, not inside it, and must exist before the push below
  // can give it a main branch.
  git(root, {"init", "-q", "--bare", "-b", "main", (root / "origin.git").string()});
  git(repo, {"remote", "add", "origin", (root / "origin.git").string()});
  git(repo, {"push", "-q", "origin", "main"});
  return repo;
}

void BM_GitWorktreeAdd(benchmark::State& state) {
  const fs::path root = bench_dir("worktree");
  const fs::path repo = make_repo(root);
  int n = 0;
  for (auto _ : state) {
    // The counter gives each pass a new branch and folder, wt0 on b/wt0 and then wt1 on b/wt1,
    // because git refuses to add a branch or a path that is already there.
    const std::string name = "wt" + std::to_string(n++);
    git(repo, {"worktree", "add", "-q", "-b", "b/" + name, (root / name).string(), "HEAD"});
  }
  fs::remove_all(root);
}
// Each pass leaves its worktree behind, so the repository grows as the loop runs. The fixed count
// of 20, shared with the two benchmarks below, keeps that growth the same for all three.
BENCHMARK(BM_GitWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(20);

// The branch copy alone (the git work inside a start), to show where the start's time goes.
void BM_MakeRunCopy(benchmark::State& state) {
  const fs::path root = bench_dir("copy");
  const fs::path repo = make_repo(root);
  auto st = app::AppState::open(root / "data");
  if (!st) std::abort();
  for (auto _ : state) {
    // A new id on each pass asks for a separate copy. The copies pile up until the root is removed
    // after the loop.
    auto copy = threads::make_run_copy("git", (*st)->db, (*st)->data_dir, uuid_v4(), repo.string(), "Add a footer");
    if (!copy) state.SkipWithError(copy.error().c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_MakeRunCopy)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AgentStartOwnBranch(benchmark::State& state) {
  const fs::path root = bench_dir("start");
  const fs::path repo = make_repo(root);
  auto app = std::make_shared<BenchApp>();
  auto st = app::AppState::open(root / "data");
  if (!st) std::abort();
  // start_run is handed just the app handle and the config, so the database state, the run states
  // and the workers must all be registered before the first start.
  app->states().manage(*st);
  runs::register_states(app->states());
  auto workers = std::make_shared<agent::AgentWorkers>();
  std::atomic<int> ended{0};
  // Stands in for the model: the run is marked done at once, so the figure is about starting and
  // not about an agent's work. The status is pushed before the count goes up, so a counted run
  // already has its final status.
  workers->builtin = [&](const runs::LiveRunPtr& run, const agent::ModelTarget&) {
    runs::push_event(*run, runs::event::Status{runs::kDone});
    ++ended;
  };
  app->states().manage(workers);
  runs::AgentConfig c;
  c.project_path = repo.string();
  c.model = "qwen3";
  c.objective = "Add a footer";
  c.access = runs::AccessMode::auto_;
  // Makes the start include the branch copy that BM_MakeRunCopy times alone, so the two figures
  // can be compared.
  c.own_branch = true;
  int started = 0;
  for (auto _ : state) {
    auto id = agent::start_run(app, c, nullptr);
    if (!id) state.SkipWithError(id.error().c_str());
    ++started;
  }
  while (ended.load() < started) usleep(1000);
  // The runtime stops before the folder goes, because the database and the branch copies its work
  // uses lie under root.
  app->runtime().stop();
  fs::remove_all(root);
}
BENCHMARK(BM_AgentStartOwnBranch)->Unit(benchmark::kMillisecond)->Iterations(20);

// One count drives the scribbling, the write loop and the checks on how many files an undo
// restored.
constexpr int kFiles = bench::kUndoFiles;
const std::string& kOriginal = bench::undo_original();

// Mode "w" creates the files on the first pass and cuts them to these 18 bytes on later ones, so
// each pass starts from the same contents. The names f0.txt, f1.txt and so on must match those the
// write loop opens.
void scribble(const fs::path& dir) {
  for (int i = 0; i < kFiles; ++i) {
    FILE* f = std::fopen((dir / ("f" + std::to_string(i) + ".txt")).c_str(), "w");
    std::fputs("changed by the run", f);
    std::fclose(f);
  }
}

void BM_WriteLoop1000x4KiB(benchmark::State& state) {
  const fs::path dir = bench_dir("loop");
  for (auto _ : state) {
    // Scribbling is setup and stays out of the timing. Without it, later passes would write over
    // files that already hold the original text.
    state.PauseTiming();
    scribble(dir);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      // Opens, truncates and writes in place, with no temporary file, rename or sync, which makes
      // this a low baseline for the undo benchmarks.
      int fd =
          ::open((dir / ("f" + std::to_string(i) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (::write(fd, kOriginal.data(), kOriginal.size()) < 0) std::abort();
      ::close(fd);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteLoop1000x4KiB)->Unit(benchmark::kMillisecond);

void BM_UndoAllLive1000x4KiB(benchmark::State& state) {
  const fs::path dir = bench_dir("undo");
  auto run = runs::new_live_run("bench", runs::AgentConfig{}, dir.string(), nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    scribble(dir);
    // One live run serves all passes, so its checkpoints are set anew and its events and meter
    // cleared each time. Otherwise what one pass left in the run would carry over into the next.
    run->with_state([&](runs::RunState& s) {
      s.checkpoints = bench::undo_checkpoints(dir);
      s.events.clear();
      s.meter = {};
    });
    state.ResumeTiming();
    auto r = agent::undo_live(*run);
    if (r.restored.size() != kFiles) state.SkipWithError("not all restored");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UndoAllLive1000x4KiB)->Unit(benchmark::kMillisecond);

void BM_UndoAllStored1000x4KiB(benchmark::State& state) {
  const fs::path root = bench_dir("undo-stored");
  const fs::path dir = root / "project";
  // The project sits beside the data folder, which keeps the database files out of the tree being
  // undone.
  fs::create_directories(dir);
  auto st = app::AppState::open(root / "data");
  if (!st) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    scribble(dir);
    // The run is stored again under the same id with the clock paused. undo_stored gets only the
    // state and that id, so its time includes reading the run back as well as writing the files.
    bench::store_undo_run(**st, "bench", dir);
    state.ResumeTiming();
    auto r = agent::undo_stored(**st, "bench");
    if (!r || r->restored.size() != kFiles) state.SkipWithError("not all restored");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_UndoAllStored1000x4KiB)->Unit(benchmark::kMillisecond);

using mv::bench::flight_events;

void BM_Flight10kEvents(benchmark::State& state) {
  const auto events = flight_events(10000);
  std::vector<usage::UsageRow> rows(2000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The times rise by 5 a row, so the last of the 2,000 rows is 9,995 after the first and the
    // rows are already in time order.
    rows[i].at = 1767261600 + static_cast<std::int64_t>(i * 5);
    rows[i].input = 100;
    rows[i].output = 10;
    rows[i].cost = 0.001;
    rows[i].cost_source = usage::CostSource::listed;
  }
  // The events and rows are made once outside the loop, so only the build is timed. DoNotOptimize
  // keeps the compiler from dropping a result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(agent::flight::build(events, runs::Harness::wren, rows));
}
BENCHMARK(BM_Flight10kEvents)->Unit(benchmark::kMillisecond);

// The whole command on a stored run: the run and its 10k events read from the database, then built.
void BM_AgentFlightStored10k(benchmark::State& state) {
  const fs::path root = bench_dir("flight");
  auto st = app::AppState::open(root / "data");
  if (!st) std::abort();
  mv::bench::store_flight_run(**st, "bench");
  // Left empty, so the run can be found only in the database.
  runs::LiveRuns live;
  // The time of /0 less that of /1 is roughly what the command spends on everything but loading
  // the events.
  const bool only_load = state.range(0) == 1;
  for (auto _ : state) {
    if (only_load) {
      benchmark::DoNotOptimize(
          (*st)->db.with([](app::Connection& db) { return runs::run_store::load_events(db, "bench"); }));
      continue;
    }
    auto r = agent::flight::agent_flight(**st, live, "bench");
    // The floor is below the 10k stored events, which leaves room for events that make no step of
    // their own and still catches an empty or badly cut record.
    if (!r || r->steps.size() < 8000) state.SkipWithError("no record");
  }
  fs::remove_all(root);
}
// /0: the command; /1: only reading the events back.
BENCHMARK(BM_AgentFlightStored10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
