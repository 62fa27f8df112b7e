// The flow node's run of the built-in agent: a live run of its own, against a scripted local
// runtime, taken to its end by flow_run_task.

#include <fstream>

#include "agent/fixture.hpp"
#include "agent/free_fallback.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::agent::testing {
namespace {

namespace models = mv::testing::models;

json::Ordered answer(const json::Ordered& message) {
  return models::json_reply(200, json::Ordered{{"model", "qwen3"},
                                               {"message", message},
                                               {"done", true},
                                               {"prompt_eval_count", 10},
                                               {"eval_count", 5}});
}
json::Ordered said(const std::string& content) { return answer({{"role", "assistant"}, {"content", content}}); }
json::Ordered calls(const std::string& name, const json::Ordered& args) {
  json::Ordered call = {{"function", {{"name", name}, {"arguments", args}}}};
  return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}});
}

class FlowNodeRun : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    state().web_client = http::Client::create().value();
  }
  // The run as a flow's agent node builds it: its own id and listener, no store, not registered.
  runs::LiveRunPtr node_run(const runs::AgentConfig& c) {
    return runs::new_live_run("flow-node-1", c, canon_project(), [this](const runs::AgentEvent& e) {
      std::lock_guard lk(m);
      events.push_back(e);
    });
  }
  std::vector<std::string> types() {
    std::lock_guard lk(m);
    std::vector<std::string> t;
    for (const auto& e : events) t.push_back(e.type());
    return t;
  }
  template <class E>
  std::vector<E> of() {
    std::lock_guard lk(m);
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = e.as<E>()) out.push_back(*x);
    return out;
  }
  bool logged(const std::string& level, const std::string& text) {
    for (const auto& e : activity_entries())
      if (e.source == "agent" && e.level == level && e.text == text) return true;
    return false;
  }

  std::mutex m;
  std::vector<runs::AgentEvent> events;
};

TEST_F(FlowNodeRun, RunsTheAgentToItsEndLogsItAndStoresNothing) {
  mv::testing::Standin server(models::script({models::ollama_route(
      {calls("write_file", {{"path", "note.txt"}, {"content", "from the flow\n"}}), said("DONE: wrote the note")})}));
  auto run = node_run(config());
  flow_run_task(state_ptr(), run, providers::LocalTarget{server.base_url()});

  EXPECT_TRUE(run->finished.load());
  std::ifstream f(project() / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "from the flow\n");
  const auto t = types();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "status");
  EXPECT_EQ(t.back(), "status");
  auto statuses = of<runs::event::Status>();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().state, runs::kRunning);
  EXPECT_EQ(statuses.back().state, runs::kDone);
  auto results = of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  auto done = of<runs::event::Done>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].summary, "wrote the note");
  EXPECT_EQ(done[0].steps, 2u);
  // A write in auto needs no approval.
  EXPECT_TRUE(of<runs::event::ApprovalRequest>().empty());

  const auto snap = runs::run_snapshot(*run);
  EXPECT_EQ(snap.summary.state, runs::kDone);
  EXPECT_EQ(snap.summary.steps, 2u);
  EXPECT_EQ(snap.summary.tool_calls, 1u);
  EXPECT_TRUE(logged("info", "Agent done after 2 steps, 1 tool calls (qwen3)"));
  // The node's run is its own: no row, no event, no registry entry.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events"), "0");
  EXPECT_EQ(live->find("flow-node-1"), nullptr);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FlowNodeRun, AModelThatCannotAnswerFailsTheRunAndLogsAnError) {
  mv::testing::Standin server(models::script(
      {models::ollama_route({models::json_reply(404, json::Ordered{{"error", "model 'qwen3' not found"}})})}));
  auto run = node_run(config());
  flow_run_task(state_ptr(), run, providers::LocalTarget{server.base_url()});

  EXPECT_TRUE(run->finished.load());
  auto statuses = of<runs::event::Status>();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().state, runs::kRunning);
  EXPECT_EQ(statuses.back().state, runs::kFailed);
  EXPECT_FALSE(of<runs::event::Error>().empty());
  EXPECT_TRUE(of<runs::event::Done>().empty());
  const auto snap = runs::run_snapshot(*run);
  EXPECT_EQ(snap.summary.state, runs::kFailed);
  EXPECT_TRUE(logged("error", "Agent failed after " + std::to_string(snap.summary.steps) + " steps, 0 tool calls (qwen3)"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "0");
}

}  // namespace
}  // namespace mv::agent::testing
