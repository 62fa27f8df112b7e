// Flow runs through flow_run against the scripted model stand-in: the order of events, routing,
// merging, stops, decisions from the flow page and from the approval queue.

#include <fstream>
#include <sstream>

#include "flows/fixture.hpp"
#include "providers/config.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::flows::testing {
namespace {

namespace models = mv::testing::models;
using Clock = std::chrono::steady_clock;

// One scripted reply holding a whole model answer: a single content line with all of the text,
// then the done line that ends the stream.
json::Ordered says(const std::string& text) {
  return models::ollama_chat({models::ndjson_content(text), models::ndjson_done(3, 1, 1000)}).to_json();
}

// Server-side connections of the stand-in that are still open.
int established_on(int port) {
  // The kernel's table of IPv4 TCP sockets: one header line, then one line per socket with
  // addresses and ports in hexadecimal.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  // The table writes a port as four upper-case hex digits, so port 8080 is looked for as "1F90";
  // the buffer has room for the digits and the terminator.
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st;
    in >> slot >> local >> remote >> st;
    // State 01 is ESTABLISHED. Only the local column is compared: with both ends on this machine
    // the client's socket has the same port in its remote column and must not be counted.
    if (local.substr(local.find(':') + 1) == want && st == "01") ++n;
  }
  return n;
}

class FlowRuns : public FlowsTest {
 protected:
  void SetUp() override {
    FlowsTest::SetUp();
    if (!state().web_client) state().web_client = http::Client::create().value();
  }
  void serve(std::vector<json::Ordered> replies) {
    server = std::make_unique<mv::testing::Standin>(models::script({models::ollama_route(std::move(replies))}));
    put_setting("endpoint", server->base_url());
  }
  // An empty title or template is left out of the node's config altogether, so the node runs as
  // one on which the field was never set.
  json::Ordered prompt(const std::string& id, const std::string& title = "", const std::string& tmpl = "") {
    json::Ordered c{{"model", "qwen3"}};
    if (!title.empty()) c["title"] = title;
    if (!tmpl.empty()) c["template"] = tmpl;
    return node(id, "prompt", c);
  }
  // The states come in the order of the record's nodes, which the tests read as the order the
  // nodes were given to flow_of.
  std::vector<std::string> states_of(const json::Ordered& rec) {
    std::vector<std::string> out;
    for (const auto& n : rec["nodes"]) out.push_back(n["state"]);
    return out;
  }
  std::unique_ptr<mv::testing::Standin> server;
};

TEST_F(FlowRuns, StartPromptOutputGoesInTheOrderOfItsEvents) {
  // The answer comes in two content pieces, so the result "Hello" shows that the pieces are joined
  // in order.
  server = std::make_unique<mv::testing::Standin>(models::script({models::ollama_route({models::ollama_chat(
      {models::Piece{models::ndjson_content("Hel"), 0}, models::Piece{models::ndjson_content("lo"), 0.2},
       models::Piece{models::ndjson_done(3, 1, 1000), 0}}).to_json()})}));
  put_setting("endpoint", server->base_url());
  auto f = flow_of({node("s", "start", {{"text", "hi"}}), prompt("p", "", "Say {{input}}"), node("o", "output")},
                   {wire("s", "p"), wire("p", "o")});
  auto id = start(f);
  auto rec = finished();
  EXPECT_EQ(rec["status"], "done");
  EXPECT_EQ(rec["result"], "Hello");
  EXPECT_EQ(rec["id"], id);
  std::vector<std::string> seq;
  for (const auto& e : events()) {
    std::string t = e["type"];
    if (t == "node_state") t += ":" + e["state"].get<std::string>();
    // How many previews a streamed answer gives depends on timing. A row of node_output events
    // therefore counts as one: previews "Hel" and "Hello" followed by the output leave a single
    // entry in seq.
    if (t == "node_output" && !seq.empty() && seq.back() == t) continue;  // live previews before the output
    seq.push_back(t);
  }
  // Three waiting states, one per node, and a log line open the run. Then each of the three nodes
  // gives the same five entries: running, log, output, done, log. One more log line comes before
  // finished.
  const std::vector<std::string> want = {
      "run_started", "node_state:waiting", "node_state:waiting", "node_state:waiting", "log",
      "node_state:running", "log", "node_output", "node_state:done", "log",
      "node_state:running", "log", "node_output", "node_state:done", "log",
      "node_state:running", "log", "node_output", "node_state:done", "log",
      "log", "finished"};
  EXPECT_EQ(seq, want);
  // The prompt went out as filled in; the previews carried the answer so far.
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0]["body"].get<std::string>()).value();
  // The template "Say {{input}}" with the start node's text "hi" in place of the marker.
  EXPECT_EQ(body["messages"][0]["content"], "Say hi");
  // Neither the node nor the test sets this; the program adds it to the request by itself.
  EXPECT_EQ(body["keep_alive"], "30m");
  auto log = rec["log"];
  EXPECT_NE(log[0].get<std::string>().find("  run f"), std::string::npos);
  EXPECT_NE(log.back().get<std::string>().find("  finished"), std::string::npos);
  // Stored in the history.
  EXPECT_EQ(driver().ok("flow_history")[0]["id"], id);
  // A finished run must give its slot back, since a flow is refused while another one holds it.
  EXPECT_TRUE(slot_empty());
}

TEST_F(FlowRuns, RouterLeavesTheOtherBranchSkippedAndMergePassesOneInputUnchanged) {
  // The answer is neither the bare route name nor in its case: "Definitely NO." must still be
  // matched to the route "no".
  serve({says("Definitely NO.")});
  // The "yes" port leads to y and yo, the "no" port to m and o. The states are compared in this
  // order of nodes: s, r, y, yo, m, o.
  auto f = flow_of({node("s", "start", {{"text", "question"}}),
                    node("r", "router", {{"routes", "yes, no"}, {"model", "qwen3"}}),
                    node("y", "merge", {{"title", "YES"}}), node("yo", "output"), node("m", "merge"),
                    node("o", "output", {{"title", "OUT"}})},
                   {wire("s", "r"), wire("r", "y", "yes"), wire("y", "yo"), wire("r", "m", "no"), wire("m", "o")});
  start(f);
  auto rec = finished();
  EXPECT_EQ(states_of(rec), (std::vector<std::string>{"done", "done", "skipped", "skipped", "done", "done"}));
  // The router hands on its own input and not the model's answer. The merge, with one live input,
  // adds no "###" heading, unlike the merge of two inputs in the debate test.
  EXPECT_EQ(rec["result"], "question");
  bool chosen = false;
  for (const auto& e : events())
    if (e["type"] == "chosen") chosen = e["port"] == "no";
  EXPECT_TRUE(chosen);
}

TEST_F(FlowRuns, DebateMergesSectionsAndAFailedBranchLeavesItsDependantsSkipped) {
  // The replies are used up in order: the first by FOR, the second by AGAINST, the failure by
  // BROKEN. BROKEN hangs on the merge, so it can ask only after both others have answered.
  serve({says("for text"), says("against text"),
         models::json_reply(500, json::Ordered{{"error", "model exploded"}})});
  auto f = flow_of({node("s", "start", {{"text", "topic"}}), prompt("a", "FOR"), prompt("b", "AGAINST"),
                    node("m", "merge"), node("o1", "output", {{"title", "ONE"}}), prompt("c", "BROKEN"),
                    node("x", "output", {{"title", "NEVER"}})},
                   {wire("s", "a"), wire("s", "b"), wire("a", "m"), wire("b", "m"), wire("m", "o1"), wire("m", "c"),
                    wire("c", "x")});
  start(f);
  auto rec = finished();
  EXPECT_EQ(rec["status"], "failed");
  // The result comes from the output ONE, which finished on its own branch; the failure beside it
  // makes the run "failed" but does not take the result away. Each section is headed by the title
  // of the node it came from.
  EXPECT_EQ(rec["result"], "### FOR\nfor text\n\n### AGAINST\nagainst text");
  // Index 5 is BROKEN and 6 is NEVER, counted in the order given to flow_of. The error is the text
  // of the "error" field in the body of the HTTP 500 reply.
  EXPECT_EQ(rec["nodes"][5]["error"], "model exploded");
  EXPECT_EQ(rec["nodes"][6]["state"], "skipped");
}

TEST_F(FlowRuns, StopDuringAStalledStreamEndsAtOnceAndClosesTheConnection) {
  server = std::make_unique<mv::testing::Standin>(models::script({models::ollama_route(
      {[] {
        auto r = models::ollama_chat({models::ndjson_content("partial")});
        // After its one content line the reply neither goes on nor ends. Without this the run
        // would finish by itself and there would be nothing to stop.
        r.end = "hang";
        return r.to_json();
      }()})}));
  put_setting("endpoint", server->base_url());
  auto f = flow_of({node("s", "start"), prompt("p"), node("o", "output")}, {wire("s", "p"), wire("p", "o")});
  auto id = start(f);
  ASSERT_TRUE(wait_event("node_output"));
  // Wait for the preview of the prompt node.
  const auto until = Clock::now() + std::chrono::seconds(10);
  // The start node sends a node_output too, so the wait above can return before the model has sent
  // anything. Only an event of node p shows that the stream is open and has stalled.
  auto previewed = [&] {
    for (const auto& e : events())
      if (e["type"] == "node_output" && e["node_id"] == "p") return true;
    return false;
  };
  while (!previewed() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(previewed());
  // A wrong run id is refused and must leave the run going, or the stop below would find nothing
  // to end.
  EXPECT_EQ(driver().err("flow_stop", R"({"runId":"other"})"), "That run is not active.");
  const auto t0 = Clock::now();
  driver().ok("flow_stop", json::write(json::Ordered{{"runId", id}}));
  // The stream would stay silent, so a stop that waited for the next piece or for a timeout would
  // miss these 250 ms.
  ASSERT_TRUE(wait_event("finished", 1, std::chrono::milliseconds(250)));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(250));
  auto rec = finished();
  EXPECT_EQ(rec["status"], "stopped");
  // The node that was cut off carries the error; the output node had not started and is skipped.
  EXPECT_EQ(rec["nodes"][1]["error"], "Stopped.");
  EXPECT_EQ(rec["nodes"][2]["state"], "skipped");
  EXPECT_NE(rec["log"].back().get<std::string>().find("stopped"), std::string::npos);
  bool closed = false;
  // The kernel's table can lag behind the end of the run, so it is polled up to 200 times, 5 ms
  // apart: about one second.
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = established_on(server->port()) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
  // Once the run has ended, its own id gets the same answer as an unknown one.
  EXPECT_EQ(driver().err("flow_stop", json::write(json::Ordered{{"runId", id}})), "That run is not active.");
}

TEST_F(FlowRuns, GatesAreAnsweredFromTheFlowPageAndFromTheQueue) {
  // The 30000 characters are more than a queue entry shows: its detail is cut to the 20000 checked
  // below, while the run goes on.
  auto f = flow_of({node("s", "start", {{"text", std::string(30000, 'g')}}), node("g1", "gate"),
                    node("g2", "gate", {{"note", "Ship it?"}, {"title", "SHIP"}}), node("o", "output")},
                   {wire("s", "g1"), wire("g1", "g2"), wire("g2", "o")});
  auto id = start(f);
  ASSERT_TRUE(wait_event("decision"));
  // The first gate is still waiting and holds the run open, so a second start must be refused. It
  // names channel 2, which keeps it apart from the events of the first run.
  EXPECT_EQ(driver().call_json("flow_run", {{"flow", f}, {"onEvent", {{"__channel", 2}}}}).error(),
            "A flow is already running. Stop it first.");
  auto queue = driver().ok("approvals_list");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["kind"], "gate");
  // The gate g1 has no note, so the default question is asked; g2 brings its own.
  EXPECT_EQ(queue[0]["summary"], "Continue?");
  EXPECT_EQ(queue[0]["detail"].get<std::string>().size(), 20000u);
  // Run and node have to match together: the right node id under a wrong run id resolves nothing,
  // and g1 goes on waiting.
  EXPECT_EQ(driver().call_json("flow_decide", {{"runId", "other"}, {"nodeId", "g1"}, {"allow", true}}).error(),
            "Nothing is waiting on that node (it may already be resolved).");
  driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "g1"}, {"allow", true}});
  // An answer counts once. The first call has used up the waiting question, so the same call again
  // finds nothing, although the run itself is still going.
  EXPECT_EQ(driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "g1"}, {"allow", true}}).error(),
            "Nothing is waiting on that node (it may already be resolved).");
  // The second one from the queue.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (driver().ok("approvals_list").empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  queue = driver().ok("approvals_list");
  ASSERT_EQ(queue.size(), 1u);
  // A queue entry's id is the run id, a colon and the node id; approvals_resolve below takes it in
  // that form.
  EXPECT_EQ(queue[0]["id"], id + ":g2");
  EXPECT_EQ(queue[0]["source"], "Flow \u00b7 SHIP");
  driver().call_json("approvals_resolve", {{"id", id + ":g2"}, {"allow", true}});
  auto rec = finished();
  EXPECT_EQ(rec["status"], "done");
  int resolved = 0;
  // Each event adds 1 only if it is an allowed decision. Both ways of answering send the same
  // event, so two gates give 2.
  for (const auto& e : events()) resolved += e["type"] == "decision_resolved" && e["allowed"] == true;
  EXPECT_EQ(resolved, 2);
}

// The agent watch sleeps on the program's work signal: a flow's start and its end each move it.
TEST_F(FlowRuns, AFlowStartingAndEndingRaisesTheWorkSignal) {
  const ChangeSignal work = app::work_signal(driver().app().states());
  const auto before = work.count();
  // The gate keeps the flow from ending by itself, so the count read after the decision event lies
  // surely between the start and the end.
  auto id = start(flow_of({node("s", "start"), node("g", "gate"), node("o", "output")}, {wire("s", "g"), wire("g", "o")}));
  ASSERT_TRUE(wait_event("decision"));
  const auto running = work.count();
  EXPECT_GT(running, before);
  driver().ok("flow_stop", json::write(json::Ordered{{"runId", id}}));
  finished();
  // The finished record can be seen before the signal for the end is raised, so the count is
  // polled for up to ten seconds.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (work.count() == running && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(work.count(), running);
  // The order matters to whoever wakes on the signal: by the time the count moves, the slot must
  // already be free.
  EXPECT_TRUE(slot_empty()) << "raised once the slot is free";
}

TEST_F(FlowRuns, ADeniedGateFailsAndAStopAtAGateLeavesNothingInTheQueue) {
  auto f = flow_of({node("s", "start"), node("g", "gate"), node("o", "output")}, {wire("s", "g"), wire("g", "o")});
  auto id = start(f);
  ASSERT_TRUE(wait_event("decision"));
  // A refusal is a failure of the node with its own message, so the run ends as "failed" and not
  // as "stopped".
  driver().call_json("flow_decide", {{"runId", id}, {"nodeId", "g"}, {"allow", false}});
  auto rec = finished();
  EXPECT_EQ(rec["nodes"][1]["error"], "Stopped at the gate.");
  EXPECT_EQ(rec["status"], "failed");

  // The same flow again on channel 2, so that the waits and events below cannot pick up the
  // decision of the first run.
  auto id2 = start(f, 2);
  ASSERT_TRUE(wait_event("decision", 2));
  driver().ok("flow_stop", json::write(json::Ordered{{"runId", id2}}));
  auto rec2 = finished(2);
  EXPECT_EQ(rec2["status"], "stopped");
  EXPECT_EQ(rec2["nodes"][1]["error"], "Stopped.");
  // A stop is not an answer: the waiting question goes away with no decision_resolved event, and
  // its entry leaves the queue.
  for (const auto& e : events(2)) EXPECT_NE(e["type"], "decision_resolved");
  EXPECT_TRUE(driver().ok("approvals_list").empty());
}

TEST_F(FlowRuns, OutputsLeaveRedactedWhileTheWiresCarryTheWholeText) {
  const std::string secret = "sk-abcdefghijklmnopqrstuvwx";
  auto f = flow_of({node("s", "start", {{"text", "key " + secret}}), node("o", "output")}, {wire("s", "o")});
  start(f);
  auto rec = finished();
  EXPECT_EQ(rec["result"], "key [REDACTED]");
  EXPECT_EQ(rec["nodes"][0]["output"], "key [REDACTED]");
  // Each event is searched in its written form, so the key would be found in whatever field it
  // stood.
  for (const auto& e : events()) EXPECT_EQ(json::write(e).find(secret), std::string::npos);
}

TEST_F(FlowRuns, AFailedSaveIsReportedOnTheFinishedRecord) {
  // A length is never below 0, so this CHECK turns down each row and the save must fail. The table
  // has to exist before the run starts.
  exec("CREATE TABLE flow_runs (id TEXT PRIMARY KEY, started_at TEXT NOT NULL, record TEXT NOT NULL CHECK (length(record) < 0))");
  start(flow_of({node("s", "start")}, {}));
  auto rec = finished();
  // The nodes did their work, so the status stays "done"; the failed save is told apart from it in
  // save_error.
  EXPECT_EQ(rec["status"], "done");
  ASSERT_TRUE(rec.contains("save_error"));
  // SQLite names the kind of constraint in its message, here CHECK, which shows that the error
  // comes from the table above.
  EXPECT_NE(rec["save_error"].get<std::string>().find("CHECK"), std::string::npos);
  bool logged = false;
  for (const auto& e : activity_entries()) logged = logged || e.text.rfind("Could not save the run history: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(FlowRuns, ACloudModelNamedOnTheNodeIsAskedOnceWhenBusy) {
  state().parts.manage(std::make_shared<providers::secrets::SecretStore>(std::make_shared<providers::secrets::FakeBackend>()));
  // A single reply is scripted, the HTTP 429. The request count at the end shows that the node
  // asked once and did not try again.
  server = std::make_unique<mv::testing::Standin>(models::script({models::completions_route(
      {models::json_reply(429, json::Ordered{{"error", {{"message", "slow down"}}}})})}));
  put_setting_text("providers", R"([{"id":"box","name":"Box","preset":"custom","base_url":")" + server->base_url() +
                                    R"(/v1","enabled":true}])");
  // The model is named as provider id, two colons and model id: "box" is the provider set up
  // above.
  auto f = flow_of({node("s", "start", {{"text", "hi"}}), node("p", "prompt", {{"model", "box::gpt"}})}, {wire("s", "p")});
  start(f);
  auto rec = finished();
  const std::string error = rec["nodes"][1]["error"];
  EXPECT_NE(error.find("(HTTP 429)"), std::string::npos) << error;
  EXPECT_EQ(server->requests().size(), 1u);
  // A model named on the node is the user's choice, so the autopilot must not switch to another
  // one.
  for (const auto& e : activity_entries()) EXPECT_NE(e.source, "autopilot");
}

// The autopilot's free pick is busy (HTTP 429): the node is answered by the next free model,
// and the switch is written to the activity log.
TEST_F(FlowRuns, ABusyFreePickOfTheAutopilotGivesWayToTheNextFreeModel) {
  // The secret store has to be in place before the provider's key is set further down.
  state().parts.manage(std::make_shared<providers::secrets::SecretStore>(std::make_shared<providers::secrets::FakeBackend>()));
  const json::Ordered listing = {{"data", json::Ordered::array({{{"id", "acme/first:free"}}, {{"id", "acme/second:free"}}})}};
  const json::Ordered busy = models::json_reply(429, json::Ordered{{"error", {{"message", "slow down"}}}});
  const json::Ordered answer = models::json_reply(
      200, models::completion({{"role", "assistant"}, {"content", "second says hi"}}));
  // The script is parsed back into JSON so that a second route, the model list, can be added to
  // it.
  json::Ordered script = json::parse(models::script({models::completions_route({busy, answer})})).value();
  // The list may be fetched any number of times, so its reply repeats; the chat replies are used
  // once each, first busy, then the answer.
  script["routes"].push_back({{"method", "GET"}, {"path", "/v1/models"}, {"repeat", true},
                              {"replies", json::Ordered::array({models::json_reply(200, listing)})}});
  server = std::make_unique<mv::testing::Standin>(json::write(script));
  put_setting("endpoint", server->base_url());  // no local models there
  put_setting_text("providers", R"([{"id":"or","name":"OpenRouter","preset":"openrouter","base_url":")" +
                                    server->base_url() + R"(/v1","enabled":true}])");
  ASSERT_TRUE(providers::secrets::set(state(), providers::key_id("or"), "sk-or-test").ok());
  put_setting("autopilot_mode", "free");
  // The order of "prefer" fixes which model is asked first, so the busy reply falls to
  // acme/first:free.
  put_setting_text("autopilot_mode_cfg", R"({"free":{"prefer":["or::acme/first:free","or::acme/second:free"]}})");

  // The prompt node is built without a model, which leaves the choice to the autopilot; the
  // prompt() helper would have named one.
  auto f = flow_of({node("s", "start", {{"text", "hi"}}), node("p", "prompt"), node("o", "output")},
                   {wire("s", "p"), wire("p", "o")});
  start(f);
  auto rec = finished();
  EXPECT_EQ(rec["status"], "done") << rec;
  EXPECT_EQ(rec["result"], "second says hi");
  std::vector<std::string> asked;
  for (const auto& r : server->requests())
    if (r["path"] == "/v1/chat/completions") asked.push_back(json::parse(r["body"].get<std::string>()).value()["model"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"acme/first:free", "acme/second:free"}));
  std::vector<std::string> said;
  for (const auto& e : activity_entries())
    if (e.source == "autopilot") said.push_back(e.text);
  // Two entries are expected: one for the switch away from the busy model and one for the answer
  // with the number of switches.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("Free model busy, switched to"), std::string::npos) << said[0];
  EXPECT_EQ(said[1], "Answered by or::acme/second:free after 1 switch(es).");
}

}  // namespace
}  // namespace mv::flows::testing
