// Agent nodes: a live run of the built-in agent on a temporary git repository, against the
// scripted local runtime, followed to its end or stopped with the flow.

#include "flows/fixture.hpp"
#include "runs/store.hpp"
#include "support/fake_model_servers.hpp"
#include "support/git_repo.hpp"
#include "support/standin.hpp"

namespace mv::flows::testing {
namespace {

namespace models = mv::testing::models;
using Clock = std::chrono::steady_clock;

// Gives a reply the shape of a finished Ollama chat turn: the message, done set to true and token
// counts. Both helpers below go through it, so a scripted turn differs in its message alone.
json::Ordered answer(const json::Ordered& message) {
  return models::json_reply(200, json::Ordered{{"model", "qwen3"}, {"message", message}, {"done", true},
                                               {"prompt_eval_count", 10}, {"eval_count", 5}});
}
json::Ordered said(const std::string& content) { return answer({{"role", "assistant"}, {"content", content}}); }
// The tool call travels beside empty content, and its arguments are a JSON object, not a string
// holding JSON.
json::Ordered calls(const std::string& name, const json::Ordered& args) {
  json::Ordered call = {{"function", {{"name", name}, {"arguments", args}}}};
  return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}});
}

class AgentNodes : public FlowsTest {
 protected:
  // The client is created only when the state has none. README.md also serves the refusal test as
  // a project path that is a file and not a folder.
  void SetUp() override {
    FlowsTest::SetUp();
    if (!state().web_client) state().web_client = http::Client::create().value();
    mv::testing::make_repo(repo(), {{"README.md", "hello\n"}});
  }
  fs::path repo() { return scratch() / "repo"; }
  // Call this before start, since it points the endpoint setting at the new server. The member
  // keeps that server alive while the flow runs.
  void serve(std::vector<json::Ordered> replies) {
    server = std::make_unique<mv::testing::Standin>(models::script({models::ollama_route(std::move(replies))}));
    put_setting("endpoint", server->base_url());
  }
  // The start node's text becomes the agent's objective. Access "auto" lets a scripted write go
  // ahead with nobody there to approve it.
  json::Ordered agent_flow(const std::string& project) {
    return flow_of({node("s", "start", {{"text", "write a.txt"}}),
                    node("a", "agent", {{"project", project}, {"access", "auto"}, {"model", "qwen3"}}),
                    node("o", "output")},
                   {wire("s", "a"), wire("a", "o")});
  }
  std::unique_ptr<mv::testing::Standin> server;
};

TEST_F(AgentNodes, TheAgentsSummaryAndItsChangedFilesBecomeTheOutput) {
  // Two turns: the first asks for the file to be written, the second ends the run with a summary.
  serve({calls("write_file", {{"path", "a.txt"}, {"content", "from the flow\n"}}), said("DONE: wrote a.txt")});
  start(agent_flow(repo().string()));
  auto rec = finished();
  ASSERT_EQ(rec["status"], "done") << rec.dump();
  const std::string result = rec["result"];
  // Compares the tail only, so the wording of the summary before it is free.
  EXPECT_EQ(result.substr(result.size() - std::string("\n\nFiles changed: a.txt").size()), "\n\nFiles changed: a.txt");
  std::string session;
  for (const auto& e : events())
    if (e["type"] == "agent" && e["node_id"] == "a") session = e["session_id"].get<std::string>();
  ASSERT_FALSE(session.empty());
  // The node's run is stored like any run: its summary and its events, the file change among them.
  // The store writes on the blocking pool, so the last records may land a moment after the flow ends.
  std::optional<std::pair<runs::AgentConfig, runs::AgentSessionSummary>> stored;
  std::vector<runs::StoredEvent> kept;
  const auto until = Clock::now() + std::chrono::seconds(10);
  // Summary and events are loaded inside the same database call, and again on each pass until the
  // state is "done" or ten seconds are over. A timeout falls through to the assertions below.
  do {
    state().db.with([&](app::Connection& db) {
      stored = runs::run_store::load_run(db, session);
      kept = runs::run_store::load_events(db, session);
    });
    if (stored && stored->second.state == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < until);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second.state, "done");
  EXPECT_EQ(stored->first.objective, "write a.txt");
  bool saw_change = false;
  for (const auto& e : kept)
    if (const auto* c = e.event.as<runs::event::FileChanged>()) saw_change = saw_change || c->path == "a.txt";
  EXPECT_TRUE(saw_change) << kept.size() << " events stored";
}

TEST_F(AgentNodes, RefusedBeforeAnyRunStarts) {
  // No replies are scripted because both projects must be refused before the model is asked.
  serve({});
  struct Case {
    std::string project;
    std::string error_start;
  } cases[] = {{"  ", "Choose a project folder for this agent."},
               {(repo() / "README.md").string(), "Project path"}};
  std::uint64_t ch = 1;
  for (const auto& c : cases) {
    start(agent_flow(c.project), ch);
    // The number passed to start has to be passed to finished as well; the increment comes after
    // that use, so the rounds use 1 and then 2.
    auto rec = finished(ch++);
    // Index 1 is the agent in agent_flow. An rfind from position 0 that returns 0 means the error
    // starts with the wanted text.
    EXPECT_EQ(rec["nodes"][1]["error"].get<std::string>().rfind(c.error_start, 0), 0u) << rec["nodes"][1]["error"];
  }
  EXPECT_TRUE(live->all().empty());
}

TEST_F(AgentNodes, AFlowStopStopsTheAgentRunToo) {
  // The model sends one piece of content and then goes silent, so the run cannot end by itself
  // before the stop.
  serve({[] {
    auto r = models::ollama_chat({models::ndjson_content("thinking")});
    r.end = "hang";
    return r.to_json();
  }()});
  auto id = start(agent_flow(repo().string()));
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (live->all().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(live->all().size(), 1u);
  // Taken while the run is listed as live, so its state can still be read once it has ended.
  auto run = live->all().front();
  driver().ok("flow_stop", json::write(json::Ordered{{"runId", id}}));
  const auto t0 = Clock::now();
  EXPECT_EQ(finished()["status"], "stopped");
  // The flow may report its end slightly before the agent run sets its flag, so the flag is
  // polled. The one second counts from the return of flow_stop and includes the wait for the flow.
  while (!run->finished.load() && Clock::now() - t0 < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(run->finished.load());
  EXPECT_EQ(runs::run_snapshot(*run).summary.state, "stopped");
}

}  // namespace
}  // namespace mv::flows::testing
