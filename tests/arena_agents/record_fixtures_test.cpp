// Arena records against texts written by an earlier build: each reads and writes back byte for
// byte, and broken texts fail with the same sentences.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "arena_agents/records.hpp"
#include "support/golden.hpp"

namespace mv::arena_agents {
namespace {

// Pins the text form of saved arenas. samples() builds one arena with a few plain fields and one
// with optional fields and three contenders filled in. The first test compares what write_arena
// makes of them with stored golden lines, then reads each golden line and writes it again. The
// second decodes malformed objects and compares the error sentences with another golden list. Both
// gather their output in a vector, so the order of samples and cases must match the golden files.
std::vector<Arena> samples() {
  Arena bare;
  bare.id = "a1";
  bare.project_root = "/p";
  bare.objective = "o";
  bare.base_commit = "abc";
  bare.head_at_start = "def";
  bare.created_at = "2026-01-02T03:04:05Z";
  Arena full = bare;
  full.verify = "make test";
  full.dirty_at_start = true;
  full.state = "accepted";
  full.accepted = 2;
  full.cleanup_error = "busy";
  Contender one;
  one.n = 1;
  one.model = "m";
  one.worktree = "/w1";
  Contender two;
  two.n = 2;
  two.harness = runs::Harness::claude;
  two.model = "sonnet";
  two.run_id = "r2";
  two.worktree = "/w2";
  two.admin_dir = "/a";
  two.common_dir = "/c";
  two.local = true;
  two.status = "done";
  two.duration_ms = 99;
  two.steps = 5;
  two.input_tokens = 10;
  two.output_tokens = 20;
  two.cost = 0.25;
  two.cost_partial = true;
  two.stage = "done";
  two.verify = Verify{true, -1, "tail"};
  two.diff_stats = DiffStats{1, 2, 3, {FileStat{"a.txt", 2, 3}}};
  two.patch_truncated = true;
  two.nested_repos = {"sub"};
  two.filtered_paths = {".env"};
  two.error = "e";
  Contender three = one;
  three.n = 3;
  // JSON has no number for infinity, so this pins the text the writer chooses for it.
  three.cost = std::numeric_limits<double>::infinity();
  // No exit code here, while contender 2 has -1: an absent code and a negative one are separate
  // cases.
  three.verify = Verify{false, std::nullopt, ""};
  full.contenders = {one, two, three};
  return {bare, full};
}

TEST(RecordFixtures, ArenasWriteTheStoredTextsAndReadThemBack) {
  std::vector<std::string> now;
  for (const auto& a : samples()) now.push_back(write_arena(a));
  testing::expect_golden("arena_agents_arena.jsonl", now);
  for (const auto& line : testing::golden_lines("arena_agents_arena.jsonl")) {
    auto a = read_arena(line);
    ASSERT_TRUE(a) << line;
    // Texts are compared, not fields, so a value the reader changes goes unnoticed if it is
    // written the same way.
    EXPECT_EQ(write_arena(*a), line);
  }
}

TEST(RecordFixtures, BrokenArenasFailWithTheSameSentences) {
  // Kept without braces so that each case can add its own ending; the second case closes at once
  // and so has no contenders key.
  const std::string head =
      R"("id":"a","project_root":"/p","objective":"o","base_commit":"b","head_at_start":"h","dirty_at_start":false,"created_at":"t","state":"running")";
  const std::string c =
      R"("n":1,"harness":"wren","model":"m","worktree":"/w","status":"s","duration_ms":0,"steps":0,"input_tokens":0,"output_tokens":0,"cost_partial":false,"stage":"s")";
  const std::vector<std::string> cases = {
      "[]", "{" + head + "}", "{" + head + R"(,"contenders":[1]})", "{" + head + R"(,"contenders":[{}]})",
      "{" + head + R"(,"contenders":[{"n":1}]})", "{" + head + R"(,"contenders":[{"n":1,"harness":"x"}]})",
      "{" + head + R"(,"contenders":[{)" + c + "}]}",
      "{" + head + R"(,"contenders":[{)" + c + R"(,"diff_stats":[],"patch_truncated":false}]})",
      "{" + head + R"(,"contenders":[{)" + c + R"(,"diff_stats":{"files":0,"added":0,"removed":0,"per_file":[2]},"patch_truncated":false}]})",
      "{" + head + R"(,"contenders":[{)" + c + R"(,"verify":"x","diff_stats":{"files":0,"added":0,"removed":0,"per_file":[]},"patch_truncated":false}]})",
      "{" + head + R"(,"contenders":[{)" + c + R"(,"verify":{"ok":true,"exit":2147483648,"output_tail":""},"diff_stats":{"files":0,"added":0,"removed":0,"per_file":[]},"patch_truncated":false}]})",
      "{" + head + R"(,"accepted":-1,"contenders":[]})"};
  std::vector<std::string> out;
  for (const auto& t : cases) {
    // Each case must be valid JSON, so that a failure below comes from decoding the record, as
    // with exit 2147483648, one above the largest 32-bit signed integer.
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    auto r = json::try_decode<Arena>(*v);
    // A case that decodes is listed too, so one that changes from refused to accepted shows up as
    // a difference.
    out.push_back(r ? "read: " + write_arena(*r) : r.error());
  }
  testing::expect_golden("arena_agents_errors.txt", out);
}

}  // namespace
}  // namespace mv::arena_agents
