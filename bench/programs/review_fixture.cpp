// The review's working copy and stored run, for bench/review_vs_git.sh: a repository of 1,000
// committed files of 40 lines with one line of each changed, and in DATA_DIR (the program's data
// folder) a finished in-place run "bench" that recorded the 1,000 files as changed, written
// through the program's own run store, as BM_ReviewCommandVsGit1000 makes them.
//
//   mv_review_fixture DATA_DIR REPO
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

bool git(const fs::path& dir, std::vector<std::string> args) {
  mv::process::Command c;
  c.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = dir;
  c.env = kEnv;
  auto r = mv::process::run(c);
  return r.ok() && r->status.success();
}

std::string name(int i) { return "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mv_review_fixture DATA_DIR REPO\n";
    return 2;
  }
  const fs::path data(argv[1]), repo(argv[2]);
  constexpr int kFiles = 1000;
  fs::create_directories(repo);
  if (!git(repo, {"init", "-q", "-b", "main"})) return 1;
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories((repo / name(i)).parent_path());
    std::ofstream f(repo / name(i));
    for (int l = 0; l < 40; ++l) f << "line " << l << " of file " << i << "\n";
  }
  if (!git(repo, {"add", "-A"}) || !git(repo, {"commit", "-q", "-m", "first"})) return 1;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream f(repo / name(i));
    for (int l = 0; l < 40; ++l) f << (l == 20 ? std::string("changed 0") : "line " + std::to_string(l)) << " of file " << i << "\n";
  }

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
    for (int i = 0; i < kFiles; ++i)
      (void)mv::runs::run_store::apply(
          db, mv::runs::AppendEvent{"bench", s.started_at, mv::runs::event::FileChanged{name(i), "modified"}, i, s});
  });
  return 0;
}
