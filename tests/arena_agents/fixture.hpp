#pragma once
// The agent arena's fixture: a real project repository, a real database, the agent module with
// the real built-in agent on the scripted model stand-in (through the eval runner's door, as the
// program wires it), and the arena's runner state.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "arena_agents/commands.hpp"
#include "arena_agents/review.hpp"
#include "arena_agents/start.hpp"
#include "arena_agents/store.hpp"
#include "evals/fixture.hpp"
#include "support/git_repo.hpp"

namespace mv::arena_agents::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using evals::testing::calls;
using evals::testing::said;

// No contender's run is still live.
inline LiveTest none_live() {
  return [](const std::string&) { return false; };
}

class ArenaTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto& states = driver().app().states();
    runs::register_states(states);
    agent::register_agent_states(states);
    evals::register_eval_states(states);
    register_arena_states(states);
    states.get<evals::runner::AgentDoor>()->start = [](const app::AppHandlePtr& app, runs::AgentConfig c) {
      return agent::start_run(app, std::move(c), [](const runs::AgentEvent&) {});
    };
    put_setting("endpoint", json::Value(models_.base_url()));
    project = scratch() / "project";
    mv::testing::make_repo(project, {{"a.txt", "one\ntwo\n"}});
    slots = states.get<runner::State>();
  }
  void TearDown() override {
    for (auto& t : runners_) t.join();
    AppTest::TearDown();
  }
  void register_commands(app::CommandTable& t) override { register_arena_commands(t); }
  app::RuntimeOptions runtime_options() override { return {4, 4}; }

  void script(std::vector<json::Ordered> replies) {
    models_.set_script(mv::testing::models::script({mv::testing::models::ollama_route(std::move(replies))}));
  }
  ArenaRequest request(std::vector<std::string> models = {"qwen3", "qwen3"}, std::optional<std::string> verify = {}) {
    ArenaRequest r;
    r.project_path = project.string();
    r.objective = "  Add a greeting  ";
    r.verify = std::move(verify);
    for (auto& m : models) r.contenders.push_back({runs::Harness::wren, m});
    return r;
  }
  runner::Host host() {
    runner::Host h = app_arena_host(driver().app_ptr(), state_ptr(), nullptr);
    h.emit = [this](const json::Ordered& e) {
      std::lock_guard lk(m_);
      events.push_back(e);
    };
    h.grace = 3s;
    return h;
  }
  // Starts an arena whose runner runs on a thread of the fixture (run: false keeps the context
  // instead, for a test that plays the runner's part itself).
  Result<std::string> start(const ArenaRequest& req, bool run = true) {
    return start_arena(data_dir(), slots, req, host(), [this, run](runner::RunContext ctx) {
      if (!run) {
        held = std::move(ctx);
        return;
      }
      runners_.emplace_back([ctx = std::move(ctx)]() mutable { runner::run_arena(std::move(ctx)); });
    });
  }
  void join() {
    for (auto& t : runners_) t.join();
    runners_.clear();
  }
  std::optional<Arena> stored(const std::string& id) {
    return state().db.with([&](app::Connection& db) { return load_arena(db, id); });
  }
  void save(const Arena& a) {
    ASSERT_TRUE(state().db.with([&](app::Connection& db) { return save_arena(db, a); }).ok());
  }
  fs::path work() { return data_dir() / "arena-work"; }

  mv::testing::Standin models_;
  fs::path project;
  std::shared_ptr<runner::State> slots;
  std::optional<runner::RunContext> held;
  std::mutex m_;
  std::vector<json::Ordered> events;

 private:
  std::vector<std::thread> runners_;
};

}  // namespace mv::arena_agents::testing
