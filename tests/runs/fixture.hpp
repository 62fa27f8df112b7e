#pragma once
// The fixture of the agent-run tests: an application state over a real database file, the
// module's commands and states, and helpers that make runs and read the tables back.

#include <memory>
#include <string>
#include <vector>

#include "runs/approvals.hpp"
#include "runs/commands.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "support/app_test.hpp"

namespace mv::runs::testing {

inline AgentConfig test_config(const std::string& project = "/w/p") {
  AgentConfig c;
  c.project_path = project;
  c.model = "m";
  c.objective = "Fix the build";
  c.access = AccessMode::ask;
  return c;
}

class RunsTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(live);
    driver().manage(decisions);
  }
  void register_commands(app::CommandTable& t) override { register_runs_commands(t); }

  static AgentConfig config(const std::string& project = "/w/p") { return test_config(project); }

  // A live run whose store applies each operation at once on the calling thread.
  LiveRunPtr inline_run(const std::string& id, const std::string& root = "/w/p", EventListener listener = nullptr) {
    auto run = new_live_run(id, config(root), root, std::move(listener));
    std::weak_ptr<app::AppState> st = state_ptr();
    attach_store(*run, [st](RunStoreOp op) {
      if (auto s = st.lock()) run_store::persist(*s, op);
    });
    return run;
  }

  Status apply(const RunStoreOp& op) {
    return state().db.with([&](app::Connection& db) { return run_store::apply(db, op); });
  }

  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }

  std::shared_ptr<LiveRuns> live = std::make_shared<LiveRuns>();
  std::shared_ptr<FlowDecisions> decisions = std::make_shared<FlowDecisions>();
};

inline AgentEvent tool_call(const std::string& id, const std::string& name, json::Value args,
                            const std::string& summary = "s") {
  return event::ToolCall{id, name, std::move(args), summary};
}
inline AgentEvent tool_result(const std::string& id, bool ok, const std::string& output = "out") {
  return event::ToolResult{id, ok, "summary", output};
}

}  // namespace mv::runs::testing
