// The entry points over a real application state: the command autopilot_pick, the task's mode,
// the choice for runs and agents, and the replacement of busy free models.

#include "autopilot/entry.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "autopilot/commands.hpp"
#include "fixtures.hpp"
#include "support/command_driver.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::autopilot {
namespace {

namespace t = mv::testing;
using namespace mv::autopilot::testing;

// Both ways into the autopilot share one state here: driver_ runs the registered command against
// state_, and the tests pass the same state_ to choose, mode_for_task and choose_for_agent. A
// setting written with set is therefore seen by either path.
class AutopilotEntryTest : public t::TempHomeTest {
 protected:
  // The base class goes first because data_dir() lies in its temporary home. The ASSERT must pass
  // before *s is read, since a failed open holds no state.
  void SetUp() override {
    TempHomeTest::SetUp();
    auto s = app::AppState::open(data_dir());
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
    register_autopilot_commands(table_);
    driver_ = std::make_unique<t::CommandDriver>(table_);
    driver_->manage(state_);
    // No local runtime and no providers unless a test sets them.
    set("endpoint", "\"" + t::closed_address() + "\"");
  }
  // Reverse order of SetUp: the driver, which was given the state, goes first, then the fixture's
  // own reference to the state, and only then the temporary home under its files.
  void TearDown() override {
    driver_.reset();
    state_.reset();
    TempHomeTest::TearDown();
  }

  // The value is JSON text, so a string setting carries its own quotes inside the raw literal. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void set(const std::string& key, const std::string& json_text) {
    ASSERT_TRUE(state_->settings_set(key, json::Value::parse(json_text)).ok());
  }
  // Results are compared as written JSON, so the expected texts fix key order and the exact reason
  // wording as well as the model.
  std::string pick_json(const std::string& args) { return json::write(driver_->ok("autopilot_pick", args)); }

  app::CommandTable table_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<t::CommandDriver> driver_;
};

TEST_F(AutopilotEntryTest, UnknownTaskIsTheOnlyError) {
  EXPECT_EQ(driver_->err("autopilot_pick", R"({"task":"Agent"})"),
            "Unknown autopilot task \"Agent\" (chat, agent or draft).");
  // The task name is trimmed before it is looked up and shown trimmed in the message. A valid mode
  // does not save an unknown task.
  EXPECT_EQ(driver_->err("autopilot_pick", R"({"task":"  plan  ","mode":"best"})"),
            "Unknown autopilot task \"plan\" (chat, agent or draft).");
  // A null mode counts as none given. With nothing set and nothing installed the answer is null,
  // not an error.
  EXPECT_EQ(pick_json(R"({"task":"chat","mode":null})"), "null");
}

TEST_F(AutopilotEntryTest, CommandModeOverridesTheTaskEntry) {
  set("autopilot_task_modes", R"({"agent":"model: oa::pinned "})");
  set("autopilot_mode_cfg", R"({"economy":{"fallback":"manual"}})");
  set("default_model", R"("oa::gpt-5")");
  // The mode in the command beats the stored pin for agent. Economy finds no model, as the
  // endpoint is closed and no provider is set up, so its "manual" fallback takes default_model and
  // says so in the reason.
  EXPECT_EQ(pick_json(R"({"task":" agent ","mode":"economy"})"),
            R"({"model":"oa::gpt-5","reason":"nothing qualified · your saved default model","source":"setting"})");
  // Without a mode the stored pin applies. It is trimmed and returned although no listed model has
  // that id.
  EXPECT_EQ(pick_json(R"({"task":"agent"})"), R"({"model":"oa::pinned","reason":"pinned for agent","source":"setting"})");
  // An unknown mode word is manual; the command shows the manual choice.
  EXPECT_EQ(pick_json(R"({"task":"chat","mode":"Economy"})"),
            R"({"model":"oa::gpt-5","reason":"your saved default model","source":"setting"})");
}

TEST_F(AutopilotEntryTest, PicksFromTheInstalledModels) {
  t::Standin runtime(t::script({t::tags({t::tag("mistral", 1), t::tag("qwen3:8b", 1)})}));
  set("endpoint", "\"" + runtime.base_url() + "\"");
  set("lab_results", R"({"mistral":{"tool_call":"native","tokens_per_second":12.4,"first_token":0.4,"context":8192,"tested":"2026-12-26T10:00:00+00:00","grade":"A"}})");
  set("autopilot_mode", R"(" local ")");
  // The stored mode " local " is trimmed. Only mistral has a Lab result, and its 12.4 tokens per
  // second are shown as 12.
  EXPECT_EQ(pick_json(R"({"task":"chat"})"),
            R"({"model":"mistral","reason":"Lab grade A, 12 tok/s, local","source":"lab"})");
  // Manual without a default_model still yields a pick through the command: the best Lab model,
  // with a reason that leaves out the speed.
  EXPECT_EQ(pick_json(R"({"task":"agent","mode":"manual"})"),
            R"({"model":"mistral","reason":"Lab grade A, local","source":"lab"})");
  EXPECT_EQ(choose(*state_, AutopilotTask::draft)->model, "mistral");
}

TEST_F(AutopilotEntryTest, ModeForTaskAndChoose) {
  set("autopilot_task_modes", R"({"agent":"model:gpt-oss:20b","draft":"manual"})");
  // The first field marks a pinned model; the mode beside it then stays manual.
  EXPECT_EQ(mode_for_task(*state_, AutopilotTask::agent), (TaskMode{true, AutopilotMode::manual}));
  EXPECT_EQ(mode_for_task(*state_, AutopilotTask::chat), (TaskMode{false, AutopilotMode::manual}));
  // Only the leading "model:" is cut off, so the colon inside "gpt-oss:20b" survives.
  EXPECT_EQ(choose(*state_, AutopilotTask::agent), (AutopilotPick{"gpt-oss:20b", "pinned for agent", "setting"}));
  set("default_model", R"("oa::gpt-5")");
  // In manual mode choose returns nothing even with a saved default, whereas the command would
  // show that default.
  EXPECT_EQ(choose(*state_, AutopilotTask::chat), std::nullopt);

  // The chat entry "free" while the global mode is best: chat follows free, agent best.
  set("autopilot_mode", R"("best")");
  set("autopilot_task_modes", R"({"chat":"free"})");
  set("autopilot_mode_cfg", R"({"free":{"fallback":"manual"},"best":{"fallback":"nothing"}})");
  EXPECT_EQ(mode_for_task(*state_, AutopilotTask::chat), (TaskMode{false, AutopilotMode::free}));
  EXPECT_EQ(choose(*state_, AutopilotTask::chat),
            (AutopilotPick{"oa::gpt-5", "nothing qualified · your saved default model", "setting"}));
  // Agent has no entry of its own and follows the global best, whose "nothing" fallback gives no
  // pick when no model qualifies.
  EXPECT_EQ(choose(*state_, AutopilotTask::agent), std::nullopt);
  // A per-task "manual" turns the autopilot off for that task.
  set("autopilot_task_modes", R"({"chat":"manual"})");
  EXPECT_EQ(choose(*state_, AutopilotTask::chat), std::nullopt);
}

TEST_F(AutopilotEntryTest, ChooseForAgentFillsOnlyABlankBuiltInRun) {
  set("autopilot_task_modes", R"({"agent":"model:gpt-oss:20b"})");
  // The first flag is false here, so the model stays empty although a pin for agent is stored.
  AgentModelChoice external{false, "", false};
  choose_for_agent(*state_, external);
  EXPECT_EQ(external.model, "");
  AgentModelChoice chosen{true, "qwen3:8b", false};
  choose_for_agent(*state_, chosen);
  EXPECT_EQ(chosen.model, "qwen3:8b");
  // A model of spaces counts as blank. auto_free starts as true so that the check below proves it
  // is cleared when the filled model is a pin.
  AgentModelChoice blank{true, "  ", true};
  choose_for_agent(*state_, blank);
  EXPECT_EQ(blank.model, "gpt-oss:20b");
  EXPECT_FALSE(blank.auto_free);
}

TEST(AutopilotPickForRun, ReplacesBusyFreeModels) {
  AutopilotCandidates snap;
  // Two local models, two free OpenRouter models, one provider on loopback and one paid cloud
  // model: each expectation below removes options until none is left. The list passed last names
  // the models already tried.
  snap.local_models = {"gpt-oss:20b", "gemma4:12b"};
  snap.cloud_models = {cloud("or::nvidia/nemotron-3.5-lightning:free", true),
                       cloud("or::nvidia/nemotron-3.5-super-vl:free", true), on_loopback(cloud("lms::qwen")),
                       cloud("oa::gpt-5")};
  const std::string first = "or::nvidia/nemotron-3.5-lightning:free";
  EXPECT_EQ(pick_for_run(AutopilotTask::chat, snap, {first}),
            (AutopilotPick{"or::nvidia/nemotron-3.5-super-vl:free",
                           "Free model busy, switched to Nemotron 3.5 Super VL", "free"}));
  // After two tried models the pick is local, even though the second free model is still untried.
  // gpt-oss:20b is skipped because it is in the tried list.
  EXPECT_EQ(pick_for_run(AutopilotTask::chat, snap, {first, "gpt-oss:20b"}),
            (AutopilotPick{"gemma4:12b", "Free model busy, switched to gemma4:12b (known-good agent model, not Lab-tested, local)", "lab"}));
  snap.local_models = {"gpt-oss:20b"};
  // With no untried runtime model left, a provider on loopback counts as local. The paid oa::gpt-5
  // is not used as a replacement.
  EXPECT_EQ(pick_for_run(AutopilotTask::chat, snap, {first, "gpt-oss:20b"}),
            (AutopilotPick{"lms::qwen", "Free model busy, switched to lms::qwen (not Lab-tested, local)", "lab"}));
  // busy_local false takes away the local step, so once both free models are tried there is
  // nothing to switch to.
  snap.settings.free = rules(AutopilotMode::free, R"({"busy_local":false})");
  EXPECT_EQ(pick_for_run(AutopilotTask::chat, snap, {first, "or::nvidia/nemotron-3.5-super-vl:free"}), std::nullopt);
}

}  // namespace
}  // namespace mv::autopilot
