// The ship plan, its execution, pull requests through the stand-in gh, file diffs and ship
// records, over real git repositories with a bare local origin.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "runs/live_runs.hpp"
#include "ship/commands.hpp"
#include "ship/execute.hpp"
#include "ship/file_diff.hpp"
#include "ship/info.hpp"
#include "ship/plan.hpp"
#include "ship/repo.hpp"
#include "ship/ship_records.hpp"
#include "support/app_test.hpp"
#include "support/git_repo.hpp"
#include "support/planted_secrets.hpp"

namespace mv::ship {
namespace {

namespace fs = std::filesystem;
using mv::testing::git;
using mv::testing::git_ok;
using mv::testing::make_repo;
using mv::testing::read_file;
using mv::testing::write_file;

class ShipFlowTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_ship_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(live);
  }
  void TearDown() override {
    ::unsetenv("MV_FAKE_GH_SCRIPT");
    ::unsetenv("MV_FAKE_GH_RECORD");
    AppTest::TearDown();
  }
  fs::path repo() { return scratch() / "repo"; }
  fs::path origin() { return scratch() / "origin.git"; }
  void project(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    make_repo(repo(), files);
    mv::testing::add_bare_origin(repo(), origin());
    git(repo(), {"config", "user.name", "Shipper"});
    git(repo(), {"config", "user.email", "shipper@example.com"});
  }
  Req req(std::vector<std::string> files, const std::string& action = "commit", const std::string& branch = "main") {
    Req r;
    r.project_path = repo().string();
    r.files = std::move(files);
    r.branch = branch;
    r.message = "  Ship it\n";
    r.pr_title = " Title ";
    r.pr_body = " body\n";
    r.action = action;
    return r;
  }
  Result<Plan> plan(const Req& r) { return build_ship_plan(progs, state().db, r); }
  Result<ShipResult> execute(const Req& r, const Plan& p) {
    return execute_ship_plan(state(), *live, progs, r, p, p.hash);
  }
  // The stand-in gh: signed in; `pr list` answers the pull request once `pr create` made one.
  void fake_gh() {
    const fs::path made = scratch() / "gh-made";
    write_file(scratch() / "gh-script.sh",
               "case \"$1 $2\" in\n"
               "  \"pr create\"|\"pr edit\")\n"
               "    while [ $# -gt 0 ]; do [ \"$1\" = --body-file ] && stat -c '%a' \"$2\" >> " +
                   (scratch() / "gh-body-mode").string() + " && cat \"$2\" >> " + (scratch() / "gh-body").string() +
                   " && echo \"$2\" > " + (scratch() / "gh-body-path").string() +
                   "; shift; done\n"
                   "    touch " +
                   made.string() +
                   "; exit 0;;\n"
                   "  \"pr list\") if [ -e " +
                   made.string() +
                   " ]; then echo '[{\"number\":7,\"url\":\"https://github.com/acme/app/pull/7\","
                   "\"isDraft\":false,\"state\":\"OPEN\",\"headRefName\":\"mv/feature\",\"baseRefName\":\"main\"}]'; "
                   "else echo '[]'; fi; exit 0;;\n"
                   "esac\nexit 0\n");
    ::setenv("MV_FAKE_GH_SCRIPT", (scratch() / "gh-script.sh").c_str(), 1);
    ::setenv("MV_FAKE_GH_RECORD", (scratch() / "gh-record.txt").c_str(), 1);
    progs.gh = (mv::testing::source_dir() / "tests" / "fakes" / "gh").string();
  }
  // origin fetches from a GitHub address, pushes go to the bare repository.
  void github_origin() {
    git(repo(), {"remote", "set-url", "origin", "https://github.com/acme/app.git"});
    git(repo(), {"remote", "set-url", "--push", "origin", origin().string()});
  }
  GitPrograms progs{"git", "no-gh-here"};
  std::shared_ptr<runs::LiveRuns> live = std::make_shared<runs::LiveRuns>();
};

TEST_F(ShipFlowTest, APlanGivesEachRefusalInOrder) {
  fs::create_directories(scratch() / "empty");
  git(scratch() / "empty", {"init", "-q"});
  Req r0 = req({"a.txt"});
  r0.project_path = (scratch() / "empty").string();
  EXPECT_EQ(plan(r0).error(), "This repository has no commits yet. Make a first commit, then try again.");

  project({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  git(repo(), {"branch", "other"});
  write_file(repo() / "a.txt", "A\n");
  struct Case {
    std::function<void(Req&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Req& r) { r.branch = "other"; },
       "A branch named other already exists. Pick another name, or switch to it first."},
      {[](Req& r) { r.action = "merge"; }, "Unknown action \"merge\"."},
      {[](Req& r) { r.files = {"../x"}; }, "Refusing ../x: it is outside the repository."},
      {[](Req& r) { r.files = {}; }, "Tick at least one file to ship."},
      {[](Req& r) { r.message = " \n"; }, "The commit message is empty."},
      {[](Req& r) {
         r.files = {"a.txt", "b.txt"};
       },
       "b.txt has no changes to commit."},
      {[](Req& r) {
         r.action = "push";
         r.amend = true;
         r.branch = "fresh";
       },
       "Amending needs the branch the last commit is on."},
      {[](Req& r) {
         r.action = "pr";
         r.base = "main";
       },
       "The pull request's base is the same as its branch. Pick another base."},
      {[](Req& r) {
         r.action = "pr";
         r.branch = "feat";
         r.base = "nowhere";
       },
       "The base branch nowhere does not exist here."},
      {[](Req& r) {
         r.action = "pr";
         r.branch = "feat";
       },
       "Pull requests need origin to be an address like https://github.com/owner/repo, and it is not. Commit and push "
       "still work."},
  };
  for (const auto& c : cases) {
    Req r = req({"a.txt"});
    c.change(r);
    auto p = plan(r);
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_EQ(p.error(), c.error);
  }
  github_origin();
  Req gh_missing = req({"a.txt"}, "pr", "feat");
  EXPECT_EQ(plan(gh_missing).error(), "GitHub CLI (gh) is not installed. Run: sudo apt install gh");
  fake_gh();
  gh_missing.pr_title = "  ";
  EXPECT_EQ(plan(gh_missing).error(), "The PR title is empty.");

  // Seven staged files that are not ticked: the first five are named.
  for (int i = 0; i < 7; ++i) write_file(repo() / ("s" + std::to_string(i)), "s\n");
  git(repo(), {"add", "s0", "s1", "s2", "s3", "s4", "s5", "s6"});
  EXPECT_EQ(plan(req({"a.txt"})).error(),
            "You already have staged changes that are not part of this ship (s0, s1, s2, s3, s4). Unstage them (git "
            "restore --staged) or tick them, so Ship never commits someone else's staged work.");
  git(repo(), {"reset", "-q"});

  // A ticked submodule is refused for what it is, though git cannot hash its folder.
  git(repo(), {"update-index", "--add", "--cacheinfo", "160000," + git(repo(), {"rev-parse", "HEAD"}) + ",sub"});
  fs::create_directories(repo() / "sub");
  EXPECT_EQ(plan(req({"a.txt", "sub"})).error(), "Refusing sub: it is a nested git repository (submodule).");
  git(repo(), {"rm", "-q", "--cached", "sub"});
  fs::remove(repo() / "sub");

  // A conflict anywhere blocks the plan.
  git(repo(), {"stash", "-q", "-u"});
  git(repo(), {"checkout", "-q", "-b", "side"});
  write_file(repo() / "b.txt", "side\n");
  git(repo(), {"commit", "-qam", "side"});
  git(repo(), {"checkout", "-q", "main"});
  write_file(repo() / "b.txt", "main\n");
  git(repo(), {"commit", "-qam", "main"});
  git_ok(repo(), {"merge", "-q", "side"});
  write_file(repo() / "a.txt", "A\n");
  EXPECT_EQ(plan(req({"a.txt"})).error(), "b.txt has an unresolved merge conflict. Resolve it first.");
}

TEST_F(ShipFlowTest, APlanIsStableAndNamesItsSteps) {
  project({{"a.txt", "a\n"}});
  write_file(repo() / "a.txt", "A\n");
  write_file(repo() / "new.txt", "n\n");
  Req r = req({"a.txt", "./a.txt", "new.txt"}, "push", "mv/feature");
  auto p1 = plan(r);
  ASSERT_TRUE(p1.ok()) << p1.error();
  auto p2 = plan(r);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(plan_to_json(*p1), plan_to_json(*p2));
  EXPECT_EQ(p1->hash, plan_hash(*p1));
  EXPECT_EQ(p1->files, (std::vector<std::string>{"a.txt", "new.txt"}));
  EXPECT_EQ(p1->blobs, (std::vector<std::string>{"a.txt:" + git(repo(), {"hash-object", "a.txt"}),
                                                 "new.txt:" + git(repo(), {"hash-object", "new.txt"})}));
  EXPECT_EQ(p1->message, "Ship it");
  EXPECT_TRUE(p1->new_branch);
  EXPECT_EQ(p1->summary, "Commit 2 files to new branch mv/feature, push to " + remote_display(origin().string()) + ".");
  // A changed file content changes the hash; a changed summary alone does not.
  Plan edited = *p1;
  edited.summary = "something else";
  EXPECT_EQ(plan_hash(edited), p1->hash);
  write_file(repo() / "new.txt", "changed\n");
  EXPECT_NE(plan(r)->hash, p1->hash);
}

TEST_F(ShipFlowTest, ExecuteCommitsOnlyTheTickedFilesAndPushes) {
  project({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"gone.txt", "g\n"}});
  write_file(repo() / "a.txt", "A\n");
  write_file(repo() / "b.txt", "B\n");
  fs::remove(repo() / "gone.txt");
  Req r = req({"a.txt", "gone.txt"}, "push", "mv/feature");
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  // Through the command, as the page calls it.
  auto a = driver().call_json("ship_execute", json::Ordered{{"req", json::Ordered{{"project_path", r.project_path},
                                                                                  {"run_id", nullptr},
                                                                                  {"files", r.files},
                                                                                  {"branch", r.branch},
                                                                                  {"base", ""},
                                                                                  {"message", r.message},
                                                                                  {"pr_title", r.pr_title},
                                                                                  {"pr_body", r.pr_body},
                                                                                  {"draft", false},
                                                                                  {"action", "push"},
                                                                                  {"amend", false}}},
                                                            {"plan", p->to_json()},
                                                            {"shownHash", p->hash}});
  ASSERT_TRUE(a.ok) << a.error();
  const std::string sha = git(repo(), {"rev-parse", "HEAD"});
  EXPECT_EQ(a.value["commit_sha"], sha);
  EXPECT_EQ(json::write(a.value["steps"]), R"([{"name":"commit","state":"done","detail":")" + sha.substr(0, 8) +
                                               R"("},{"name":"push","state":"done","detail":"origin/mv/feature"}])");
  EXPECT_EQ(git(repo(), {"show", "--name-status", "--format=%s", "HEAD"}), "Ship it\n\nM\ta.txt\nD\tgone.txt");
  EXPECT_EQ(git(repo(), {"status", "--porcelain"}), " M b.txt");
  EXPECT_EQ(git(origin(), {"rev-parse", "refs/heads/mv/feature"}), sha);
  EXPECT_EQ(git(repo(), {"rev-parse", "--abbrev-ref", "mv/feature@{upstream}"}), "origin/mv/feature");
  auto recs = state().db.with(
      [&](app::Connection& db) { return list_ship_records(db, "path:" + fs::canonical(repo()).string()); });
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].commit_sha, sha);
  EXPECT_EQ(recs[0].pushed_sha.value_or(""), sha);
  EXPECT_EQ(recs[0].files, (std::vector<std::string>{"a.txt", "gone.txt"}));
  EXPECT_EQ(recs[0].via, "desktop");

  // The same plan again: HEAD moved, so the repository changed.
  auto again = execute(r, *p);
  EXPECT_EQ(again.error(),
            "The repository changed since you looked at the plan (HEAD, the files or their contents, the "
            "branch, or the remote). Open SHIP again to review it.");
  // A new plan for the shipped HEAD skips the commit and the push.
  auto p2 = plan(req({"a.txt"}, "push", "mv/feature"));
  ASSERT_TRUE(p2.ok()) << p2.error();
  EXPECT_FALSE(p2->commit);
  auto skipped = execute(req({"a.txt"}, "push", "mv/feature"), *p2);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(json::write(skipped->to_json()["steps"]),
            R"([{"name":"commit","state":"skipped","detail":"already committed"},)"
            R"({"name":"push","state":"skipped","detail":"already pushed"}])");
}

TEST_F(ShipFlowTest, EditedPlansAndChangedRepositoriesAreRefused) {
  project({{"a.txt", "a\n"}});
  write_file(repo() / "a.txt", "A\n");
  Req r = req({"a.txt"});
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  Plan edited = *p;
  edited.files = {"README.md"};
  EXPECT_EQ(execute_ship_plan(state(), *live, progs, r, edited, p->hash).error(),
            "This plan was changed after you looked at it. Open SHIP again to review it.");
  // Another first digit: a hash that starts with "0" is otherwise left as it was.
  const std::string tampered = (p->hash[0] == '0' ? "1" : "0") + p->hash.substr(1);
  EXPECT_EQ(execute_ship_plan(state(), *live, progs, r, *p, tampered).error(),
            "This plan was changed after you looked at it. Open SHIP again to review it.");
  write_file(repo() / "a.txt", "AA\n");  // touched after the plan was shown, not staged
  EXPECT_NE(execute(r, *p).error().find("The repository changed since you looked at the plan"), std::string::npos);
  EXPECT_EQ(git(repo(), {"diff", "--cached", "--name-only"}), "");

  // Another file staged after the plan was shown: the rebuilt plan refuses it, nothing is committed.
  auto p2 = plan(r);
  ASSERT_TRUE(p2.ok()) << p2.error();
  const std::string head = git(repo(), {"rev-parse", "HEAD"});
  write_file(repo() / "other.txt", "o\n");
  git(repo(), {"add", "other.txt"});
  EXPECT_NE(execute(r, *p2).error().find("You already have staged changes that are not part of this ship (other.txt)"),
            std::string::npos);
  EXPECT_EQ(git(repo(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo(), {"diff", "--cached", "--name-only"}), "other.txt");
}

TEST_F(ShipFlowTest, ExecuteCommitsAtTheTopFolderFromAnyFolderOfTheRepository) {
  // A subfolder, and a folder with a .git of its own that points at the repository, whose
  // configured work tree is the repository's folder: both ship from the top folder.
  project({{"sub/a.txt", "a\n"}});
  fs::create_directories(scratch() / "pointer");
  write_file(scratch() / "pointer" / ".git", "gitdir: " + (repo() / ".git").string() + "\n");
  git(repo(), {"config", "core.worktree", repo().string()});
  for (const fs::path& folder : {repo() / "sub", scratch() / "pointer"}) {
    SCOPED_TRACE(folder.string());
    write_file(repo() / "sub/a.txt", folder.filename().string() + "\n");
    Req r = req({"sub/a.txt"});
    r.project_path = folder.string();
    auto p = plan(r);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->root, fs::canonical(repo()).string());
    auto res = execute(r, *p);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_FALSE(res->error.has_value()) << *res->error;
    EXPECT_EQ(git(repo(), {"show", "--name-only", "--format=%s", "HEAD"}), "Ship it\n\nsub/a.txt");
  }
}

TEST_F(ShipFlowTest, AFailingPreCommitHookPutsTheIndexBack) {
  // What the user had staged before (s.txt staged as "S1" and then changed again) comes back as it
  // was; with nothing staged before, nothing is staged after.
  struct Case {
    std::string name;
    bool stage_s;
    std::vector<std::string> ticked;
    std::string staged_after;
  };
  const std::vector<Case> cases = {
      {"staged before", true, {"a.txt", "s.txt"}, "s.txt"},
      {"nothing staged before", false, {"a.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo());
    fs::remove_all(origin());
    project({{"a.txt", "a\n"}, {"s.txt", "s\n"}});
    write_file(repo() / "a.txt", "A\n");
    if (c.stage_s) {
      write_file(repo() / "s.txt", "S1\n");
      git(repo(), {"add", "s.txt"});
      write_file(repo() / "s.txt", "S2\n");
    }
    write_file(repo() / ".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
    ::chmod((repo() / ".git/hooks/pre-commit").c_str(), 0755);
    Req r = req(c.ticked);
    auto p = plan(r);
    ASSERT_TRUE(p.ok()) << p.error();
    const std::string head = git(repo(), {"rev-parse", "HEAD"});
    auto res = execute(r, *p);
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_TRUE(res->error.has_value());
    EXPECT_NE(res->error->find("hook says no"), std::string::npos) << *res->error;
    EXPECT_EQ(res->commit_sha, std::nullopt);
    EXPECT_EQ(git(repo(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(repo(), {"diff", "--cached", "--name-only"}), c.staged_after);  // a.txt taken out again
    if (c.stage_s) { EXPECT_EQ(git(repo(), {"show", ":s.txt"}), "S1"); }
    EXPECT_EQ(read_file(repo() / "a.txt"), "A\n");
  }
}

// Without a name and e-mail git cannot commit: the failed step says what to set, in git's own
// two commands, and nothing is committed, staged or switched.
TEST_F(ShipFlowTest, WithoutAGitIdentityTheCommitStepSaysWhatToSet) {
  project({{"a.txt", "a\n"}});
  git(repo(), {"config", "--unset", "user.name"});
  git(repo(), {"config", "--unset", "user.email"});
  git(repo(), {"config", "user.useConfigOnly", "true"});  // no guessing from the host's name
  write_file(repo() / "a.txt", "A\n");
  const std::string head = git(repo(), {"rev-parse", "HEAD"});
  for (const char* branch : {"main", "mv/new-one"}) {
    SCOPED_TRACE(branch);
    Req r = req({"a.txt"}, "commit", branch);
    auto p = plan(r);
    ASSERT_TRUE(p.ok()) << p.error();
    auto res = execute(r, *p);
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(res->steps.size(), 1u);
    EXPECT_EQ(res->steps[0].name, "commit");
    EXPECT_EQ(res->steps[0].state, "failed");
    EXPECT_EQ(res->steps[0].detail, kNoGitIdentity);
    EXPECT_EQ(res->error, std::string(kNoGitIdentity));
    EXPECT_NE(res->steps[0].detail.find("git config --global user.email"), std::string::npos);
    EXPECT_EQ(git(repo(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(repo(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    EXPECT_EQ(git(repo(), {"diff", "--cached", "--name-only"}), "");
  }
  // Once it is set, the same press commits.
  git(repo(), {"config", "user.name", "Shipper"});
  git(repo(), {"config", "user.email", "shipper@example.com"});
  Req r = req({"a.txt"});
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  auto res = execute(r, *p);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_FALSE(res->error.has_value()) << *res->error;
}

TEST_F(ShipFlowTest, OpensAPullRequestThroughGhAndAmendsWithALease) {
  project({{"a.txt", "a\n"}});
  github_origin();
  fake_gh();
  write_file(repo() / "a.txt", "A\n");
  Req r = req({"a.txt"}, "pr", "mv/feature");
  r.draft = true;
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->pr, "create");
  EXPECT_EQ(p->repo, "github.com/acme/app");
  auto res = execute(r, *p);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_FALSE(res->error.has_value()) << *res->error;
  EXPECT_EQ(res->steps.back().detail, "#7 https://github.com/acme/app/pull/7");
  const std::string rec = read_file(scratch() / "gh-record.txt");
  const std::string body_path = std::string(mv::testing::read_file(scratch() / "gh-body-path"));
  const std::string bp = body_path.substr(0, body_path.find('\n'));
  EXPECT_NE(rec.find("pr\x1f"
                     "create\x1f--repo\x1fgithub.com/acme/app\x1f--base\x1fmain\x1f--head\x1fmv/feature\x1f--title\x1f"
                     "Title\x1f--body-file\x1f" +
                     bp + "\x1f--draft\n"),
            std::string::npos)
      << rec;
  EXPECT_EQ(read_file(scratch() / "gh-body-mode"), "600\n");
  EXPECT_EQ(read_file(scratch() / "gh-body"), " body\n");
  EXPECT_FALSE(fs::exists(bp));
  auto recs = state().db.with(
      [&](app::Connection& db) { return list_ship_records(db, "path:" + fs::canonical(repo()).string()); });
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pr_number.value_or(0), 7);

  // Amending the shipped commit: a force-push with a lease on origin's copy, and the PR kept.
  const std::string first = git(repo(), {"rev-parse", "HEAD"});
  write_file(repo() / "a.txt", "AA\n");
  Req am = req({"a.txt"}, "push", "mv/feature");
  am.amend = true;
  // The amend check fetches from origin, which fetches from GitHub here; point fetches at the bare repository.
  git(repo(), {"remote", "set-url", "origin", origin().string()});
  git(repo(), {"remote", "set-url", "--push", "origin", origin().string()});
  auto pa = plan(am);
  ASSERT_TRUE(pa.ok()) << pa.error();
  EXPECT_TRUE(pa->force_with_lease);
  EXPECT_EQ(pa->expected_sha.value_or("-"), first);
  auto ra = execute(am, *pa);
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_FALSE(ra->error.has_value()) << *ra->error;
  const std::string amended = git(repo(), {"rev-parse", "HEAD"});
  EXPECT_NE(amended, first);
  EXPECT_EQ(ra->steps[0].detail, "amended " + amended.substr(0, 8));
  EXPECT_EQ(git(origin(), {"rev-parse", "refs/heads/mv/feature"}), amended);
  auto after = state().db.with(
      [&](app::Connection& db) { return record_for_commit(db, fs::canonical(repo()).string(), amended); });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->pr_number.value_or(0), 7);
}

TEST_F(ShipFlowTest, TwoExecutesAtOnceCommitOnce) {
  project({{"a.txt", "a\n"}});
  for (int i = 0; i < 50; ++i) write_file(repo() / ("f" + std::to_string(i) + ".txt"), "x\n");
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) files.push_back("f" + std::to_string(i) + ".txt");
  Req r = req(files);
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  std::optional<Result<ShipResult>> one, two;
  std::thread t1([&] { one.emplace(execute(r, *p)); });
  std::thread t2([&] { two.emplace(execute(r, *p)); });
  t1.join();
  t2.join();
  const int ok = (one->ok() ? 1 : 0) + (two->ok() ? 1 : 0);
  EXPECT_EQ(ok, 1);
  const auto& refused = one->ok() ? *two : *one;
  EXPECT_NE(refused.error().find("The repository changed since you looked at the plan"), std::string::npos);
  EXPECT_EQ(git(repo(), {"rev-list", "--count", "HEAD"}), "2");
}

TEST_F(ShipFlowTest, AnArenaSourceIsCheckedForWorkingRuns) {
  project({{"a.txt", "a\n"}});
  write_file(repo() / "a.txt", "A\n");
  Req r = req({"a.txt"});
  r.run_id = "arena:7f3a";
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  runs::AgentConfig c;
  c.project_path = repo().string();
  runs::register_live_run(*live, runs::new_live_run("busy", c, fs::canonical(repo()).string(), nullptr));
  EXPECT_EQ(execute(r, *p).error(), "An agent is still working in this folder. Wait for it to finish, then ship.");
  EXPECT_EQ(git(repo(), {"rev-list", "--count", "HEAD"}), "1");
}

// The origin's hook refuses the push: the commit and the refusal stay with the run, so SHIP opened
// again shows them and pushes that commit without making another; the user's own file never
// joins the run's once the run's are committed.
TEST_F(ShipFlowTest, ARefusedPushStaysWithTheRunUntilItGoesThrough) {
  project({{"a.txt", "a\n"}});
  write_file(repo() / "a.txt", "A\n");
  write_file(repo() / "mine.txt", "my own\n");
  runs::AgentConfig c;
  c.project_path = repo().string();
  auto run = runs::new_live_run("r1", c, fs::canonical(repo()).string(), nullptr);
  runs::register_live_run(*live, run);
  runs::push_event(*run, runs::event::FileChanged{"a.txt", "modified"});
  runs::push_event(*run, runs::event::Status{runs::kDone});
  run->finished = true;
  const fs::path hook = origin() / "hooks" / "pre-receive";
  write_file(hook, "#!/bin/sh\necho 'refused by the hook' >&2\nexit 1\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  Source src;
  src.project_path = repo().string();
  src.run_id = "r1";
  auto info = [&] {
    auto i = gather_ship_info(state(), *live, progs, src);
    EXPECT_TRUE(i.ok()) << i.error();
    return i ? *i : ShipInfo{};
  };

  Req r = req({"a.txt"}, "push", "mv/feature");
  r.run_id = "r1";
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  auto first = execute(r, *p);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->steps.size(), 2u);
  EXPECT_EQ(first->steps[1].state, "failed");
  const std::string sha = git(repo(), {"rev-parse", "HEAD"});

  const ShipInfo after = info();
  ASSERT_TRUE(after.unpushed.has_value());
  EXPECT_EQ(after.unpushed->commit_sha, sha);
  EXPECT_EQ(after.unpushed->branch, "mv/feature");
  EXPECT_EQ(after.unpushed->files, std::vector<std::string>{"a.txt"});
  EXPECT_NE(after.unpushed->push_error.value_or("").find("refused by the hook"), std::string::npos);
  EXPECT_TRUE(after.recorded);
  ASSERT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files[0].entry.path, "mine.txt");
  EXPECT_FALSE(after.files[0].from_run);

  // The push again, as the dialog asks for it: the commit's own files, branch and message.
  fs::remove(hook);
  Req again = req(after.unpushed->files, "push", after.unpushed->branch);
  again.run_id = "r1";
  again.message = after.unpushed->message;
  auto p2 = plan(again);
  ASSERT_TRUE(p2.ok()) << p2.error();
  EXPECT_FALSE(p2->commit);
  auto second = execute(again, *p2);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->error, std::nullopt);
  EXPECT_EQ(git(origin(), {"rev-parse", "refs/heads/mv/feature"}), sha);
  EXPECT_EQ(git(repo(), {"rev-list", "--count", "HEAD"}), "2");
  const ShipInfo pushed = info();
  EXPECT_FALSE(pushed.unpushed.has_value());
  ASSERT_EQ(pushed.records.size(), 1u);
  EXPECT_EQ(pushed.records[0].push_error, std::nullopt);
  EXPECT_EQ(pushed.records[0].pushed_sha.value_or(""), sha);
}

TEST_F(ShipFlowTest, FileDiffs) {
  project({{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
  write_file(repo() / "a.txt", "A\n");
  write_file(repo() / "sub/b.txt", "B\n");
  write_file(repo() / "new.txt", "n\n");
  std::string big;
  while (big.size() < 300000) big += "\xC3\xA9line of text\n";
  write_file(repo() / "big.txt", big);
  const std::string p = repo().string();
  auto d = file_diff(state(), "git", p, "a.txt", std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_NE(d->find("-a\n+A\n"), std::string::npos) << *d;
  auto n = file_diff(state(), "git", p, "new.txt", std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_NE(n->find("+n\n"), std::string::npos) << *n;
  auto s = file_diff(state(), "git", p, "sub\\b.txt", std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_NE(s->find("+B\n"), std::string::npos);
  auto b = file_diff(state(), "git", p, "big.txt", std::nullopt);
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string note = "\n\xE2\x80\xA6 (diff cut)";
  ASSERT_GT(b->size(), note.size());
  EXPECT_EQ(b->substr(b->size() - note.size()), note);
  EXPECT_LE(b->size() - note.size(), kFileDiffMax);
  EXPECT_GE(b->size() - note.size(), kFileDiffMax - 3);
  EXPECT_EQ(file_diff(state(), "git", p, "../x", std::nullopt).error(), "Refusing ../x: it is outside the repository.");
  // The secrets a change adds are shown as the marker, tracked or new.
  const auto secrets = mv::testing::planted_secrets();
  write_file(repo() / "a.txt", "A\n" + secrets.script);
  write_file(repo() / "settings.env", secrets.env);
  for (const char* file : {"a.txt", "settings.env"}) {
    auto shown = file_diff(state(), "git", p, file, std::nullopt);
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_NE(shown->find("[REDACTED]"), std::string::npos) << *shown;
    for (const auto& v : secrets.values) EXPECT_EQ(shown->find(v), std::string::npos) << v << "\n" << *shown;
  }
}

// Whether a folder is a repository is git's answer alone: a git that cannot start (here a
// program that may not be run, as a process or descriptor limit refuses one) is an error that
// says why, never "not a git repository".
TEST_F(ShipFlowTest, IsRepoAnswersGitsAnswerOrWhyGitCouldNotSay) {
  project({{"a.txt", "a\n"}});
  const std::string p = repo().string();
  auto yes = ship_is_repo(state(), "git", p, std::nullopt);
  ASSERT_TRUE(yes.ok()) << yes.error();
  EXPECT_TRUE(*yes);
  auto no = ship_is_repo(state(), "git", scratch().string(), std::nullopt);
  ASSERT_TRUE(no.ok()) << no.error();
  EXPECT_FALSE(*no);
  const fs::path blocked = scratch() / "git-not-runnable";
  write_file(blocked, "#!/bin/sh\nexit 0\n");
  ::chmod(blocked.c_str(), 0600);
  auto cannot = ship_is_repo(state(), blocked.string(), p, std::nullopt);
  ASSERT_FALSE(cannot.ok());
  EXPECT_EQ(cannot.error(), "Could not run " + blocked.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(git_require_repo(blocked.string(), p).error(), cannot.error());
}

TEST_F(ShipFlowTest, RecordsReadNewestFirstAndTolerateBadFiles) {
  exec(
      "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, at) VALUES "
      "('r', '/x', 'b', 'c1', '[\"a\"]', 'm1', 't1'), ('r', '/x', 'b', 'c2', 'not json', 'm2', 't2')");
  exec("UPDATE ship_records SET pr_draft = 1 WHERE commit_sha = 'c2'");
  auto a = driver().call("ship_records", R"({"runId":"r"})");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(
      json::write(a.value[0]),
      R"({"id":2,"run_key":"r","root":"/x","branch":"b","commit_sha":"c2","files":[],"message":"m2","pushed_sha":null,)"
      R"("pr_url":null,"pr_number":null,"pr_draft":true,"at":"t2","via":"desktop","push_error":null})");
  EXPECT_EQ(a.value[1]["files"], json::Ordered::array({"a"}));
  EXPECT_EQ(json::write(driver().call("ship_records", R"({"runId":"none"})").value), "[]");
}

}  // namespace
}  // namespace mv::ship
