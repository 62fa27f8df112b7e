// The git runner against git started directly: one quick call, the status listing of a large
// repository, and a branch copy against the bare `git worktree add`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "ship/proc.hpp"
#include "ship/repo.hpp"
#include "threads/copies.hpp"

namespace {

namespace fs = std::filesystem;
using mv::process::Command;

// Runs git with a fixed identity and signing turned off, so that commits do not depend on the
// user's own configuration. The caller's arguments go last because git takes its -c options before
// the subcommand. True means that git both started and exited with success.
bool git_raw(const fs::path& dir, std::vector<std::string> args) {
  Command c;
  c.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = dir;
  c.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
  auto r = mv::process::run(c);
  return r.ok() && r->status.success();
}

// A repository of `files` files over 100 folders, committed; then `changes` of them modified
// and as many new untracked files added.
struct Repo {
  mv::files::TempDir dir;
  fs::path path;
};

// Builds a repository on the first request for a pair of sizes and returns the same one
// afterwards. Benchmarks asking for the same pair therefore share it and must leave it as they
// found it. The reference stays valid as the map grows, since each Repo lives behind its own
// pointer.
Repo& repo(int files, int changes) {
  static std::map<std::pair<int, int>, std::unique_ptr<Repo>> made;
  // Looking up a new pair inserts an empty pointer, so a null slot means not built yet.
  auto& slot = made[{files, changes}];
  if (slot) return *slot;
  auto tmp = mv::files::TempDir::create("mv-bench-git-");
  slot = std::make_unique<Repo>(Repo{std::move(*tmp), {}});
  slot->path = slot->dir.path() / "repo";
  fs::create_directories(slot->path);
  git_raw(slot->path, {"init", "-q", "-b", "main"});
  for (int i = 0; i < files; ++i) {
    // File 205 becomes d5/f205.txt; 10000 files put 100 in each folder.
    fs::path p = slot->path / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "file " << i << "\n";
  }
  git_raw(slot->path, {"add", "-A"});
  git_raw(slot->path, {"commit", "-q", "-m", "first"});
  // Half of changes is modified files and half is new ones: 1000 gives f0 to f499 rewritten and
  // new0 to new499 added, so 1000 status entries. An odd number loses one, 5 giving 2 and 2. The
  // half must not exceed files, or the rewritten names would not be tracked ones.
  for (int i = 0; i < changes / 2; ++i) {
    std::ofstream(slot->path / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt")) << "changed\n";
    std::ofstream(slot->path / ("d" + std::to_string(i % 100)) / ("new" + std::to_string(i) + ".txt")) << "new\n";
  }
  return *slot;
}

void BM_GitRunRevParse(benchmark::State& state) {
  // The repository is built here, before the loop, so its cost is not timed.
  const fs::path dir = repo(10, 0).path;
  for (auto _ : state) {
    auto r = mv::ship::git_run("git", dir, {"rev-parse", "HEAD"});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_GitRunRevParse)->Unit(benchmark::kMillisecond);

// The peer of BM_GitRunRevParse, on the same cached repository, so the gap between the two is what
// git_run adds.
void BM_RawRevParse(benchmark::State& state) {
  Command c{.argv = {"git", "rev-parse", "HEAD"}, .cwd = repo(10, 0).path};
  for (auto _ : state) {
    auto r = mv::process::run(c);
    if (!r.ok() || !r->status.success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_RawRevParse)->Unit(benchmark::kMillisecond);

void BM_StatusEntries10k(benchmark::State& state) {
  const fs::path dir = repo(10000, 1000).path;
  for (auto _ : state) {
    auto r = mv::ship::git_status_entries("git", dir);
    // The count checks the listing against what repo() set up: 500 modified files and 500
    // untracked.
    if (!r.ok() || r->size() != 1000) state.SkipWithError("unexpected status");
  }
}
BENCHMARK(BM_StatusEntries10k)->Unit(benchmark::kMillisecond);

void BM_RawStatus10k(benchmark::State& state) {
  // The output is collected but not parsed into entries, unlike in BM_StatusEntries10k.
  Command c{.argv = {"git", "status", "--porcelain=v2", "-z", "--untracked-files=all"}, .cwd = repo(10000, 1000).path};
  for (auto _ : state) {
    auto r = mv::process::run(c);
    if (!r.ok() || !r->status.success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_RawStatus10k)->Unit(benchmark::kMillisecond);

// Branch copies of a 1000-file repository; each copy is removed again outside the timing.
void BM_MakeRunCopy(benchmark::State& state) {
  const fs::path dir = repo(1000, 0).path;
  // Holds both the application's database and the folder handed to make_run_copy, apart from the
  // shared repository.
  auto data = mv::files::TempDir::create("mv-bench-data-");
  auto st = mv::app::AppState::open(data->path());
  if (!st.ok()) {
    state.SkipWithError(st.error().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(n++);
    auto r = mv::threads::make_run_copy("git", (*st)->db, data->path(), id, dir.string(), "Bench copy");
    state.PauseTiming();
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    else {
      // The worktree goes first, because git refuses to delete a branch that is checked out in
      // one. Both steps are forced, so neither stray files nor an unmerged branch stops them.
      git_raw(dir, {"worktree", "remove", "--force", r->record.path});
      git_raw(dir, {"branch", "-q", "-D", r->record.branch});
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeRunCopy)->Unit(benchmark::kMillisecond);

void BM_RawWorktreeAdd(benchmark::State& state) {
  const fs::path dir = repo(1000, 0).path;
  auto data = mv::files::TempDir::create("mv-bench-wt-");
  int n = 0;
  for (auto _ : state) {
    // The library may call this function several times while it settles on an iteration count, and
    // n restarts at 0 each time. The name mv/raw-0 then comes up again, and `worktree add -b`
    // fails if that branch still exists, so the cleanup below is needed for more than disk space.
    const std::string id = "raw-" + std::to_string(n++);
    const fs::path path = data->path() / id;
    Command c{.argv = {"git", "worktree", "add", "-b", "mv/" + id, path.string(), "HEAD"}, .cwd = dir};
    auto r = mv::process::run(c);
    state.PauseTiming();
    if (!r.ok() || !r->status.success()) state.SkipWithError("worktree add failed");
    git_raw(dir, {"worktree", "remove", "--force", path.string()});
    git_raw(dir, {"branch", "-q", "-D", "mv/" + id});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawWorktreeAdd)->Unit(benchmark::kMillisecond);

}  // namespace
