// The git working copies of the benchmarks measured from outside, made as the in-process
// benchmarks make theirs, with the bench identity in the repository's own configuration:
//
//   mv_review_fixture DATA_DIR REPO   bench/review_vs_git.sh: 1,000 committed files of 40 lines with
//                                     one line of each changed, and in DATA_DIR (the program's data
//                                     folder) a finished in-place run "bench" that recorded the
//                                     1,000 files as changed, written through the program's own run
//                                     store, as BM_ReviewCommandVsGit1000 makes them
//   mv_review_fixture --ship REPO     bench/ship_vs_git.sh: 2,000 committed files of 40 lines, one
//                                     line of the first 500 changed (BM_ShipPlan500's repository)
//   mv_review_fixture --arena REPO    bench/arena_vs_git.sh: 10,000 committed files of one line over
//                                     100 folders (BM_ArenaStartThreeWorktrees' project)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/process.hpp"
#include "runs/store.hpp"

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kEnv = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};

// A commit of more loose objects than gc.auto packs them in the foreground, so the benchmark does
// not start beside a detached gc.
bool git(const fs::path& dir, std::vector<std::string> args) {
  mv::process::Command c;
  c.argv = {"git", "-c", "commit.gpgsign=false", "-c", "gc.autoDetach=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = dir;
  c.env = kEnv;
  auto r = mv::process::run(c);
  return r.ok() && r->status.success();
}

// The files' shape: how many, over how many folders, of how many lines.
struct Shape {
  int files;
  int folders;
  int lines;
  std::string name(int i) const { return "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".txt"; }
};

// The files written and committed on main by the bench identity, which the repository keeps, so
// the program's own commits there need nothing of the user's configuration.
bool committed_repo(const fs::path& repo, const Shape& s) {
  fs::create_directories(repo);
  if (!git(repo, {"init", "-q", "-b", "main"}) || !git(repo, {"config", "user.name", "Bench"}) ||
      !git(repo, {"config", "user.email", "bench@example.invalid"}))
    return false;
  for (int i = 0; i < s.files; ++i) {
    fs::create_directories((repo / s.name(i)).parent_path());
    std::ofstream f(repo / s.name(i));
    for (int l = 0; l < s.lines; ++l) f << "line " << l << " of file " << i << "\n";
  }
  return git(repo, {"add", "-A"}) && git(repo, {"commit", "-q", "-m", "first"});
}

// The middle line of each of the first `n` files changed.
void change_files(const fs::path& repo, const Shape& s, int n) {
  for (int i = 0; i < n; ++i) {
    std::ofstream f(repo / s.name(i));
    for (int l = 0; l < s.lines; ++l)
      f << (l == s.lines / 2 ? std::string("changed 0") : "line " + std::to_string(l)) << " of file " << i << "\n";
  }
}

int review_fixture(const fs::path& data, const fs::path& repo) {
  const Shape shape{1000, 50, 40};
  if (!committed_repo(repo, shape)) return 1;
  change_files(repo, shape, shape.files);

  fs::create_directories(data);
  auto st = mv::app::AppState::open(data);
  if (!st.ok()) {
    std::cerr << st.error() << "\n";
    return 1;
  }
  mv::runs::AgentConfig c;
  c.project_path = fs::canonical(repo).string();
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
    for (int i = 0; i < shape.files; ++i)
      (void)mv::runs::run_store::apply(
          db,
          mv::runs::AppendEvent{"bench", s.started_at, mv::runs::event::FileChanged{shape.name(i), "modified"}, i, s});
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc == 3 ? argv[1] : "";
  if (first == "--ship") {
    const Shape shape{2000, 50, 40};
    if (!committed_repo(argv[2], shape)) return 1;
    change_files(argv[2], shape, 500);
    return 0;
  }
  if (first == "--arena") return committed_repo(argv[2], Shape{10000, 100, 1}) ? 0 : 1;
  if (argc != 3 || first.starts_with("--")) {
    std::cerr << "usage: mv_review_fixture DATA_DIR REPO | --ship REPO | --arena REPO\n";
    return 2;
  }
  return review_fixture(argv[1], argv[2]);
}
