// The agent arena against git started from a shell: the capture of a worktree's changes (2,000
// changed files, a 10 MB patch) against its git commands run by sh, a three-worktree start on
// 10,000 files against three `git worktree add`, and the arena list at 50 records against the
// same texts parsed alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "arena_agents/capture.hpp"
#include "arena_agents/git.hpp"
#include "arena_agents/start.hpp"
#include "arena_agents/store.hpp"
#include "base/files.hpp"
#include "base/process.hpp"

namespace {

namespace fs = std::filesystem;
using mv::process::Command;

bool sh(const fs::path& dir, const std::string& script) {
  Command c{.argv = {"sh", "-c", script}, .cwd = dir};
  c.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
  c.out = mv::process::Stdout::null;
  auto r = mv::process::run(c);
  return r.ok() && r->status.success();
}

struct Project {
  mv::files::TempDir dir;
  fs::path repo;
};

// `files` committed files over 100 folders, each `lines` lines long.
std::unique_ptr<Project> project(int files, int lines) {
  auto tmp = mv::files::TempDir::create("mv-bench-arena-");
  auto p = std::make_unique<Project>(Project{std::move(*tmp), {}});
  p->repo = p->dir.path() / "repo";
  for (int i = 0; i < files; ++i) {
    const fs::path f = p->repo / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(f.parent_path());
    std::ofstream out(f);
    for (int l = 0; l < lines; ++l) out << "line " << l << " of file " << i << "\n";
  }
  sh(p->repo, "git init -q -b main && git add -A && git -c user.name=B -c user.email=b@example.invalid commit -q -m first");
  return p;
}

// A worktree of the project in which every file changed: about 10 MB of patch.
struct Changed {
  std::unique_ptr<Project> p;
  fs::path tree;
  std::string admin;
};

Changed& changed() {
  static Changed c = [] {
    Changed c{project(2000, 50), {}, {}};
    c.tree = c.p->dir.path() / "tree";
    sh(c.p->repo, "git worktree add -q --detach " + c.tree.string() + " HEAD");
    for (int i = 0; i < 2000; ++i) {
      std::ofstream out(c.tree / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"));
      for (int l = 0; l < 50; ++l) out << "changed line " << l << " of file " << i << "\n";
    }
    c.admin = *mv::arena_agents::git_stdout(c.tree, {"rev-parse", "--absolute-git-dir"});
    return c;
  }();
  return c;
}

void BM_ArenaCaptureDiff(benchmark::State& state) {
  Changed& c = changed();
  for (auto _ : state) {
    auto r = mv::arena_agents::runner::capture_diff(c.tree, c.admin, "HEAD");
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_ArenaCaptureDiff)->Unit(benchmark::kMillisecond);

// The peer: the same git commands, whole outputs to /dev/null, from one shell.
void BM_ArenaCaptureShellPeer(benchmark::State& state) {
  Changed& c = changed();
  const std::string base = "git --git-dir=" + c.admin + " --work-tree=" + c.tree.string() + " ";
  const std::string script = base + "add -A -N . && " + base + "diff --numstat -z --no-renames HEAD >/dev/null && " + base +
                             "diff --raw -z --no-renames HEAD >/dev/null && " + base + "diff --binary --no-renames HEAD >/dev/null";
  for (auto _ : state)
    if (!sh(c.tree, script)) state.SkipWithError("git failed");
}
BENCHMARK(BM_ArenaCaptureShellPeer)->Unit(benchmark::kMillisecond);

Project& big() {
  static std::unique_ptr<Project> p = project(10000, 1);
  return *p;
}

void BM_ArenaStartThreeWorktrees(benchmark::State& state) {
  Project& p = big();
  const fs::path data = p.dir.path() / "data";
  auto slots = std::make_shared<mv::arena_agents::runner::State>();
  mv::arena_agents::ArenaRequest req;
  req.project_path = p.repo.string();
  req.objective = "o";
  req.contenders = {{mv::runs::Harness::wren, "m"}, {mv::runs::Harness::wren, "m"}, {mv::runs::Harness::wren, "m"}};
  for (auto _ : state) {
    std::optional<mv::arena_agents::Arena> made;
    auto id = mv::arena_agents::start_arena(data, slots, req, {}, [&](mv::arena_agents::runner::RunContext ctx) {
      made = std::move(ctx.arena);
    });
    state.PauseTiming();
    if (!id.ok()) state.SkipWithError(id.error().c_str());
    if (made) (void)mv::arena_agents::remove_worktrees(*made, *mv::arena_agents::arena_work_dir(data));
    mv::arena_agents::runner::release_slot(*slots, *id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ArenaStartThreeWorktrees)->Unit(benchmark::kMillisecond);

void BM_ArenaStartShellPeer(benchmark::State& state) {
  Project& p = big();
  const fs::path trees = p.dir.path() / "peer";
  for (auto _ : state) {
    std::string script;
    for (int n = 1; n <= 3; ++n)
      script += (n > 1 ? " && " : "") + std::string("git worktree add -q --detach ") + (trees / std::to_string(n)).string() + " HEAD";
    if (!sh(p.repo, script)) state.SkipWithError("git failed");
    state.PauseTiming();
    sh(p.repo, "for n in 1 2 3; do git worktree remove --force " + trees.string() + "/$n; done");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ArenaStartShellPeer)->Unit(benchmark::kMillisecond);

// 50 stored records of three contenders with ten changed files each.
void fill_fifty(mv::app::AppState& st) {
  for (int i = 0; i < 50; ++i) {
    mv::arena_agents::Arena a;
    a.id = "arena-" + std::to_string(i);
    a.project_root = "/home/user/project";
    a.objective = "Add a greeting to the start page and a test for it";
    a.created_at = "2026-12-26T10:" + std::to_string(10 + i % 50) + ":00+00:00";
    a.state = "done";
    for (std::uint64_t n = 1; n <= 3; ++n) {
      mv::arena_agents::Contender c;
      c.n = n;
      c.model = "qwen3:8b";
      c.worktree = "/data/arena-work/" + a.id + "/" + std::to_string(n);
      for (int f = 0; f < 10; ++f) c.diff_stats.per_file.push_back({"src/file" + std::to_string(f) + ".ts", 12, 3});
      a.contenders.push_back(c);
    }
    (void)st.db.with([&](mv::app::Connection& db) { return mv::arena_agents::save_arena(db, a); });
  }
}

struct ListedStore {
  mv::files::TempDir dir;
  std::shared_ptr<mv::app::AppState> st;
};

ListedStore* fifty_arenas() {
  static std::unique_ptr<ListedStore> made = []() -> std::unique_ptr<ListedStore> {
    auto tmp = mv::files::TempDir::create("mv-bench-arena-list-");
    if (!tmp) return nullptr;
    auto st = mv::app::AppState::open(tmp->path());
    if (!st) return nullptr;
    auto out = std::make_unique<ListedStore>(ListedStore{std::move(*tmp), std::move(*st)});
    fill_fifty(*out->st);
    return out;
  }();
  return made.get();
}

// Times `fill` putting the 50 arenas into a JSON array, as the page would receive them.
template <class Fill>
void list_fifty(benchmark::State& state, Fill fill) {
  ListedStore* s = fifty_arenas();
  if (!s) {
    state.SkipWithError("no store");
    return;
  }
  for (auto _ : state) {
    auto json = mv::json::Ordered::array();
    fill(*s->st, json);
    benchmark::DoNotOptimize(json);
    if (json.size() != 50) state.SkipWithError("not 50 arenas");
  }
}

// agent_arena_list's work at 50 stored records of three contenders each: the query, the strict
// reading and the JSON the page receives.
void BM_AgentArenaList50(benchmark::State& state) {
  list_fifty(state, [](mv::app::AppState& st, mv::json::Ordered& json) {
    auto list = st.db.read([](mv::app::Connection& db) { return mv::arena_agents::list_arenas(db); });
    if (list)
      for (const auto& a : list->arenas) json.push_back(a.to_json());
  });
}
BENCHMARK(BM_AgentArenaList50)->Unit(benchmark::kMicrosecond);

// The peer: the same query, each stored text parsed once by the JSON library and handed on as it
// stands (no strict reading, no record, no writing back).
void BM_AgentArenaListParseOnly50(benchmark::State& state) {
  list_fifty(state, [](mv::app::AppState& st, mv::json::Ordered& json) {
    st.db.read([&](mv::app::Connection& db) {
      auto q = db.statement("SELECT json FROM agent_arenas ORDER BY created_at DESC, rowid DESC");
      while (q->executeStep()) json.push_back(mv::json::Ordered::parse(q->getColumn(0).getString()));
    });
  });
}
BENCHMARK(BM_AgentArenaListParseOnly50)->Unit(benchmark::kMicrosecond);

}  // namespace
