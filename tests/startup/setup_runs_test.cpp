// The setup hook's step for agent runs: runs the last quit cut off come back "interrupted", and
// the module's states are registered.

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "runs/approvals.hpp"
#include "runs/busy_guard.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "startup/setup.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

class SetupRunsTest : public mv::testing::TempHomeTest {};

TEST_F(SetupRunsTest, CutOffRunIsInterruptedAndTheRunStatesAreManaged) {
  {
    auto first = app::AppState::open(data_dir());
    ASSERT_TRUE(first.ok()) << first.error();
    runs::AgentConfig config;
    config.project_path = "/w/p";
    config.model = "m";
    config.objective = "o";
    auto run = runs::new_live_run("cut", config, "/w/p", nullptr);
    // The callback stored in the run holds the state weakly, so the run can't keep the database
    // open past this block. Once the state is gone, lock() gives null and the operation is
    // dropped.
    std::weak_ptr<app::AppState> weak = *first;
    runs::attach_store(*run, [weak](runs::RunStoreOp op) {
      if (auto s = weak.lock()) runs::run_store::persist(*s, op);
    });
    // No ending status follows, so the block closes on a run still stored as running, just as a
    // sudden quit would leave it.
    runs::push_event(*run, runs::event::Status{"running"});
  }
  app::StateRegistry states;
  auto st = setup(SetupInput{{"morrowvane", "--hidden"}, data_dir(), scratch(), nullptr, &states, nullptr});
  ASSERT_TRUE(st.ok()) << st.error();
  const auto rows = (*st)->db.with([](app::Connection& db) {
    // State and sequence number are joined into one string, so a single comparison below checks
    // both values and also that exactly one row exists.
    SQLite::Statement q(db, "SELECT state || ' ' || last_seq FROM agent_runs");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  EXPECT_EQ(rows, std::vector<std::string>{"interrupted 2"});
  EXPECT_TRUE(states.has<runs::LiveRuns>());
  EXPECT_TRUE(states.has<runs::BusyFolders>());
  EXPECT_TRUE(states.has<runs::FlowDecisions>());
}

}  // namespace
}  // namespace mv::startup
