// The runner with the real built-in agent on the scripted model stand-in: two local contenders in
// turn, their changes captured, verified in the sandbox, then one accepted into the project.
#include <gtest/gtest.h>

#include "arena_agents/git.hpp"
#include "arena_agents/review.hpp"
#include "fixture.hpp"
#include "support/proc_scan.hpp"

namespace mv::arena_agents::testing {
namespace {

using mv::testing::read_file;
using mv::testing::write_file;

// Runs whole arenas from start to accept, stop or discard, with scripted model replies in place of
// a real model. A test sets its script before the start, because the agents ask for replies as
// soon as they run. Tests that use start() call join() before they read the final record; those
// that interrupt an arena first poll the record or the process list until the wanted stage is
// reached. The last two tests need no arena and check the cost and locality rules from tables.
TEST_F(ArenaTest, TwoLocalContendersRunInTurnAndOneIsAccepted) {
  // Contender 1 edits a tracked file, adds a new one and a binary one; contender 2's model
  // answers with an error before any tool call.
  script({calls("edit_file", {{"path", "a.txt"}, {"old_text", "two"}, {"new_text", "hello"}}),
          calls("write_file", {{"path", "new.txt"}, {"content", "greeting\n"}}),
          calls("run_command", {{"command", "printf 'b\\000\\001' > blob.bin"}}), said("DONE: greeted"),
          mv::testing::models::json_reply(500, json::Ordered{{"error", "model exploded"}})});
  // Local contenders run one after the other, so the first four replies go to contender 1 and the
  // error to contender 2. The check passes only if "two" in a.txt really became "hello".
  auto id = start(request({"qwen3", "qwen3"}, "grep -q hello a.txt"));
  ASSERT_TRUE(id.ok()) << id.error();
  join();
  auto a = stored(*id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, "done");
  const Contender& c1 = a->contenders[0];
  const Contender& c2 = a->contenders[1];
  EXPECT_TRUE(c1.local);
  EXPECT_EQ(c1.status, "done") << c1.error.value_or("");
  EXPECT_EQ(c1.input_tokens, 40u);
  EXPECT_EQ(c1.cost, 0.0);  // local models cost nothing
  EXPECT_FALSE(c1.cost_partial);
  EXPECT_EQ(c1.diff_stats.files, 3u);
  std::vector<std::string> paths;
  for (const auto& f : c1.diff_stats.per_file) paths.push_back(f.path);
  // Sorted by path, so entry 1 below is blob.bin.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "blob.bin", "new.txt"}));
  EXPECT_EQ(c1.diff_stats.per_file[1].added, 0u);  // binary
  ASSERT_TRUE(c1.verify);
  EXPECT_TRUE(c1.verify->ok) << c1.verify->output_tail;
  EXPECT_EQ(c2.status, "error");
  EXPECT_TRUE(c2.error && !c2.error->empty());
  EXPECT_FALSE(c2.verify);  // "error" is not verified
  // The last two events are "update" then "finished", both with the final state.
  ASSERT_GE(events.size(), 2u);
  // Counts back from the end, since the number of earlier updates is not fixed.
  EXPECT_EQ(events[events.size() - 2]["type"], "update");
  EXPECT_EQ(events.back()["type"], "finished");
  EXPECT_EQ(events.back()["arena"]["state"], "done");
  // The slot must be free once the run is over, or the accept below would find the arena still
  // held.
  EXPECT_TRUE(slots->running.empty());
  // The objective carries the worktree note.
  auto live = driver().app().states().get<runs::LiveRuns>()->find(*c1.run_id);
  ASSERT_TRUE(live);
  // The note follows the user's objective directly, and the agent receives both as one text.
  EXPECT_TRUE(live->config.objective.starts_with(std::string("Add a greeting") + runner::kWorktreeNote));
  EXPECT_EQ(live->config.access, runs::AccessMode::auto_);

  // The saved diff, then accept: the patch lands in the project and only the main tree is left.
  auto diff = agent_arena_diff(data_dir(), *id, 1);
  ASSERT_TRUE(diff.ok()) << diff.error();
  // Without the binary form git would only say that the files differ, and the accept could not
  // recreate blob.bin.
  EXPECT_NE(diff->find("GIT binary patch"), std::string::npos);
  auto accepted = agent_arena_accept(state(), *slots, none_live(), *id, 1);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->state, "accepted");
  EXPECT_EQ(accepted->accepted, 1u);
  EXPECT_EQ(accepted->cleanup_error, std::nullopt);
  EXPECT_EQ(read_file(project / "a.txt"), "one\nhello\n");
  EXPECT_EQ(read_file(project / "new.txt"), "greeting\n");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  EXPECT_EQ(read_file(project / "blob.bin"), std::string("b\0\1", 3));
  // Asks git and not the disk, so a leftover worktree record would show even with its folder gone.
  EXPECT_EQ(mv::testing::git(project, {"worktree", "list", "--porcelain"}).find("arena-work"), std::string::npos);
  EXPECT_EQ(stored(*id)->state, "accepted");
  // The patch is already in the project; the answer names the earlier accept and not the changed
  // files.
  EXPECT_EQ(agent_arena_accept(state(), *slots, none_live(), *id, 1).error(),
            "A contender was already accepted from this arena.");
  EXPECT_TRUE(agent_arena_diff(data_dir(), *id, 1).ok());  // the patch stays
  EXPECT_EQ(activity_entries().back().text, "Agent arena accepted");
}

TEST_F(ArenaTest, AStopEndsTheRunningAgentAndTheWaitingOneNeverStarts) {
  // The first contender's model takes long to answer; the stop reaches it while it waits.
  mv::testing::models::StreamReply slow;
  // Holds back the start of the reply, so contender 1 is still waiting for its model when the stop
  // arrives.
  slow.head_delay = 20;
  slow.body = mv::testing::models::pieces({"{}"});
  models_.set_script(mv::testing::models::script({mv::testing::models::ollama_route({slow.to_json()})}));
  auto id = start(request({"qwen3", "qwen3"}, "sleep 30"));
  ASSERT_TRUE(id.ok()) << id.error();
  // Waits at most 100 times 50 ms, or 5 s. The record is tested before it is read, because it may
  // not be there yet.
  for (int i = 0; i < 100 && !(stored(*id) && stored(*id)->contenders[0].status == "running"); ++i)
    std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  agent_arena_stop(*slots, *id);
  agent_arena_stop(*slots, "no-such-arena");  // not an error
  join();
  // Well under the check's 30 s sleep, so the arena must have ended through the stop and not by
  // waiting that out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  auto a = stored(*id);
  EXPECT_EQ(a->state, "stopped");
  EXPECT_EQ(a->contenders[0].status, "stopped");
  EXPECT_EQ(a->contenders[1].status, "stopped");
  // No run id means that no agent was ever started for the waiting contender.
  EXPECT_EQ(a->contenders[1].run_id, std::nullopt);
  // Stopped during the agent's work, so the check was not begun; a stop during the check leaves a
  // result instead.
  EXPECT_FALSE(a->contenders[0].verify);
  EXPECT_EQ(activity_entries().back().text, "Agent arena stopped");
  // Discard removes both worktrees; discarding again answers the same record.
  auto d = agent_arena_discard(state(), *slots, none_live(), *id);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->state, "discarded");
  EXPECT_FALSE(fs::exists(a->contenders[0].worktree));
  EXPECT_EQ(agent_arena_discard(state(), *slots, none_live(), *id)->state, "discarded");
  EXPECT_EQ(activity_entries().back().text, "Agent arena discarded");
}

TEST_F(ArenaTest, AStopDuringTheVerifyEndsTheCheckAndLeavesNothingRunning) {
  script({calls("write_file", {{"path", "x.txt"}, {"content", "x\n"}}), said("DONE"), said("DONE")});
  // The process id keeps two runs of this test on one machine from finding each other's processes.
  const std::string marker = "arena-verify-marker-" + std::to_string(::getpid());
  // To the shell the marker is only a comment, but it stays in the command line, where the process
  // scan can find it.
  auto id = start(request({"qwen3", "qwen3"}, "sleep 300 # " + marker));
  ASSERT_TRUE(id.ok()) << id.error();
  auto running_check = [&] {
    return mv::testing::processes_whose_cmdline([&](std::string_view c) { return c.find(marker) != std::string_view::npos; });
  };
  for (int i = 0; i < 200 && running_check().empty(); ++i) std::this_thread::sleep_for(50ms);
  // If the check never began, finding no process later would prove nothing, so the test ends here.
  ASSERT_FALSE(running_check().empty());
  agent_arena_stop(*slots, *id);
  join();
  // Processes that were killed may be listed for a moment longer, so up to 5 s is allowed for them
  // to go.
  for (int i = 0; i < 100 && !running_check().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running_check().empty());
  auto a = stored(*id);
  EXPECT_EQ(a->state, "stopped");
  // The changes are captured before the check runs, so the stop does not lose them.
  EXPECT_EQ(a->contenders[0].diff_stats.files, 1u);
  ASSERT_TRUE(a->contenders[0].verify);
  // A check that was cut off is kept as a failed result and not dropped.
  EXPECT_FALSE(a->contenders[0].verify->ok);
  EXPECT_EQ(a->contenders[1].status, "stopped");
}

TEST_F(ArenaTest, TheCommandsRunAnArenaAndTheProgramsExitEndsIt) {
  script({calls("write_file", {{"path", "x.txt"}, {"content", "x\n"}}), said("DONE"), said("DONE")});
  const std::string marker = "arena-exit-marker-" + std::to_string(::getpid());
  // The first contender is an empty object, so its harness falls back to wren and its model is
  // missing; the second is complete.
  json::Ordered req = {{"project_path", project.string()},
                       {"objective", "Write x"},
                       {"verify", "sleep 300 # " + marker},
                       {"contenders", json::Ordered::array({json::Ordered::object(), {{"model", "qwen3"}}})}};
  // A wren contender without a model is refused before anything happens.
  EXPECT_EQ(driver().err("agent_arena_start", json::Ordered{{"req", req}, {"onEvent", {{"__channel", 1}}}}.dump()),
            "Contender 1: choose a model first.");
  // The same request with the gap filled, now sent on channel 2 so that its events stand apart
  // from those of the refused call.
  req["contenders"][0]["model"] = "qwen3";
  const std::string id =
      driver().ok("agent_arena_start", json::Ordered{{"req", req}, {"onEvent", {{"__channel", 2}}}}.dump()).get<std::string>();
  auto checks = [&] {
    return mv::testing::processes_whose_cmdline([&](std::string_view c) { return c.find(marker) != std::string_view::npos; });
  };
  for (int i = 0; i < 200 && checks().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(checks().empty());
  // What the program's exit does first: every registered job is cancelled.
  state().cancels.cancel_all();
  // At least one event must have arrived, because the loop below reads the last one and an empty
  // list has none.
  ASSERT_TRUE(driver().channel(2).wait_for(1, 10s));
  // The arena was started by the command and not by start(), so the test polls for up to 10 s
  // until the check is gone and the slot is free.
  for (int i = 0; i < 200 && (checks().size() || !slots->running.empty()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(checks().empty());
  EXPECT_TRUE(slots->running.empty());
  // The closing event may arrive after the slot is released, so it gets a wait of its own.
  for (int i = 0; i < 100 && driver().channel(2).data().back()["type"] != "finished"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver().channel(2).data().back()["type"], "finished");
  EXPECT_EQ(driver().channel(2).data().back()["arena"]["state"], "stopped");
  EXPECT_EQ(driver().ok("agent_arena_get", json::Ordered{{"id", id}}.dump())["state"], "stopped");
  EXPECT_EQ(driver().ok("agent_arena_list", "{}").size(), 1u);
  EXPECT_EQ(driver().err("agent_arena_diff", json::Ordered{{"id", "../x"}, {"n", 1}}.dump()),
            "There is no saved diff for this contender.");
  // The diff of a contender stays readable although its arena was stopped.
  EXPECT_NE(driver().ok("agent_arena_diff", json::Ordered{{"id", id}, {"n", 1}}.dump()).get<std::string>().find("+x"),
            std::string::npos);
  EXPECT_EQ(driver().ok("agent_arena_discard", json::Ordered{{"id", id}}.dump())["state"], "discarded");
}

TEST_F(ArenaTest, ASignedInClaudeRunsBesideTheLocalContender) {
  // The claude stand-in writes a file in its working folder and prints a recorded session.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((mv::testing::source_dir() / "tests/fakes/cli").string() + ":" + saved).c_str(), 1);
  // The script leaves a file to be captured, then prints the recorded session with /work/proj
  // replaced by the current folder, so its paths match this worktree.
  write_file(home() / ".fake-cli" / "claude.sh",
             "printf 'from claude\\n' > claude.txt\nsed \"s#/work/proj#$PWD#g\" '" +
                 (mv::testing::source_dir() / "tests/cli/fixtures/claude.jsonl").string() + "'\nexit 0\n");
  // Two replies are enough, since the claude contender does not ask the scripted model.
  script({calls("write_file", {{"path", "wren.txt"}, {"content", "from wren\n"}}), said("DONE")});
  ArenaRequest req = request({"qwen3", ""});
  // Together with the empty model this makes the contender not local, so it need not wait its turn
  // behind the local one.
  req.contenders[1].harness = runs::Harness::claude;
  auto id = start(req);
  ASSERT_TRUE(id.ok()) << id.error();
  join();
  ::setenv("PATH", saved.c_str(), 1);
  auto a = stored(*id);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contenders[0].local);
  EXPECT_FALSE(a->contenders[1].local);
  for (const auto& c : a->contenders) EXPECT_EQ(c.status, "done") << c.n << " " << c.error.value_or("");
  // Both ran in the same arena, yet each diff names only its own contender's file.
  EXPECT_EQ(a->contenders[0].diff_stats.per_file.at(0).path, "wren.txt");
  ASSERT_EQ(a->contenders[1].diff_stats.files, 1u);
  EXPECT_EQ(a->contenders[1].diff_stats.per_file[0].path, "claude.txt");
  EXPECT_EQ(read_file(home() / ".fake-cli" / "claude.cwd"), a->contenders[1].worktree + "\n");
}

TEST(ArenaCostTest, PricedRowsAreSummedAndAnUnpricedOneMakesThePartialMark) {
  // The token counts are the same in each row, so the expected sum depends only on the number of
  // rows.
  auto row = [](std::optional<double> cost, usage::CostSource source) {
    usage::UsageRow r;
    r.input = 10;
    r.output = 4;
    r.cost = cost;
    r.cost_source = source;
    return r;
  };
  using S = usage::CostSource;
  // In the first case 0.5 + 0.25 gives 0.75 and the unpriced 0.125 is left out, so the sum is
  // partial. A reported row without a cost has the same effect. With no priced row at all there is
  // no sum, and so nothing to mark as partial.
  const struct {
    std::vector<usage::UsageRow> rows;
    std::optional<double> cost;
    bool partial;
  } cases[] = {
      {{row(0.5, S::reported), row(0.25, S::reported), row(0.125, S::unpriced)}, 0.75, true},
      {{row(0.5, S::reported), row(std::nullopt, S::reported)}, 0.5, true},
      {{row(0.5, S::reported)}, 0.5, false},
      {{row(std::nullopt, S::unpriced)}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto sum = evals::sum_cost(c.rows);
    // Exact comparison works because 0.5, 0.25 and their sum have exact binary forms.
    EXPECT_EQ(sum.cost, c.cost);
    // Unpriced rows still count here: three rows give 30 input tokens even when only two have a
    // price.
    EXPECT_EQ(sum.input, 10u * c.rows.size());
    EXPECT_EQ(runner::cost_partial(c.rows, sum.cost), c.partial);
  }
}

TEST(ArenaLocalTest, WhichContendersRunOnThisMachine) {
  // Only the provider "home" counts as local, so home::m runs on this machine and cloud::m does
  // not.
  auto provider = [](const std::string& id) { return id == "home"; };
  using H = runs::Harness;
  // A model name without a provider counts as local, even under claude. An empty or blank one
  // under claude or codex does not.
  const struct {
    H h;
    std::string model;
    bool local;
  } cases[] = {{H::wren, "qwen3", true},      {H::wren, "home::m", true}, {H::wren, "cloud::m", false},
               {H::claude, "qwen3", true},    {H::claude, " ", false},    {H::codex, "", false}};
  for (const auto& c : cases) EXPECT_EQ(runner::is_local(c.h, c.model, provider), c.local) << c.model;
}

}  // namespace
}  // namespace mv::arena_agents::testing
