#pragma once
// The fixture of the agent tests: the agent commands over a real database, the live-run and busy
// registries, and a scripted worker in place of the built-in agent and the CLI runner.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands.hpp"
#include "agent/start.hpp"
#include "runs/busy_guard.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "support/app_test.hpp"
#include "support/gate.hpp"

namespace mv::agent::testing {

namespace fs = std::filesystem;

using mv::testing::Gate;

class AgentTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(live);
    driver().manage(busy);
    workers->builtin = [this](const runs::LiveRunPtr& run, const ModelTarget& route) { script(run, route); };
    workers->cli = workers->builtin;
    driver().manage(workers);
    fs::create_directories(project());
  }
  void register_commands(app::CommandTable& t) override { register_agent_commands(t); }

  fs::path project() { return scratch() / "project"; }
  std::string canon_project() { return fs::canonical(project()).string(); }

  // What the scripted worker does; the default ends the run "done" with one text and a summary.
  std::function<void(const runs::LiveRunPtr&, const ModelTarget&)> script =
      [](const runs::LiveRunPtr& run, const ModelTarget&) {
        runs::push_event(*run, runs::event::AssistantText{"Looking at it."});
        runs::push_event(*run, runs::event::Done{"All done.", 1});
        runs::push_event(*run, runs::event::Status{runs::kDone});
      };

  runs::AgentConfig config() {
    runs::AgentConfig c;
    c.project_path = project().string();
    c.model = "qwen3";
    c.objective = "Fix the build";
    c.access = runs::AccessMode::auto_;
    return c;
  }

  app::AppHandlePtr handle() { return driver().app_ptr(); }

  // A live run over the project whose store writes at once on the calling thread.
  runs::LiveRunPtr live_run(const std::string& id) {
    auto run = runs::new_live_run(id, config(), canon_project(), nullptr);
    std::weak_ptr<app::AppState> st = state_ptr();
    runs::attach_store(*run, [st](runs::RunStoreOp op) {
      if (auto s = st.lock()) runs::run_store::persist(*s, op);
    });
    live->insert(run);
    return run;
  }

  // Waits (bounded) until the run's task has ended and its folder is free again.
  bool wait_finished(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      auto run = live->find(id);
      if (run && run->finished.load() && busy->count(run->root) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (bounded) until the stored row has this state, so the run's queued writes have landed.
  bool wait_stored_state(const std::string& id, const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      if (one("SELECT state FROM agent_runs WHERE id = '" + id + "'") == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  Status apply(const runs::RunStoreOp& op) {
    return state().db.with([&](app::Connection& db) { return runs::run_store::apply(db, op); });
  }
  // A finished run written straight into the tables.
  void store_run(const std::string& id, const runs::AgentConfig& c, const std::string& state,
                 const std::vector<runs::AgentEvent>& events, std::uint32_t steps = 0) {
    runs::AgentSessionSummary s;
    s.id = id;
    s.objective = c.objective;
    s.model = c.model;
    s.project_path = c.project_path;
    s.access = c.access;
    s.harness = c.harness;
    s.state = state;
    s.steps = steps;
    s.started_at = "2026-01-01T10:00:00+00:00";
    s.stage = "planned";
    ASSERT_TRUE(apply(runs::UpsertRun{c, s}).ok());
    for (std::size_t i = 0; i < events.size(); ++i)
      ASSERT_TRUE(apply(runs::AppendEvent{id, "2026-01-01T10:00:0" + std::to_string(i % 10) + "+00:00", events[i],
                                          static_cast<std::int64_t>(i), s})
                      .ok());
  }

  std::shared_ptr<runs::LiveRuns> live = std::make_shared<runs::LiveRuns>();
  std::shared_ptr<runs::BusyFolders> busy = std::make_shared<runs::BusyFolders>();
  std::shared_ptr<AgentWorkers> workers = std::make_shared<AgentWorkers>();
};

}  // namespace mv::agent::testing
