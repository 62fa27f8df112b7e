// Background running, the tray's menu model, the quit question, the quick window's place and
// the watch's decisions: everything that is decided without the bus or a window.
#include <gtest/gtest.h>

#include "evals/runner.hpp"
#include "platform/background.hpp"
#include "platform/tray.hpp"
#include "platform/watch.hpp"
#include "shell/quick_place.hpp"
#include "support/app_test.hpp"

namespace mv::platform {
namespace {

using testing::AppTest;

class BackgroundTest : public AppTest {};

TEST_F(BackgroundTest, OnlyAStoredBooleanCountsAsAFlag) {
  struct Case {
    const char* stored;  // nullptr: missing
    bool keep_running;
  } cases[] = {{nullptr, true}, {"false", false}, {"true", true}, {"\"false\"", true}, {"0", true}, {"null", true}};
  for (const auto& c : cases) {
    exec("DELETE FROM settings WHERE key = 'background_keep_running'");
    if (c.stored) put_setting_text("background_keep_running", c.stored);
    EXPECT_EQ(background_flags(state()).keep_running, c.keep_running) << (c.stored ? c.stored : "missing");
  }
  const BackgroundFlags f = background_flags(state());
  EXPECT_TRUE(f.notify);
  EXPECT_FALSE(f.auto_resume);
  EXPECT_FALSE(f.show_names);
}

TEST(RunLabel, FirstLineTrimmedAndCutAt44Characters) {
  const std::string a44(44, 'a');
  struct Case {
    std::string objective, label;
  } cases[] = {
      {"   Fix login\r\nand more", "Fix login"},
      {"  \r\n \n ", "Untitled run"},
      {a44, a44},
      {a44 + "b", a44 + "\u2026"},
      {std::string(43, 'x') + "\u00e9\u00e9", std::string(43, 'x') + "\u00e9\u2026"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(run_label(c.objective), c.label) << c.objective;
}

TEST(WorkingRuns, OnlyWorkingStatesOldestFirstTiesKeepTheirOrder) {
  auto run = [](std::string id, std::string state, std::string at) {
    runs::AgentSessionSummary s;
    s.id = std::move(id);
    s.objective = "run " + s.id;
    s.state = std::move(state);
    s.started_at = std::move(at);
    return s;
  };
  const auto w = working_runs({run("c", "running", "2026-01-02"), run("d", "done", "2026-01-01"),
                               run("a", "waiting_approval", "2026-01-01"), run("b", "running", "2026-01-01"),
                               run("e", "failed", "2026-01-01"), run("f", "stopped", "2026-01-01"),
                               run("g", "interrupted", "2026-01-01")});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (WorkingRun{"a", "run a"}));
  EXPECT_EQ(w[1].id, "b");
  EXPECT_EQ(w[2].id, "c");
}

TEST(QuitQuestion, TextsByRunsAndOtherWork) {
  EXPECT_FALSE(quit_prompt_text(0, 0));
  EXPECT_EQ(*quit_prompt_text(1, 0), "1 agent is working. Quit and stop it? (It can resume next launch.)");
  EXPECT_EQ(*quit_prompt_text(3, 0), "3 agents are working. Quit and stop them? (They can resume next launch.)");
  EXPECT_EQ(*quit_prompt_text(1, 1),
            "2 running (1 agent, 1 flow, eval or arena run). Quit and stop them? (Agents can resume next launch.)");
  EXPECT_EQ(*quit_prompt_text(0, 2),
            "2 running (0 agents, 2 flow, eval or arena runs). Quit and stop them? (Agents can resume next launch.)");
}

TEST_F(BackgroundTest, CloseHidesWithTheHintOnceAndQuitsOrAsksWithoutBackgroundRunning) {
  // The default: hidden, the hint the first time only.
  EXPECT_EQ(main_close_action(state(), true, 0, 0), CloseAction::hide_hint);
  EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'background_hint_shown'"), std::vector<std::string>{"true"});
  EXPECT_EQ(main_close_action(state(), true, 1, 0), CloseAction::hide);
  // The hint comes again once the flag is removed by hand.
  exec("DELETE FROM settings WHERE key = 'background_hint_shown'");
  EXPECT_EQ(main_close_action(state(), true, 0, 0), CloseAction::hide_hint);
  // Notifications off: hidden, no hint, the flag not written.
  exec("DELETE FROM settings WHERE key = 'background_hint_shown'");
  put_setting("background_notify", false);
  EXPECT_EQ(main_close_action(state(), true, 0, 0), CloseAction::hide);
  EXPECT_TRUE(column("SELECT value FROM settings WHERE key = 'background_hint_shown'").empty());
  put_setting("background_notify", true);

  // No tray the desktop shows (no watcher, no host): nothing could bring the window back, so
  // it closes as without background running, and no hint.
  EXPECT_EQ(main_close_action(state(), false, 0, 0), CloseAction::quit);
  EXPECT_EQ(main_close_action(state(), false, 0, 1), CloseAction::ask);
  EXPECT_TRUE(column("SELECT value FROM settings WHERE key = 'background_hint_shown'").empty());

  put_setting("background_keep_running", false);
  EXPECT_EQ(main_close_action(state(), true, 0, 0), CloseAction::quit);
  EXPECT_EQ(main_close_action(state(), true, 0, 1), CloseAction::ask) << "a flow alone asks";
  EXPECT_EQ(main_close_action(state(), true, 2, 0), CloseAction::ask);
}

TEST_F(BackgroundTest, OtherWorkCountsEvalRunsAndTheRunningFlow) {
  app::StateRegistry states;
  EXPECT_EQ(other_work_count(state(), states), 0u);
  auto running = std::make_shared<evals::runner::EvalRunnerState>();
  states.manage(running);
  running->running["e1"] = CancelToken();
  state().running_flow.with([](auto& slot) { slot = app::RunningFlow{"f1", CancelToken()}; });
  EXPECT_EQ(other_work_count(state(), states), 2u);
}

// ---- the tray's menu ----

std::vector<std::string> rows(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.separator() ? "---" : e.id + "|" + e.label + (e.enabled ? "" : "|off"));
  return out;
}

TEST(TrayMenu, RowsForTheCommonCases) {
  EXPECT_EQ(rows(tray_menu_build(0, std::nullopt, {}, 0)),
            (std::vector<std::string>{"open|Open Morrowvane", "quick|Quick ask\u2026", "---",
                                      "working|No agents working|off", "---", "approvals|No pending approvals|off",
                                      "---", "updates|Check for updates\u2026", "quit|Quit Morrowvane"}));

  std::vector<WorkingRun> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back({"r" + std::to_string(i), "Run " + std::to_string(i)});
  const auto m = rows(tray_menu_build(1, "vv1.2.0", seven, 1));
  EXPECT_EQ(m[3], "working|8 agents working|off");
  EXPECT_EQ(m[4], "run:r1|  Run 1");
  EXPECT_EQ(m[8], "run:r5|  Run 5");
  EXPECT_EQ(m[9], "more|  +2 more\u2026");
  EXPECT_EQ(m[11], "approvals|1 pending approval\u2026");
  EXPECT_EQ(m[13], "updates|Update available: v1.2.0\u2026");

  EXPECT_EQ(rows(tray_menu_build(0, "1.0", {}, 1))[3], "working|1 agent working|off") << "an eval alone";
  EXPECT_EQ(tray_approvals_label(3), "3 pending approvals\u2026");
}

TEST(TrayMenu, Tooltip) {
  EXPECT_EQ(tray_tooltip({}), "Morrowvane");
  TrayRecord r;
  r.runs = {{"a", "A"}, {"b", "B"}};
  r.other_work = 1;
  r.approvals = 1;
  EXPECT_EQ(tray_tooltip(r), "Morrowvane \u00b7 3 agents working \u00b7 1 pending approval\u2026");
  r = {};
  r.approvals = 2;
  EXPECT_EQ(tray_tooltip(r), "Morrowvane \u00b7 2 pending approvals\u2026");
}

TEST(TrayMenu, UnderscoresAreDoubledForTheMenuProtocol) {
  EXPECT_EQ(dbusmenu_label("fix_login __init__"), "fix__login ____init____");
  EXPECT_EQ(dbusmenu_label("plain"), "plain");
}

// ---- where the quick window goes ----

TEST(QuickPlace, BesideTheClickInsideTheMonitor) {
  const shell::MonitorRect fhd{0, 0, 1920, 1080};
  struct Case {
    std::optional<std::pair<double, double>> anchor;
    double scale;
    shell::MonitorRect monitor;
    std::pair<int, int> at;
  } cases[] = {
      // Bottom-right click: above the click, 8 px inside the right and bottom edges.
      {std::pair{1910.0, 1070.0}, 1.0, fhd, {1920 - 380 - 8, 1070 - 460 - 8}},
      // A click in the upper half opens below it.
      {std::pair{1000.0, 10.0}, 1.0, fhd, {1000 - 190, 18}},
      // From the menu at scale 1.5: 24 px from the right edge, 16 from the top.
      {std::nullopt, 1.5, fhd, {1920 - 570 - 24, 16}},
      // A monitor to the right of another.
      {std::nullopt, 1.0, shell::MonitorRect{1920, 0, 1280, 1024}, {1920 + 1280 - 380 - 16, 16}},
      // Smaller than the window: the top-left 8 px in.
      {std::pair{50.0, 50.0}, 1.0, shell::MonitorRect{0, 0, 300, 300}, {8, 8}},
      // Not a number becomes 0.
      {std::pair{std::nan(""), std::nan("")}, 1.0, fhd, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quick_position(c.anchor, c.scale, c.monitor), c.at);
  EXPECT_EQ(shell::to_pixel(2.5), 3);
  EXPECT_EQ(shell::to_pixel(-2.5), -3);
  EXPECT_EQ(shell::to_pixel(1e12), 2147483647);
}

// ---- the watch's decisions ----

runs::PendingApproval approval(std::string id, std::optional<std::string> run, std::string source = "Flow gate") {
  runs::PendingApproval a;
  a.id = std::move(id);
  a.source = std::move(source);
  a.summary = "Run npm test";
  a.session_id = std::move(run);
  return a;
}

TEST(Watch, NoticesOnlyForChangesAfterTheFirstPass) {
  WatchMemory m;
  std::map<std::string, std::string> states{{"r1", "running"}, {"r2", "running"}, {"r3", "running"}};
  auto state_of = [&](const std::string& id) -> std::optional<std::string> {
    auto it = states.find(id);
    return it == states.end() ? std::nullopt : std::optional(it->second);
  };
  const std::vector<WorkingRun> three{{"r1", "Fix login"}, {"r2", "Two"}, {"r3", "Three"}};
  // Work already there at start is no news.
  EXPECT_TRUE(m.step({approval("a0", "r1")}, three, state_of).empty());
  EXPECT_TRUE(m.step({approval("a0", "r1")}, three, state_of).empty()) << "nothing changed";

  // r1 finished, r2 was stopped, r3 failed; a new approval of r1 (gone from the list, its
  // label remembered) and one of a flow.
  states = {{"r1", "done"}, {"r2", "stopped"}, {"r3", "failed"}};
  const auto n = m.step({approval("a0", "r1"), approval("a1", "r1"), approval("a2", std::nullopt)}, {}, state_of);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0], (WatchNotice{WatchNotice::Kind::finished, "Fix login", "", false}));
  EXPECT_EQ(n[1], (WatchNotice{WatchNotice::Kind::failed, "Three", "", false}));
  EXPECT_EQ(n[2], (WatchNotice{WatchNotice::Kind::approval, "Fix login", "Run npm test", false}));
  EXPECT_EQ(n[3], (WatchNotice{WatchNotice::Kind::approval, "Flow gate", "Run npm test", true}));
  EXPECT_TRUE(m.step({approval("a1", "r1"), approval("a2", std::nullopt)}, {}, state_of).empty()) << "once only";
  // An approval that went for one pass and came back is news again.
  EXPECT_TRUE(m.step({approval("a1", "r1")}, {}, state_of).empty());
  EXPECT_EQ(m.step({approval("a1", "r1"), approval("a2", std::nullopt)}, {}, state_of).size(), 1u);
  // A run that cannot be found gives nothing.
  EXPECT_TRUE(m.step({}, {{"gone", "Gone"}}, state_of).empty());
  EXPECT_TRUE(m.step({}, {}, state_of).empty());
}

TEST(Watch, TitlesAndBodies) {
  const WatchNotice agent{WatchNotice::Kind::approval, "Fix login", "Run npm test", false};
  EXPECT_EQ(notice_text(agent, true), (std::pair<std::string, std::string>{"An agent needs an approval", "Fix login: Run npm test"}));
  EXPECT_EQ(notice_text(agent, false).second, "Open Morrowvane to see it.");
  const WatchNotice flow{WatchNotice::Kind::approval, "Flow gate", "Deploy", true};
  EXPECT_EQ(notice_text(flow, true).first, "A flow needs an approval");
  EXPECT_EQ(notice_text({WatchNotice::Kind::finished, "Fix login", "", false}, true),
            (std::pair<std::string, std::string>{"An agent finished", "Fix login"}));
  EXPECT_EQ(notice_text({WatchNotice::Kind::failed, "Fix login", "", false}, false),
            (std::pair<std::string, std::string>{"An agent failed", "Open Morrowvane to see it."}));
}

}  // namespace
}  // namespace mv::platform
