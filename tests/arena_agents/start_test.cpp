// The arena's start: the request's checks, the slot, the snapshot and the worktrees, with the
// real git on a real project.
#include <gtest/gtest.h>

#include "arena_agents/git.hpp"
#include "base/ids.hpp"
#include "fixture.hpp"

namespace mv::arena_agents::testing {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

// The third row has a blank objective and an empty path, and only the objective is reported, so
// the first failed check ends the validation. A change of the order changes the message a user
// sees.
TEST(ArenaRequestTest, ChecksComeInTheirOrder) {
  auto req = [](std::size_t count, std::string objective, std::string path,
                std::vector<std::pair<runs::Harness, std::string>> cs = {}) {
    ArenaRequest r;
    r.objective = std::move(objective);
    r.project_path = std::move(path);
    // Places without an entry in cs get the wren harness and model "m", so a row such as req(1,
    // "x", "/p") has a valid contender and fails on its count alone.
    for (std::size_t i = 0; i < count; ++i)
      r.contenders.push_back(i < cs.size() ? ContenderReq{cs[i].first, cs[i].second} : ContenderReq{runs::Harness::wren, "m"});
    return r;
  };
  using H = runs::Harness;
  const struct {
    ArenaRequest r;
    std::optional<std::string> want;
  } cases[] = {
      {req(1, "x", "/p"), "Pick 2 or 3 contenders."},
      {req(4, "x", "/p"), "Pick 2 or 3 contenders."},
      {req(2, "  ", ""), "Describe what the agents should do."},
      {req(3, "x", " "), "Choose a project first."},
      {req(2, "x", "/p", {{H::wren, "m"}, {H::wren, "  "}}), "Contender 2: choose a model first."},
      {req(2, "x", "/p", {{H::gemini, " "}, {H::gemini, "g"}}),
       "Contender 2: Gemini CLI runs on your signed-in Google account only; leave its model empty."},
      {req(2, "x", "/p", {{H::wren, "p::m"}, {H::claude, "p::m"}}),
       "Contender 2: Claude Code can only be routed to a local Ollama model, not a cloud provider's model."},
      {req(3, "x", "/p", {{H::claude, ""}, {H::codex, "qwen3"}, {H::wren, "p::m"}}), std::nullopt},
  };
  // nullopt means the request is accepted. The last row shows that Claude Code and Codex differ:
  // one passes with an empty model, the other with a plain local name.
  for (const auto& c : cases) EXPECT_EQ(validate_request(c.r), c.want);

  // The limit is clamped to 5 to 60 minutes: 0 is raised to 5 and 61 is cut to 60. No value at all
  // gives 20.
  EXPECT_EQ(contender_limit(0), 5min);
  EXPECT_EQ(contender_limit(61), 60min);
  EXPECT_EQ(contender_limit(std::nullopt), 20min);
  // Both forms of the request; a contender array longer than two is refused.
  const auto obj = ArenaRequest::from_json(json::parse(
      R"({"project_path":"/p","objective":"o","contenders":[{},{"harness":"claude","model":"q"}],"extra":1})").value());
  EXPECT_EQ(obj.contenders[1].harness, H::claude);
  EXPECT_EQ(obj.verify, std::nullopt);
  // In the array form the position decides: the fourth element, 7, is the timeout and the fifth
  // the contender list. A contender may itself be a short array, even an empty one.
  const auto arr = ArenaRequest::from_json(json::parse(R"(["/p","o",null,7,[[],["codex"]]])").value());
  EXPECT_EQ(arr.timeout_min, 7u);
  EXPECT_EQ(arr.contenders[1].harness, H::codex);
  EXPECT_THROW(ArenaRequest::from_json(json::parse(R"(["/p","o",null,7,[["wren","m","x"]]])").value()), json::DecodeError);
  // The object lacks project_path. Decoding throws here, before validate_request could answer with
  // "Choose a project first."
  EXPECT_THROW(ArenaRequest::from_json(json::parse(R"({"objective":"o","contenders":[]})").value()), json::DecodeError);
}

TEST_F(ArenaTest, ADirtyStartGivesEachContenderTheSnapshotInItsOwnWorktree) {
  write_file(project / "a.txt", "one\nTWO\n");
  write_file(project / "untracked.txt", "u\n");
  auto id = start(request({"qwen3", "qwen3", "qwen3"}, "   "), false);
  ASSERT_TRUE(id.ok()) << id.error();
  // ASSERT rather than EXPECT, because the next line dereferences held.
  ASSERT_TRUE(held);
  const Arena& a = held->arena;
  EXPECT_TRUE(is_uuid(a.id));
  EXPECT_EQ(a.objective, "Add a greeting");
  EXPECT_EQ(a.verify, std::nullopt);
  EXPECT_TRUE(a.dirty_at_start);
  // The uncommitted edit is kept in a commit of its own, so the base differs from HEAD. On a clean
  // project there would be no such edit to capture.
  EXPECT_NE(a.base_commit, a.head_at_start);
  // HEAD is read from the project after the start and still matches the record, so the snapshot
  // commit did not move the user's branch.
  EXPECT_EQ(a.head_at_start, mv::testing::git(project, {"rev-parse", "HEAD"}));
  EXPECT_EQ(a.project_root, fs::canonical(project).string());
  ASSERT_EQ(a.contenders.size(), 3u);
  for (const auto& c : a.contenders) {
    EXPECT_EQ(fs::path(c.worktree), fs::canonical(work()) / a.id / std::to_string(c.n));
    EXPECT_EQ(read_file(fs::path(c.worktree) / "a.txt"), "one\nTWO\n");
    // The snapshot carries edits to tracked files only: a.txt arrives with its new second line,
    // the untracked file does not.
    EXPECT_FALSE(fs::exists(fs::path(c.worktree) / "untracked.txt"));
    EXPECT_EQ(fs::path(c.common_dir), fs::canonical(project / ".git"));
    // Only the parent is compared, since git chooses the name of the entry below .git/worktrees
    // and adds a number when a name is taken.
    EXPECT_EQ(fs::path(c.admin_dir).parent_path(), fs::canonical(project / ".git" / "worktrees"));
    EXPECT_EQ(c.status, "waiting");
  }
  // The slot is taken until the runner releases it.
  auto second = start(request(), false);
  EXPECT_EQ(second.error(), "An arena is already running. Stop it or wait for it to finish.");
  // The slot is released by arena id. The test has to do it itself, as no runner finishes this
  // arena.
  runner::release_slot(*slots, a.id);
  EXPECT_TRUE(activity_entries().back().text.starts_with("Agent arena started: 3 contenders on "));
}

TEST_F(ArenaTest, FailedStartsLeaveNoWorktreeAndReleaseTheSlot) {
  const fs::path empty = scratch() / "empty";
  fs::create_directories(empty);
  mv::testing::git(empty, {"init", "-q"});
  const fs::path plain = scratch() / "plain";
  fs::create_directories(plain);
  // Only the path differs from the valid default request, so each row can fail for its path alone.
  auto with_path = [this](fs::path p) {
    ArenaRequest r = request();
    r.project_path = p.string();
    return r;
  };
  const struct {
    ArenaRequest req;
    std::string want;
  } cases[] = {
      {with_path(empty), "This repository has no commits yet. Make a first commit, then try again."},
      {with_path(plain), plain.string() + " is not inside a git repository. The Agent Arena needs a git project."},
      {with_path(scratch() / "gone"), (scratch() / "gone").string() + " is not a folder."},
  };
  // The rows are a repository without a commit, a folder outside any repository and a path that
  // does not exist. They share one set of slots, which must be empty again after the loop.
  for (const auto& c : cases) {
    auto r = start(c.req, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(slots->running.empty());
  // The third worktree cannot be made (a file stands where its folder goes): the first two go,
  // and so does the arena folder.
  ArenaRequest three = request({"qwen3", "qwen3", "qwen3"});
  // The last callback receives the new arena's id before the worktrees are made, which lets it put
  // a plain file at the path of contender 3. The runner callback calls FAIL, so a start that goes
  // on after the error is caught.
  auto r = start_arena(data_dir(), slots, three, host(), [](runner::RunContext) { FAIL(); }, [&](const std::string& id) {
    fs::create_directories(work() / id);
    write_file(work() / id / "3", "in the way");
    return CancelToken();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not create a worktree for contender 3: ")) << r.error();
  // The rollback removes the arena folder with everything in it, the planted file included.
  EXPECT_TRUE(fs::is_empty(work()));
  // Deleting the folders is not enough: git keeps its own list of worktrees in the project, and
  // the rollback must clear those entries too.
  EXPECT_EQ(mv::testing::git(project, {"worktree", "list", "--porcelain"}).find("arena-work"), std::string::npos);
  EXPECT_TRUE(slots->running.empty());
}

}  // namespace
}  // namespace mv::arena_agents::testing
