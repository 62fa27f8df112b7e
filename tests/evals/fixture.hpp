/*
 * Gives eval tests a whole application in which one task can run from start to finish. A test
 * queues the model's replies with script(), then calls run(), which returns the task's result
 * together with the events it sent. SetUp() wraps the agent's start so that each agent event is
 * also noted with its time in seen_, and approval_waits() later turns those notes into waiting
 * times. Replies must be queued before the run that uses them.
 */
#pragma once
// The evals' application fixture: a real database, the agent module with the real built-in agent
// driven by a scripted model stand-in (/api/chat with tool calls), and the eval commands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/start.hpp"
#include "app/app_state.hpp"
#include "evals/commands.hpp"
#include "evals/runner.hpp"
#include "runs/live_runs.hpp"
#include "support/app_test.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::evals::testing {

namespace fs = std::filesystem;
namespace models = mv::testing::models;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each reply reports 10 prompt tokens and 5 output tokens, so a run of three replies adds up to 30
// input tokens.
inline json::Ordered answer(const json::Ordered& message) {
  return models::json_reply(200, json::Ordered{{"model", "qwen3"},
                                               {"message", message},
                                               {"done", true},
                                               {"prompt_eval_count", 10},
                                               {"eval_count", 5}});
}
inline json::Ordered said(const std::string& text) { return answer({{"role", "assistant"}, {"content", text}}); }
inline json::Ordered calls(const std::string& name, const json::Ordered& args) {
  json::Ordered call = {{"function", {{"name", name}, {"arguments", args}}}};
  return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}});
}

// Returns a copy, so a test may shorten its timeout without touching the suite. An unknown id
// throws instead of yielding an empty task.
inline Task core_task(const std::string& id) {
  for (const auto& t : core_suite().tasks)
    if (t.id == id) return t;
  throw std::runtime_error("no core task " + id);
}

class EvalRunnerTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto& states = driver().app().states();
    runs::register_states(states);
    agent::register_agent_states(states);
    register_eval_states(states);
    // The agent is the real one; only a listener is added. It captures the fixture and takes m_,
    // the lock approval_waits() also holds while it reads seen_.
    states.get<runner::AgentDoor>()->start = [this](const app::AppHandlePtr& app, runs::AgentConfig c) {
      return agent::start_run(app, std::move(c), [this](const runs::AgentEvent& e) {
        std::lock_guard lk(m_);
        seen_.emplace_back(e.type(), Clock::now());
      });
    };
    put_setting("endpoint", json::Value(models_.base_url()));
    root_ = data_dir() / "eval-work";
    fs::create_directories(root_);
  }
  void register_commands(app::CommandTable& t) override { register_eval_commands(t); }

  void script(std::vector<json::Ordered> replies) {
    models_.set_script(models::script({models::ollama_route(std::move(replies))}));
  }
  runner::EvalHost host() {
    runner::EvalHost h = runner::app_host(driver().app_ptr());
    h.grace = 3s;
    return h;
  }
  struct Ran {
    std::optional<TaskResult> result;
    std::vector<json::Ordered> events;
    bool end_eval = false;
  };
  // A host without start_agent is replaced by host(). The cancel token is local and is not
  // cancelled here, so stopping has to come from the task procedure itself. The fixed eval id
  // matters: folder() expects its first eight characters, "abcdef12", before the task id.
  Ran run(const Task& task, const std::string& model = "qwen3", runner::EvalHost h = {},
          runs::Harness harness = runs::Harness::wren) {
    if (!h.start_agent) h = host();
    Ran out;
    CancelToken stop;
    out.result = runner::run_task(
        h, [&](const json::Ordered& e) { out.events.push_back(e); }, "abcdef12-3456", task, 0, harness,
        model, root_, stop, out.end_eval);
    return out;
  }
  fs::path folder(const std::string& task_id) { return root_ / ("abcdef12-" + task_id); }
  // Time from each approval request to its answer.
  std::vector<std::chrono::milliseconds> approval_waits() {
    std::lock_guard lk(m_);
    std::vector<std::chrono::milliseconds> out;
    Clock::time_point asked{};
    bool waiting = false;
    // Pairs a request with the next resolution: asked at 0 ms and resolved at 80 ms gives 80. A
    // resolution without a pending request is skipped, and a request still open at the end adds
    // nothing.
    for (const auto& [type, at] : seen_) {
      if (type == "approval_request") {
        asked = at;
        waiting = true;
      }
      if (type == "approval_resolved" && waiting) {
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - asked));
        waiting = false;
      }
    }
    return out;
  }
  runs::LiveRunPtr live_run(const std::string& id) { return driver().app().states().get<runs::LiveRuns>()->find(id); }

  mv::testing::Standin models_;
  fs::path root_;
  std::mutex m_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

}  // namespace mv::evals::testing
