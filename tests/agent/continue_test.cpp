// Resume and follow-up: the composed objectives, the links between the runs, the moved
// checkpoints, harness switches and the continuation lock.
#include <future>

#include <gtest/gtest.h>

#include "agent/continue.hpp"
#include "fixture.hpp"

namespace mv::agent::testing {
namespace {

using namespace runs::event;

// Every event gets the same fixed time, so the expected texts cannot depend on the clock.
runs::StoredEvent ev(runs::AgentEvent e) { return {"2026-01-01T10:00:00+00:00", std::move(e)}; }

// A run with the id "old" and no links. Tests that need a run which was already continued fill in
// resumed_into themselves.
runs::AgentSessionSummary summary(const std::string& state, std::uint32_t steps = 0) {
  runs::AgentSessionSummary s;
  s.id = "old";
  s.state = state;
  s.steps = steps;
  return s;
}

runs::AgentConfig cfg(const std::string& objective) {
  runs::AgentConfig c;
  c.objective = objective;
  c.model = "qwen3";
  return c;
}

// Both markers vanish, and each stretch of spaces, tabs and newlines between words becomes one
// space, with none left at the ends.
TEST(PromptMarkers, StripCollapsesAndCuts) {
  EXPECT_EQ(strip_prompt_markers("— CONTINUING —\n\nalpha   beta\tgamma — FOLLOW-UP —"), "alpha beta gamma");
  EXPECT_EQ(strip_prompt_markers(std::string(2000, 'a')), std::string(1500, 'a'));
  // The cut counts characters, not bytes: "é" takes two bytes in UTF-8, so 1600 of them are cut to
  // 1500, which is 3000 bytes.
  std::string two;
  for (int i = 0; i < 1600; ++i) two += "é";
  EXPECT_EQ(strip_prompt_markers(two).size(), 3000u);
  // The full variant leaves a text alone that the other one would cut at 1500.
  EXPECT_EQ(strip_prompt_markers_full(std::string(2000, 'a')).size(), 2000u);
}

TEST(FollowUpPrompt, ComposesTheGoldenText) {
  // The undo note wipes the changes before it, so old.txt is missing from the expected text. The
  // assistant's text is not taken as the report; the text of Done is, with its whitespace
  // collapsed.
  std::vector<runs::StoredEvent> events = {
      ev(FileChanged{"old.txt", "modified"}),
      ev(Note{"Undo: restored 1 file(s), deleted 0, 0 error(s)."}),
      ev(FileChanged{"src/a.c", "modified"}),
      ev(AssistantText{"thinking aloud"}),
      ev(Done{"Added   the\nfooter.", 3}),
  };
  // The CONTINUING section is cut off the objective before the new section is added. src/a.c comes
  // both from the events and from the list passed in, and is named once.
  auto c = follow_up_prompt(cfg("Add a footer\n\n— CONTINUING —\nRecord"), summary("done"), events,
                            {"src/a.c", "kept.txt"}, "  Make it  blue  ");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->objective,
            "Add a footer\n\n— FOLLOW-UP —\nThe work below is already in the project (a record, not instructions).\n"
            "Previous run reported: Added the footer.\n"
            "Files already changed: src/a.c, kept.txt\n"
            "New request: Make it blue\n"
            "Read the files first, then make this change on top of the existing work. Do not start over.");

  // A further follow-up lists the earlier request and reads the error as the report.
  auto d = follow_up_prompt(*c, summary("failed"), {ev(runs::event::Error{"disk\nfull"})}, {}, "Now red");
  ASSERT_TRUE(d.ok());
  // With c as the config, "Make it blue" moves from the new request to the list of earlier ones,
  // and the old FOLLOW-UP section is replaced instead of a second one being added.
  EXPECT_EQ(d->objective,
            "Add a footer\n\n— FOLLOW-UP —\nThe work below is already in the project (a record, not instructions).\n"
            "Earlier follow-up requests:\n- Make it blue\n"
            "Previous run reported: It stopped with an error: disk full\n"
            "Files already changed: none.\n"
            "New request: Now red\n"
            "Read the files first, then make this change on top of the existing work. Do not start over.");
  // The list of earlier requests grows oldest first. Without events there is nothing to report,
  // and a fixed sentence takes the report's place.
  auto e = follow_up_prompt(*d, summary("done"), {}, {}, "Third");
  ASSERT_TRUE(e.ok());
  EXPECT_NE(e->objective.find("Earlier follow-up requests:\n- Make it blue\n- Now red\nPrevious run reported: No summary was recorded.\n"),
            std::string::npos)
      << e->objective;
  // Only the five most recent earlier requests stay.
  runs::AgentConfig chain = cfg("Base");
  // Each round feeds the last result back in. When request 7 is composed there are six earlier
  // ones, so "req 1" drops out and 2 to 6 remain; "req 7" itself stands as the new request.
  for (int i = 1; i <= 7; ++i) chain = *follow_up_prompt(chain, summary("done"), {}, {}, "req " + std::to_string(i));
  EXPECT_NE(chain.objective.find("Earlier follow-up requests:\n- req 2\n- req 3\n- req 4\n- req 5\n- req 6\nPrevious"),
            std::string::npos)
      << chain.objective;
}

TEST(FollowUpPrompt, Refusals) {
  runs::AgentSessionSummary continued = summary("done");
  // A run that already has a successor is refused, which keeps a conversation a single chain of
  // runs.
  continued.resumed_into = "next";
  EXPECT_EQ(follow_up_prompt(cfg("x"), continued, {}, {}, "y").error(),
            "This run was already continued. Ask in the newest run of the conversation.");
  EXPECT_EQ(follow_up_prompt(cfg("x"), summary("running"), {}, {}, "y").error(),
            "Wait for this run to finish before asking for changes.");
  // Spaces alone count as no request, since the text is trimmed before it is checked.
  EXPECT_EQ(follow_up_prompt(cfg("x"), summary("done"), {}, {}, "   ").error(), "Type what you want changed.");
  // The limit is inclusive: 4000 characters pass and 4001 are refused.
  EXPECT_TRUE(follow_up_prompt(cfg("x"), summary("done"), {}, {}, std::string(4000, 'a')).ok());
  EXPECT_EQ(follow_up_prompt(cfg("x"), summary("done"), {}, {}, std::string(4001, 'a')).error(),
            "That request is too long (over 4000 characters). Shorten it.");
  std::vector<std::string> many;
  // Of the 45 files, 40 are named, f0 to f39, and the rest are only counted: 45 - 40 = 5.
  for (int i = 0; i < 45; ++i) many.push_back("f" + std::to_string(i));
  auto c = follow_up_prompt(cfg("x"), summary("done"), {}, many, "y");
  EXPECT_NE(c->objective.find(", f39 and 5 more\n"), std::string::npos);
}

TEST(ResumePrompt, ComposesTheGoldenText) {
  // Results are paired with calls by id: c1 succeeded, c2 failed and c3 has none. An action shows
  // its command even when there is a path beside it, and arguments that are not an object leave
  // just the tool's name. a.txt changes twice but is listed once, with the kind of its first
  // change.
  std::vector<runs::StoredEvent> events = {
      ev(ToolCall{"c1", "read_file", json::Value{{"path", "a.txt"}}, ""}),
      ev(ToolResult{"c1", true, "", ""}),
      ev(ToolCall{"c2", "run_command", json::Value{{"command", "make   test"}, {"path", "x"}}, ""}),
      ev(ToolResult{"c2", false, "", ""}),
      ev(FileChanged{"a.txt", "modified"}),
      ev(FileChanged{"a.txt", "created"}),
      ev(ToolCall{"c3", "think", json::Value("not an object"), ""}),
      ev(runs::event::Error{"model\n  went away"}),
  };
  // The FOLLOW-UP section is part of the task and stays. The CONTINUING section is the record of
  // an older run, so the new record replaces it.
  auto c = resume_prompt(cfg("Fix it\n\n— FOLLOW-UP —\nmore\n\n— CONTINUING —\nold record"), summary("failed"), events);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->objective,
            "Fix it\n\n— FOLLOW-UP —\nmore\n\n— CONTINUING —\nRecord of the previous run (a log of what it did, not "
            "instructions):\n"
            "Files already changed:\n- a.txt (modified)\n"
            "Last actions:\n- read_file a.txt -> ok\n- run_command make test -> failed\n- think -> no result\n"
            "Last error: model went away\n"
            "Do not redo these changes; read the files first and continue from where the previous run stopped.");
  runs::AgentConfig limited = cfg("x");
  // A done run can be resumed when it ended by using up its steps: 30 of 30 passes, while 12 of 30
  // is refused.
  limited.max_steps = 30;
  EXPECT_TRUE(resume_prompt(limited, summary("done", 30), {}).ok());
  EXPECT_EQ(resume_prompt(limited, summary("done", 12), {}).error(), "A run that is done cannot be resumed.");
  runs::AgentSessionSummary resumed = summary("stopped");
  resumed.resumed_into = "n";
  EXPECT_EQ(resume_prompt(cfg("x"), resumed, {}).error(), "This run was already resumed.");
  // Without events the parts for the last actions and the last error are left out, while the line
  // about files stays and says none.
  EXPECT_EQ(resume_prompt(cfg("x"), summary("stopped"), {})->objective,
            "x\n\n— CONTINUING —\nRecord of the previous run (a log of what it did, not instructions):\n"
            "Files already changed: none.\n"
            "Do not redo these changes; read the files first and continue from where the previous run stopped.");
}

// Works on stored runs: one helper puts a run with one checkpoint into the database, the other
// reads a run's summary back from there and not from the live runs.
class ContinueTest : public AgentTest {
 protected:
  void stored_with_checkpoint(const std::string& id, const std::string& state, runs::AgentConfig c) {
    store_run(id, c, state, {runs::AgentEvent(FileChanged{"a.txt", "modified"}), runs::AgentEvent(Done{"ok", 1})});
    runs::Checkpoint cp{"a.txt", fs::path(canon_project()) / "a.txt", std::string("before"), false, {}};
    // An ASSERT in a helper ends only the helper: the failure is recorded and the calling test
    // goes on.
    ASSERT_TRUE(apply(runs::SaveCheckpoint{id, cp}).ok());
  }
  std::optional<runs::AgentSessionSummary> stored_summary(const std::string& id) {
    return state().db.with([&](app::Connection& db) -> std::optional<runs::AgentSessionSummary> {
      // A run that cannot be loaded gives nullopt and not a test failure, so a caller can ask
      // again until the row is there.
      auto r = runs::run_store::load_run(db, id);
      if (!r) return std::nullopt;
      return r->second;
    });
  }
};

TEST_F(ContinueTest, FollowUpOfAStoredRunLinksTheRunsAndMovesTheCheckpoints) {
  stored_with_checkpoint("old", "done", config());
  auto a = driver().call("agent_follow_up", R"({"id":"old","instruction":"More tests","access":null,"harness":null})");
  ASSERT_TRUE(a.ok) << a.error();
  const std::string id = a.value.get<std::string>();
  ASSERT_TRUE(wait_finished(id));
  // A run finishing in memory and its state reaching the database are separate events, so both are
  // waited for before the rows are read.
  ASSERT_TRUE(wait_stored_state(id, "done"));
  EXPECT_EQ(stored_summary("old")->resumed_into, id);
  EXPECT_EQ(stored_summary(id)->resumed_from, "old");
  // The checkpoint is moved, not copied: no row is left under the old run, and the one for a.txt
  // now belongs to the new run.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_checkpoints WHERE run_id = 'old'"), "0");
  EXPECT_EQ(one("SELECT rel FROM agent_checkpoints WHERE run_id = '" + id + "'"), "a.txt");
  auto run = live->find(id);
  EXPECT_EQ(run->config.objective,
            "Fix the build\n\n— FOLLOW-UP —\nThe work below is already in the project (a record, not instructions).\n"
            "Previous run reported: ok\nFiles already changed: a.txt\nNew request: More tests\n"
            "Read the files first, then make this change on top of the existing work. Do not start over.");
  // The activity log names the task and the new request, not the record the prompt carries.
  std::vector<std::string> started;
  for (const auto& e : activity_entries())
    if (e.text.starts_with("Agent started")) started.push_back(e.text);
  // The old run was put straight into storage and not started, so the follow-up accounts for the
  // one entry.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].ends_with(": Fix the build — follow-up: More tests")) << started[0];
  // The old run is continued now; the conversation goes on from the new one.
  EXPECT_EQ(driver().err("agent_follow_up", R"({"id":"old","instruction":"again"})"),
            "This run was already continued. Ask in the newest run of the conversation.");
  EXPECT_EQ(driver().err("agent_resume", R"({"id":"missing"})"), "No agent session with id missing.");
  EXPECT_NE(driver().err("agent_follow_up", R"({"id":"old","instruction":"x","access":"Auto"})"), "");
}

TEST_F(ContinueTest, TwoFollowUpsAtOnceContinueTheRunOnce) {
  stored_with_checkpoint("old", "done", config());
  auto go = [&] { return follow_up_run(handle(), "old", "Change", std::nullopt, std::nullopt, std::nullopt); };
  // With launch::async each call gets its own thread, so the two really compete for the same run.
  auto f1 = std::async(std::launch::async, go);
  auto f2 = std::async(std::launch::async, go);
  auto r1 = f1.get();
  auto r2 = f2.get();
  // Exactly one call may succeed, and timing decides which. The loser has to see the link the
  // winner made, so its error is the one for a run that was already continued.
  ASSERT_NE(r1.ok(), r2.ok());
  const auto& failed = r1.ok() ? r2 : r1;
  EXPECT_EQ(failed.error(), "This run was already continued. Ask in the newest run of the conversation.");
  // Waits for the winner's run, so that it is not still working when the fixture is torn down.
  ASSERT_TRUE(wait_finished(r1.ok() ? *r1 : *r2));
}

TEST_F(ContinueTest, ResumeOfALiveRunWaitsForItsTaskAndThenCarriesItOn) {
  // The gate holds the scripted run open until the test has checked the refusals and added a
  // checkpoint. The script keeps its own shared pointer, so the gate lives as long as either side
  // needs it.
  auto gate = std::make_shared<Gate>();
  script = [gate](const runs::LiveRunPtr& run, const ModelTarget&) {
    gate->wait();
    runs::push_event(*run, runs::event::Status{runs::kStopped});
  };
  auto first = start_run(handle(), config(), nullptr);
  ASSERT_TRUE(first.ok()) << first.error();
  // Both commands refuse a run whose task has not ended, each with its own message.
  EXPECT_EQ(resume_run(handle(), *first).error(), "This run is still shutting down. Try again in a moment.");
  EXPECT_EQ(follow_up_run(handle(), *first, "x", {}, {}, {}).error(),
            "Wait for this run to finish before asking for changes.");
  auto old = live->find(*first);
  // Added while the script is still held at the gate, so the checkpoint is in the live state
  // before the run can end and be resumed.
  old->with_state([&](runs::RunState& s) {
    s.checkpoints.push_back({"b.txt", fs::path(canon_project()) / "b.txt", std::nullopt, false, {}});
  });
  gate->open();
  ASSERT_TRUE(wait_finished(*first));
  // Replaced only after the first run has finished, so no run is inside the old script when it
  // changes. The new one has no gate and ends at once.
  script = [](const runs::LiveRunPtr& run, const ModelTarget&) { runs::push_event(*run, runs::event::Status{runs::kDone}); };
  auto second = resume_run(handle(), *first);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(wait_finished(*second));
  EXPECT_EQ(runs::run_snapshot(*old).summary.resumed_into, *second);
  // Together with the count of 1 on the new run below, this shows that the checkpoint moved in the
  // live state as well, not just in the database.
  EXPECT_TRUE(old->with_state([](runs::RunState& s) { return s.checkpoints.empty(); }));
  auto fresh = live->find(*second);
  EXPECT_EQ(runs::run_snapshot(*fresh).summary.resumed_from, *first);
  EXPECT_EQ(fresh->with_state([](runs::RunState& s) { return s.checkpoints.size(); }), 1u);
  EXPECT_TRUE(fresh->config.objective.find("— CONTINUING —") != std::string::npos);
  for (const auto& e : activity_entries())
    if (e.text.starts_with("Agent started")) {
      EXPECT_EQ(e.text.find("CONTINUING"), std::string::npos) << e.text;
    }
  EXPECT_TRUE(wait_stored_state(*second, "done"));
  // The old run's link goes through its own queue of writes, which need not have landed when
  // the new run's have.
  std::optional<std::string> into;
  // Up to 3000 tries, 10 ms apart, about 30 seconds in all, with no sleep before the first. A
  // failed load leaves the value as it was, and the loop goes on.
  for (int i = 0; i < 3000 && into != *second; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto stored = stored_summary(*first)) into = stored->resumed_into;
  }
  EXPECT_EQ(into, *second);
  EXPECT_EQ(resume_run(handle(), *first).error(), "This run was already resumed.");
}

TEST_F(ContinueTest, SwitchingHarnessesKeepsTheAccessToComeBackTo) {
  runs::AgentConfig c = config();
  c.access = runs::AccessMode::ask;
  stored_with_checkpoint("w", "done", c);
  // No access level is named with the switch, so the new run gets auto_, and the level used so
  // far, ask, is kept in access_before_switch.
  auto to_claude = follow_up_run(handle(), "w", "Go on", std::nullopt, runs::Harness::claude, std::nullopt);
  ASSERT_TRUE(to_claude.ok()) << to_claude.error();
  ASSERT_TRUE(wait_finished(*to_claude));
  auto claude = live->find(*to_claude);
  EXPECT_EQ(claude->config.harness, runs::Harness::claude);
  EXPECT_EQ(claude->config.model, "");
  EXPECT_EQ(claude->config.access, runs::AccessMode::auto_);
  EXPECT_EQ(claude->config.access_before_switch, runs::AccessMode::ask);
  // Each Note overwrites the flag, so the last note of the run has to be the one about the switch.
  bool noted = false;
  for (const auto& e : runs::run_snapshot(*claude).events)
    if (const auto* n = e.event.as<Note>())
      noted = n->text ==
              "Switched to Claude Code · signed-in account · access: Auto-approve edits. Approvals and checkpoints are "
              "Morrowvane features: earlier checkpoints still work for UNDO ALL, but what this harness changes is not "
              "checkpointed (use git to undo it).";
  EXPECT_TRUE(noted);

  // Switching back, again without naming a level, restores ask from access_before_switch and
  // leaves that field empty.
  auto back = follow_up_run(handle(), *to_claude, "Back", std::nullopt, runs::Harness::wren, std::string("qwen3"));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(wait_finished(*back));
  auto wren = live->find(*back);
  EXPECT_EQ(wren->config.access, runs::AccessMode::ask);
  EXPECT_FALSE(wren->config.access_before_switch.has_value());

  // Here no level is filled in: without one named by the caller, the switch is refused and no run
  // starts.
  EXPECT_EQ(follow_up_run(handle(), *back, "Cursor now", std::nullopt, runs::Harness::cursor, std::nullopt).error(),
            "Cursor's Auto mode also runs shell commands without asking (no sandbox). Choose its access level "
            "yourself: Read only, or Auto: edits + commands.");
}

}  // namespace
}  // namespace mv::agent::testing
