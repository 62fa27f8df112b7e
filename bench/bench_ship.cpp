// Review and shipping against git started directly: the hunk listing of 1,000 changed files
// and the whole review command against `git diff`, a 500-file ship plan against `git status`
// plus one `git hash-object`, and a 500-file commit through ship execute against `git add` and
// `git commit` by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/json.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "ship/execute.hpp"
#include "ship/plan.hpp"
#include "threads/review.hpp"

namespace {

namespace fs = std::filesystem;
using mv::process::Command;

const std::map<std::string, std::string> kEnv = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};

bool git_raw(const fs::path& dir, std::vector<std::string> args) {
  Command c;
  c.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = dir;
  c.env = kEnv;
  auto r = mv::process::run(c);
  return r.ok() && r->status.success();
}

std::string name(int i) { return "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"; }

// A repository of `files` files of 40 lines, committed, with its identity set in its own config.
struct Repo {
  mv::files::TempDir dir;
  fs::path path;
  std::string head;
};

std::unique_ptr<Repo> make_repo(int files) {
  auto tmp = mv::files::TempDir::create("mv-bench-ship-");
  auto r = std::make_unique<Repo>(Repo{std::move(*tmp), {}, {}});
  r->path = r->dir.path() / "repo";
  fs::create_directories(r->path);
  git_raw(r->path, {"init", "-q", "-b", "main"});
  git_raw(r->path, {"config", "user.name", "Bench"});
  git_raw(r->path, {"config", "user.email", "bench@example.invalid"});
  for (int i = 0; i < files; ++i) {
    fs::create_directories((r->path / name(i)).parent_path());
    std::ofstream f(r->path / name(i));
    for (int l = 0; l < 40; ++l) f << "line " << l << " of file " << i << "\n";
  }
  git_raw(r->path, {"add", "-A"});
  git_raw(r->path, {"commit", "-q", "-m", "first"});
  return r;
}

// Changes one line in the middle of the first `n` files (a different text each round).
void touch_files(const fs::path& root, int n, int round) {
  for (int i = 0; i < n; ++i) {
    std::ofstream f(root / name(i));
    for (int l = 0; l < 40; ++l) f << (l == 20 ? "changed " + std::to_string(round) : "line " + std::to_string(l)) << " of file " << i << "\n";
  }
}

Repo& review_repo() {
  static std::unique_ptr<Repo> r = [] {
    auto made = make_repo(1000);
    touch_files(made->path, 1000, 0);
    return made;
  }();
  return *r;
}

void BM_ReviewHunks1000(benchmark::State& state) {
  Repo& r = review_repo();
  mv::threads::ReviewWorkspace ws;
  ws.repo_root = fs::canonical(r.path).string();
  ws.base = "HEAD";
  for (auto _ : state) {
    auto files = mv::threads::collect_hunks("git", ws);
    if (!files.ok() || files->size() != 1000) state.SkipWithError("unexpected listing");
  }
}
BENCHMARK(BM_ReviewHunks1000)->Unit(benchmark::kMillisecond);

void BM_RawDiff1000(benchmark::State& state) {
  Command c{.argv = {"git", "diff", "-U3", "--no-color", "--no-ext-diff", "--no-renames", "HEAD", "--"},
            .cwd = review_repo().path, .env = kEnv};
  for (auto _ : state) {
    auto r = mv::process::run(c);
    if (!r.ok() || !r->status.success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_RawDiff1000)->Unit(benchmark::kMillisecond);

// The whole review command as the page asks for it, against `git diff -U3 HEAD` on the same
// working copy: a finished in-place run that recorded its 1,000 changed files, read back from the
// store; the workspace's git questions, the diff and the untracked listing, parsing, the path
// checks, and the answer written as the JSON text the transport sends. The two take turns (each
// going first every other round); the counters are the medians of every round.
void BM_ReviewCommandVsGit1000(benchmark::State& state) {
  Repo& r = review_repo();
  auto data = mv::files::TempDir::create("mv-bench-review-data-");
  auto st = mv::app::AppState::open(data->path());
  if (!st.ok()) {
    state.SkipWithError(st.error().c_str());
    return;
  }
  mv::runs::AgentConfig c;
  c.project_path = r.path.string();
  c.model = "m";
  c.objective = "task";
  mv::runs::AgentSessionSummary s;
  s.id = "bench";
  s.objective = c.objective;
  s.model = c.model;
  s.project_path = c.project_path;
  s.state = mv::runs::kDone;
  s.started_at = "2026-01-01T10:00:00+00:00";
  (*st)->db.with([&](mv::app::Connection& db) {
    (void)mv::runs::run_store::apply(db, mv::runs::UpsertRun{c, s});
    for (int i = 0; i < 1000; ++i)
      (void)mv::runs::run_store::apply(
          db, mv::runs::AppendEvent{"bench", s.started_at, mv::runs::event::FileChanged{name(i), "modified"}, i, s});
  });
  mv::runs::LiveRuns live;
  Command git{.argv = {"git", "diff", "-U3", "HEAD"}, .cwd = r.path, .env = kEnv};
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, peer;
  bool ours_first = true;
  // Until the answer's text is ready (written straight as text, as the command answers it).
  auto time_ours = [&] {
    const auto t0 = Clock::now();
    auto list = mv::threads::list_review_hunks(**st, live, "bench");
    if (!list.ok() || list->files.size() != 1000) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(list.ok() ? std::move(*list).write() : std::string());
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  auto time_peer = [&] {
    const auto t0 = Clock::now();
    auto out = mv::process::run(git);
    if (!out.ok() || !out->status.success()) state.SkipWithError("git failed");
    peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (ours_first) time_ours(), time_peer();
    else time_peer(), time_ours();
    ours_first = !ours_first;
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double a = median(ours), b = median(peer);
  state.counters["review_ms"] = a;
  state.counters["git_diff_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_ReviewCommandVsGit1000)->Iterations(41)->Unit(benchmark::kMillisecond);

struct ShipBench {
  std::unique_ptr<Repo> repo;
  mv::files::TempDir data;
  std::shared_ptr<mv::app::AppState> st;
};

ShipBench& plan_bench() {
  static std::unique_ptr<ShipBench> b = [] {
    auto made = make_repo(2000);
    touch_files(made->path, 500, 0);
    auto data = mv::files::TempDir::create("mv-bench-ship-data-");
    auto st = mv::app::AppState::open(data->path());
    return std::make_unique<ShipBench>(ShipBench{std::move(made), std::move(*data), *st});
  }();
  return *b;
}

mv::ship::Req req_of(const fs::path& root, int n) {
  mv::ship::Req req;
  req.project_path = root.string();
  for (int i = 0; i < n; ++i) req.files.push_back(name(i));
  req.branch = "main";
  req.message = "Ship 500 files";
  req.action = "commit";
  return req;
}

void BM_ShipPlan500(benchmark::State& state) {
  ShipBench& b = plan_bench();
  const auto req = req_of(b.repo->path, 500);
  for (auto _ : state) {
    auto p = mv::ship::build_ship_plan(mv::ship::GitPrograms{}, b.st->db, req);
    if (!p.ok()) state.SkipWithError(p.error().c_str());
  }
}
BENCHMARK(BM_ShipPlan500)->Unit(benchmark::kMillisecond);

void BM_RawStatusHashObject500(benchmark::State& state) {
  ShipBench& b = plan_bench();
  Command status{.argv = {"git", "status", "--porcelain=v2", "-z", "--untracked-files=all"}, .cwd = b.repo->path, .env = kEnv};
  Command hash{.argv = {"git", "hash-object", "--"}, .cwd = b.repo->path, .env = kEnv};
  for (int i = 0; i < 500; ++i) hash.argv.push_back(name(i));
  for (auto _ : state) {
    auto s = mv::process::run(status);
    auto h = mv::process::run(hash);
    if (!s.ok() || !h.ok() || !h->status.success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_RawStatusHashObject500)->Unit(benchmark::kMillisecond);

void BM_ShipExecute500(benchmark::State& state) {
  auto repo = make_repo(2000);
  auto data = mv::files::TempDir::create("mv-bench-exec-data-");
  auto st = mv::app::AppState::open(data->path());
  mv::runs::LiveRuns live;
  const auto req = req_of(repo->path, 500);
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    touch_files(repo->path, 500, round++);
    auto plan = mv::ship::build_ship_plan(mv::ship::GitPrograms{}, (*st)->db, req);
    state.ResumeTiming();
    if (!plan.ok()) {
      state.SkipWithError(plan.error().c_str());
      break;
    }
    auto r = mv::ship::execute_ship_plan(**st, live, mv::ship::GitPrograms{}, req, *plan, plan->hash);
    if (!r.ok() || r->error) state.SkipWithError(r.ok() ? r->error->c_str() : r.error().c_str());
  }
}
BENCHMARK(BM_ShipExecute500)->Unit(benchmark::kMillisecond);

void BM_RawAddCommit500(benchmark::State& state) {
  auto repo = make_repo(2000);
  std::vector<std::string> add = {"add", "--"};
  for (int i = 0; i < 500; ++i) add.push_back(name(i));
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    touch_files(repo->path, 500, round++);
    state.ResumeTiming();
    if (!git_raw(repo->path, add) || !git_raw(repo->path, {"commit", "-q", "-m", "Ship 500 files"}))
      state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_RawAddCommit500)->Unit(benchmark::kMillisecond);

}  // namespace
