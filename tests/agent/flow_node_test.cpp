// The flow node's run of the built-in agent: a live run of its own, against a scripted local
// runtime, taken to its end by flow_run_task.

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "agent/fixture.hpp"
#include "agent/free_fallback.hpp"
#include "runs/approvals.hpp"
#include "support/proc_scan.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::agent::testing {
namespace {

namespace models = mv::testing::models;

// Drives flow_run_task against a Standin whose scripted replies play the model, then checks the
// events the run sent, its snapshot, the activity log and the database. The reply helpers give
// either plain text or one tool call. node_run builds a run whose listener fills events under m,
// and types and of read them back under the same lock. The tests cover a run that finishes, a
// model the runtime does not have, and a program-wide cancel while a command is still running.
json::Ordered answer(const json::Ordered& message) {
  return models::json_reply(200, json::Ordered{{"model", "qwen3"},
                                               {"message", message},
                                               {"done", true},
                                               {"prompt_eval_count", 10},
                                               {"eval_count", 5}});
}
json::Ordered said(const std::string& content) { return answer({{"role", "assistant"}, {"content", content}}); }
// The arguments go in as a JSON object, not as a string holding JSON, and tool_calls is an array
// even for a single call. The content stays empty, so the reply carries nothing but the call.
json::Ordered calls(const std::string& name, const json::Ordered& args) {
  json::Ordered call = {{"function", {{"name", name}, {"arguments", args}}}};
  return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}});
}

// The live processes running `sleep <duration>`.
std::vector<pid_t> sleeping(const std::string& duration) { return mv::testing::processes_running({"sleep", duration}); }

class FlowNodeRun : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    state().web_client = http::Client::create().value();
  }
  // The run the task is given, on its own: its id and listener, without the store and the registry
  // that agent::adopt_run adds for a flow.
  runs::LiveRunPtr node_run(const runs::AgentConfig& c) {
    // The listener captures the fixture, so the run must not send events once the test is over;
    // the exit test joins its task thread before it returns.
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
  // Copies the events of type E in the order they arrived, skipping those for which as gives null.
  template <class E>
  std::vector<E> of() {
    std::lock_guard lk(m);
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = e.as<E>()) out.push_back(*x);
    return out;
  }
  // Compares the whole text, so the step count, the tool call count, singular or plural, and the
  // model's name must all agree.
  bool logged(const std::string& level, const std::string& text) {
    for (const auto& e : activity_entries())
      if (e.source == "agent" && e.level == level && e.text == text) return true;
    return false;
  }

  std::mutex m;
  std::vector<runs::AgentEvent> events;
};

TEST_F(FlowNodeRun, RunsTheAgentToItsEndLogsItAndStoresNothing) {
  // Two replies make two steps: the first asks for the write, the second ends the run. The summary
  // is what follows the marker, so "DONE: wrote the note" becomes "wrote the note".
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
  EXPECT_TRUE(logged("info", "Agent done after 2 steps, 1 tool call (qwen3)"));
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
  // The number of steps is not fixed by this test, so the expected line takes it from the snapshot
  // and picks the word to suit: 1 gives "1 step", 0 or 2 gives "steps".
  const auto steps = snap.summary.steps;
  EXPECT_TRUE(logged("error", "Agent failed after " + std::to_string(steps) + (steps == 1 ? " step" : " steps") +
                                  ", 0 tool calls (qwen3)"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "0");
}


TEST_F(FlowNodeRun, TheProgramsExitStopsTheRunAndKillsItsCommand) {
  // The process id keeps the duration apart from that of a test process running alongside: pid
  // 4242 gives "sleep 300.4242", which sleeping can then look for.
  const std::string duration = "300." + std::to_string(::getpid());
  // One sleep runs in the background and one in front, so ending just the foreground process would
  // leave the other alive.
  mv::testing::Standin server(models::script({models::ollama_route(
      {calls("run_command", {{"command", "sleep " + duration + " & sleep " + duration}}), said("DONE: slept")})}));
  auto run = node_run(config());
  std::atomic<bool> ended{false};
  std::thread task([&] {
    flow_run_task(state_ptr(), run, providers::LocalTarget{server.base_url()});
    ended = true;
  });
  // Allow the command once it asks, then wait for its sleeps.
  std::vector<pid_t> sleeps;
  for (int i = 0; i < 1500 && sleeps.size() < 2; ++i) {
    std::vector<std::string> waiting;
    // The ids are copied out under the run's state lock and answered after with_state has
    // returned, so answer_agent is not called from inside the callback.
    run->with_state([&](runs::RunState& st) {
      for (auto& [id, w] : st.approvals) waiting.push_back(id);
    });
    for (const auto& id : waiting) (void)runs::answer_agent(*run, id, true);
    sleeps = sleeping(duration);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An EXPECT, not an ASSERT: returning here with the thread still joinable would end the whole
  // test program through std::terminate.
  EXPECT_EQ(sleeps.size(), 2u);

  state().cancels.cancel_all();
  // The kill is sent by the cancel itself, before the run's loop looks at its token again.
  for (int i = 0; i < 250 && !sleeping(duration).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sleeping(duration), std::vector<pid_t>{});
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended.load());
  // Should the program-wide cancel not have ended the task within about 10 seconds, the run's own
  // token is cancelled as well, so that the join can return.
  if (!ended) run->stop.cancel();
  task.join();
  // Sleeps that outlived a failed check would stay for five minutes; they are killed here.
  for (pid_t pid : sleeping(duration)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(run->finished.load());
  auto statuses = of<runs::event::Status>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().state, runs::kStopped);
  EXPECT_TRUE(of<runs::event::Done>().empty());
  // The second scripted reply was not asked for: the run ended inside its first tool call.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace mv::agent::testing
