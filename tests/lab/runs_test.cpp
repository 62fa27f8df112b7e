// Lab runs and model-arena fights through the command table against the model stand-in: the
// local runtime's /api/chat and /api/show, and a cloud provider's /chat/completions.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lab/commands.hpp"
#include "lab/probe.hpp"
#include "lab/results.hpp"
#include "lab/runs.hpp"
#include "ollama/streaming_fixture.hpp"
#include "support/command_driver.hpp"

namespace mv::lab {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace models = mv::testing::models;
using mv::testing::Answer;
using mv::testing::CommandDriver;
using mv::testing::Standin;

// The local runtime's whole chat reply.
json::Ordered local_reply(const json::Ordered& message, std::uint64_t eval_count = 0, double eval_ns = 0) {
  // Without a duration the reply carries counts but no timing, which the lab has to read as a
  // speed of 0.
  json::Ordered body = {{"model", "m"}, {"message", message}, {"done", true}, {"prompt_eval_count", 7},
                        {"eval_count", eval_count}};
  // Times are in nanoseconds. Loading takes 1 s and reading the prompt 0.5 s, which gives the 1.5
  // s to the first token checked below.
  if (eval_ns > 0) {
    body["eval_duration"] = eval_ns;
    body["load_duration"] = 1e9;
    body["prompt_eval_duration"] = 5e8;
  }
  return models::json_reply(200, body);
}
// Here the arguments are a JSON object, as the local runtime sends them; the completions route
// used for cloud models carries them as a string of JSON.
json::Ordered native(const std::string& file) {
  return {{"role", "assistant"},
          {"content", ""},
          {"tool_calls", json::Ordered::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", file}}}}}}})}};
}
json::Ordered said(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
// Takes seconds and passes on nanoseconds: speed(50, 2) is 50 tokens in 2e9 ns, so 25 tokens per
// second.
json::Ordered speed(std::uint64_t tokens, double seconds) { return local_reply(said("1 2 3"), tokens, seconds * 1e9); }
json::Ordered shown(std::uint64_t context) {
  return models::json_reply(200, {{"model_info", {{"llama.context_length", context}}}, {"capabilities", {"completion", "tools"}}});
}

class LabRunsTest : public ollama::testing::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    register_lab_commands(table_);
    driver_ = std::make_unique<CommandDriver>(table_);
    driver_->manage(state_ptr());
    driver_->manage(streaming_);
    driver_->manage(runs_);
  }
  void TearDown() override {
    // The driver goes first, since it holds the state that the base class then tears down.
    driver_.reset();
    StreamTest::TearDown();
  }
  CommandDriver& driver() { return *driver_; }

  // The run's events as compact JSON, results cut to their grade, tool call and speed.
  std::vector<std::string> events(std::uint64_t ch = 1) {
    std::vector<std::string> out;
    // Each message is a copy, so cutting it down leaves the channel's own data whole for tests
    // that read it directly.
    for (auto m : driver().channel(ch).data()) {
      if (m["type"] == "result") {
        auto r = m["result"];
        // The time of the test is left out because it differs on each run, which would rule out
        // comparing whole strings.
        m["result"] = json::Ordered{{"grade", r["grade"]}, {"tool_call", r["tool_call"]},
                                    {"tokens_per_second", r["tokens_per_second"]}, {"context", r["context"]}};
      }
      out.push_back(json::write(m));
    }
    return out;
  }
  static std::string run_args(const std::vector<std::string>& models, std::uint64_t ch = 1, const std::string& id = "r1") {
    // Starts as an array on purpose: a default JSON value is null, and a run with no models must
    // send [] instead.
    json::Ordered list = json::Ordered::array();
    for (const auto& m : models) list.push_back(m);
    return json::write(json::Ordered{{"runId", id}, {"models", list}, {"onEvent", {{"__channel", ch}}}});
  }

  app::CommandTable table_;
  std::unique_ptr<CommandDriver> driver_;
  std::shared_ptr<LabRuns> runs_ = std::make_shared<LabRuns>();
};

TEST_F(LabRunsTest, LocalModelsAreGradedOneAfterAnother) {
  // Replies are handed out in order, so the script must follow the calls: two chat replies per
  // model, first for the tool test and then for the speed test, and one show reply per model.
  // Adding a model means adding all three at the matching place.
  Standin server(models::script({
      models::ollama_route({
          local_reply(native("notes.txt")), speed(50, 2),             // A: 25 tokens/s
          local_reply(native("./notes.txt")), speed(24, 2),           // B: 12 tokens/s
          local_reply(native("other.txt")), speed(50, 2),             // F: the wrong file, no text call
          local_reply(said(R"(Sure: {"name": "open_it", "arguments": {"path": "notes.txt"}})")), speed(50, 2),  // C
          models::json_reply(400, {{"error", "registry.ollama.ai/library/x does NOT Support Tools"}}), speed(10, 1),  // F
          local_reply(said("no figures")), local_reply(said("1 2")),  // A speed reply without durations: 0
      }),
      {"POST", "/api/show", {shown(8192), shown(4096), models::json_reply(404, {{"error", "no"}}), shown(1), shown(2), shown(3)}},
  }));
  use_local(server.base_url());
  Answer a = driver().call("lab_run", run_args({"a", "b", "f", "c", "refuses", "silent"}));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_TRUE(a.value.is_null());
  const auto ev = events();
  // Six models give a start and a result each, and one closing event makes 13. Starts sit at even
  // places and results at odd ones.
  ASSERT_EQ(ev.size(), 13u) << json::write(json::Ordered(driver().channel(1).data()));
  EXPECT_EQ(ev[0], R"({"type":"started","model":"a","index":0,"total":6})");
  EXPECT_EQ(ev[1], R"({"type":"result","model":"a","result":{"grade":"A","tool_call":"native","tokens_per_second":25.0,"context":8192}})");
  // The path "./notes.txt" counts as the right file, so the call is native and only the 12 tokens
  // per second lower the grade.
  EXPECT_EQ(ev[3], R"({"type":"result","model":"b","result":{"grade":"B","tool_call":"native","tokens_per_second":12.0,"context":4096}})");
  // A real tool call for the wrong file counts as none, so good speed doesn't help. The context is
  // 0 because the show request got a 404, which doesn't fail the model.
  EXPECT_EQ(ev[5], R"({"type":"result","model":"f","result":{"grade":"F","tool_call":"none","tokens_per_second":25.0,"context":0}})");
  // A call written out in the answer counts as text even under another tool name. The contexts 1,
  // 2 and 3 are markers that prove each show reply reached its own model.
  EXPECT_EQ(ev[7], R"({"type":"result","model":"c","result":{"grade":"C","tool_call":"text","tokens_per_second":25.0,"context":1}})");
  // A refusal of tools is a grade, not a failed run: the message is matched whatever its letter
  // case, and the speed test still follows with 10 tokens in 1 s.
  EXPECT_EQ(ev[9], R"({"type":"result","model":"refuses","result":{"grade":"F","tool_call":"none","tokens_per_second":10.0,"context":2}})");
  EXPECT_EQ(ev[11], R"({"type":"result","model":"silent","result":{"grade":"F","tool_call":"none","tokens_per_second":0.0,"context":3}})");
  EXPECT_EQ(ev[12], R"({"type":"finished","cancelled":false})");
  auto stored = load_results(state());
  EXPECT_EQ(stored.size(), 6u);
  // 1 s of loading plus 0.5 s of prompt reading.
  EXPECT_DOUBLE_EQ(stored.at("a").first_token, 1.5);

  // What went to the runtime: the tool test with read_file alone, then the speed test.
  auto bodies = ollama::testing::request_bodies(server);
  const auto& tool = bodies.at(0);
  EXPECT_EQ(tool["tools"].size(), 1u);
  EXPECT_EQ(tool["tools"][0]["function"]["name"], "read_file");
  // Compared as text, so an added option or a new order of keys fails as well. Temperature 0 keeps
  // the probe as repeatable as the model allows.
  EXPECT_EQ(json::write(tool["options"]), R"({"temperature":0,"num_ctx":4096})");
  EXPECT_EQ(tool["messages"][0]["content"], probe::kToolPrompt);
  const auto& sp = bodies.at(1);
  EXPECT_EQ(sp["think"], false);
  // The cap of 120 tokens bounds how long a speed test can take.
  EXPECT_EQ(json::write(sp["options"]), R"({"temperature":0,"num_predict":120,"num_ctx":4096})");
  EXPECT_FALSE(sp.contains("tools"));
  EXPECT_EQ(activity_texts("info").front(), "lab: Lab probe \u00b7 a \u00b7 A");
}

TEST_F(LabRunsTest, FailuresAreEventsAndTheRunGoesOn) {
  std::optional<Standin> down(std::in_place, models::script({}));
  const std::string endpoint = down->base_url();
  down.reset();  // nothing listens there any more
  use_local(endpoint);
  // The command itself succeeds although both models fail: each failure is an event, the next
  // model still starts, and the run is not marked as cancelled.
  Answer a = driver().call("lab_run", run_args({"x", "y"}));
  ASSERT_TRUE(a.ok) << a;
  const std::string failed = "Could not reach Ollama at " + endpoint + ". Is it running?";
  EXPECT_THAT(events(), ElementsAre(R"({"type":"started","model":"x","index":0,"total":2})",
                                    json::write(json::Ordered{{"type", "failed"}, {"model", "x"}, {"error", failed}}),
                                    R"({"type":"started","model":"y","index":1,"total":2})",
                                    json::write(json::Ordered{{"type", "failed"}, {"model", "y"}, {"error", failed}}),
                                    R"({"type":"finished","cancelled":false})"));
  // One warning per failed model, and no stored result, so an outage can't replace an earlier
  // grade.
  EXPECT_EQ(activity_texts("warn").size(), 2u);
  EXPECT_TRUE(load_results(state()).empty());

  // An empty list is no error and goes straight to the closing event. It uses channel 2 to keep
  // clear of the events above.
  EXPECT_TRUE(driver().ok("lab_run", run_args({}, 2)).is_null());
  EXPECT_THAT(events(2), ElementsAre(R"({"type":"finished","cancelled":false})"));
  // Cancelling a run that isn't there is a quiet no-op, so a late cancel does no harm.
  EXPECT_TRUE(driver().ok("lab_cancel", R"({"runId":"nobody"})").is_null());
}

TEST_F(LabRunsTest, CancelAbandonsTheCallInFlightAndKeepsWhatWasStored) {
  auto hang = models::json_reply(200, {{"message", said("")}});
  // Holds back the start of b's answer for far longer than the 2 s limit below, so the test passes
  // only if the cancel breaks off the waiting call.
  hang["head_delay"] = 60;
  Standin server(models::script({
      models::ollama_route({local_reply(native("notes.txt")), speed(50, 2), hang}),
      {"POST", "/api/show", {shown(8192)}},
  }));
  use_local(server.base_url());
  // Started in the background, because the cancel has to come from this thread while the run is
  // still busy.
  auto call = driver().start("lab_run", run_args({"a", "b", "c"}));
  ASSERT_TRUE(driver().channel(1).wait_for(3));  // a's result and b's start
  std::this_thread::sleep_for(100ms);            // b's tool test is waiting for its head
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(driver().ok("lab_cancel", R"({"runId":"r1"})").is_null());
  Answer a = call.wait();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(a.ok) << a;
  EXPECT_LT(took, 2s) << "the cancel waited for the call";
  // The abandoned model gets neither a result nor a failure, and c never starts. The run closes
  // with cancelled set to true.
  EXPECT_THAT(events(), ElementsAre(R"({"type":"started","model":"a","index":0,"total":3})",
                                    R"({"type":"result","model":"a","result":{"grade":"A","tool_call":"native","tokens_per_second":25.0,"context":8192}})",
                                    R"({"type":"started","model":"b","index":1,"total":3})",
                                    R"({"type":"finished","cancelled":true})"));
  // A cancel is not logged as a failure.
  EXPECT_TRUE(activity_texts("warn").empty());
  EXPECT_EQ(load_results(state()).count("a"), 1u);
}

TEST_F(LabRunsTest, CloudModelsUseCompletionsAndTheStream) {
  // Two replies on one route: the tool test gets a whole completion, the speed test a stream. The
  // pause of 0.2 before the last piece makes sure that measurable time passes.
  Standin server(models::script({models::completions_route({
      models::json_reply(200, models::completion(models::tool_call_message({{"read_file", R"({"path":"notes.txt"})"}}),
                                                 json::Ordered{{"prompt_tokens", 11}, {"completion_tokens", 3}})),
      models::sse_stream(std::vector<models::Piece>{{models::sse_content("1 2 3")},
                                                    {models::sse_finish() + models::sse_usage(5, 100) + models::sse_done(), 0.2}})
          .to_json(),
  })}));
  use_cloud(server.url("/v1"));
  Answer a = driver().call("lab_run", run_args({"acme::gpt-x"}));
  ASSERT_TRUE(a.ok) << a;
  auto ev = driver().channel(1).data();
  // One model gives a start, a result and the closing event, so the result is at index 1.
  ASSERT_EQ(ev.size(), 3u) << json::write(json::Ordered(ev));
  const auto& r = ev[1]["result"];
  EXPECT_EQ(r["tool_call"], "native");
  // No show route is scripted here, and the context of a cloud model stays 0.
  EXPECT_EQ(r["context"], 0);
  // The speed depends on real elapsed time, unlike the local figures, so only its sign can be
  // checked.
  EXPECT_GT(r["tokens_per_second"].get<double>(), 0.0);
  auto bodies = ollama::testing::request_bodies(server);
  // The part before "::" chooses the provider and is cut off before the name is sent.
  EXPECT_EQ(bodies.at(0)["model"], "gpt-x");
  EXPECT_EQ(bodies.at(0)["tools"][0]["function"]["name"], "read_file");
  EXPECT_EQ(bodies.at(1)["messages"][0]["content"], probe::kSpeedPrompt);
  // The tool test's call is in the usage table under the lab (the streamed one goes to the
  // streaming module's recorder, which start-up wires to the same table).
  EXPECT_EQ(column("SELECT COUNT(*) FROM usage WHERE source = 'lab' AND ref = 'lab'"), std::vector<std::string>{"1"});
}

// Adds the arena's request, which needs a prompt besides the models, to the lab's server and
// driver set-up. The idea and fight-log tests use it too.
class ArenaTest : public LabRunsTest {
 protected:
  static std::string fight(const std::vector<std::string>& models, const std::string& prompt, std::uint64_t ch = 1,
                           const std::string& id = "f1") {
    json::Ordered list = json::Ordered::array();
    for (const auto& m : models) list.push_back(m);
    return json::write(json::Ordered{{"runId", id}, {"models", list}, {"prompt", prompt}, {"onEvent", {{"__channel", ch}}}});
  }
  // Reduces events to type and index, such as "token:1", and tells a cancelled finish from a whole
  // one. Texts and timings are dropped, so the order of events can be compared exactly.
  std::vector<std::string> kinds(std::uint64_t ch = 1) {
    std::vector<std::string> out;
    for (const auto& m : driver().channel(ch).data()) {
      std::string k = m["type"].get<std::string>();
      if (m.contains("index")) k += ":" + std::to_string(m["index"].get<int>());
      if (m["type"] == "finished") k += m["cancelled"].get<bool>() ? ":cancelled" : ":whole";
      out.push_back(k);
    }
    return out;
  }
};

TEST_F(ArenaTest, StartChecksComeInOrder) {
  struct Row {
    std::vector<std::string> models;
    const char* prompt;
    const char* error;
  };
  // Several rows break two rules to fix which one is reported. A blank prompt comes before a
  // double pick, and seven models with a repeat report the limit, not the repeat. Names are
  // trimmed and blank ones dropped first, so "x" and "x " clash, and two blanks count as no
  // models.
  for (const Row& r : std::vector<Row>{
           {{"a", "a"}, "   ", "Write a prompt first."},
           {{"x", " ", "x "}, "hi", "x is picked twice."},
           {{"a", "b", "c", "d", "e", "f", "g"}, "hi", "The arena holds at most 6 models."},
           {{"a", "b", "c", "d", "e", "f", "a"}, "hi", "The arena holds at most 6 models."},
           {{"a"}, "hi", "Pick at least 2 models."},
           {{" ", ""}, "hi", "Pick at least 2 models."},
       })
    EXPECT_EQ(driver().err("arena_run", fight(r.models, r.prompt)), r.error) << r.error;
  // Refused fights send nothing, not even a closing event.
  EXPECT_EQ(driver().channel(1).size(), 0u);
}

TEST_F(ArenaTest, ModelsAnswerInTurnAndAStopDuringTheSecondEndsTheFight) {
  // Sends one piece of text and then stays open without a final message, so the second model is
  // still answering when the stop arrives.
  auto slow = models::ollama_chat({models::ndjson_content("two")});
  slow.end = "hang";
  Standin server(models::script({models::ollama_route({
      models::ollama_chat({models::ndjson_content("one"), models::ndjson_done(3, 40, 2'000'000'000)}).to_json(),
      slow.to_json(),
  })}));
  use_local(server.base_url());
  // "x" and "X" are different models here, as the check for double picks respects letter case.
  auto call = driver().start("arena_run", fight({"x", "X", "y", "z"}, " say hi "));
  ASSERT_TRUE(driver().channel(1).wait_for(5));  // x's start, token, done; X's start and token
  EXPECT_TRUE(driver().ok("arena_cancel", R"({"runId":"f1"})").is_null());
  Answer a = call.wait();
  ASSERT_TRUE(a.ok) << a;
  // The stopped model still gets its done event, so each start is matched by an end, while y and z
  // never start.
  EXPECT_THAT(kinds(), ElementsAre("start:0", "token:0", "done:0", "start:1", "token:1", "done:1", "finished:cancelled"));
  const auto done = driver().channel(1).data()[2];
  EXPECT_EQ(done["tokens"], 40);
  // 40 tokens in 2,000,000,000 ns, which is 2 s.
  EXPECT_EQ(done["tokens_per_second"], 20.0);
  // The prompt is trimmed only to see whether it is blank; the model gets it with its spaces.
  EXPECT_EQ(ollama::testing::request_bodies(server).at(0)["messages"][0]["content"], " say hi ");
  EXPECT_EQ(ollama::testing::request_bodies(server).at(0)["options"]["temperature"], 0.7);
  // Counts the four models picked, not the two that got to run.
  EXPECT_EQ(activity_texts("info").front(), "arena: Arena: 4 models, one at a time");
}

TEST_F(ArenaTest, AnIdeaStreamsTheModelsAnswerUnchanged) {
  Standin server(models::script({models::ollama_route({
      models::ollama_chat({models::ndjson_content("TITLE: Cat Tracker\n"), models::ndjson_done(3, 4, 1'000'000'000)}).to_json(),
  })}));
  use_local(server.base_url());
  Answer a = driver().call("idea_generate", R"({"genId":"g1","req":{"model":"m","picks":[" cats ","multiplayer","no login"]},"onEvent":{"__channel":1}})");
  ASSERT_TRUE(a.ok) << a;
  // An idea is a single answer, so it has no start or finished event around it, unlike a fight.
  EXPECT_THAT(kinds(), ElementsAre("token", "done"));
  const auto body = ollama::testing::request_bodies(server).at(0);
  // The pick's own spaces reach the model, just as in the direct prompt test.
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("DOMAIN:  cats \n"), std::string::npos);
  EXPECT_EQ(body["options"]["temperature"], 0.95);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  EXPECT_EQ(activity_texts("info").back(), "ideas: Wrenning an idea with m");
  EXPECT_TRUE(driver().ok("idea_cancel", R"({"genId":"gone"})").is_null());
}

TEST_F(ArenaTest, TheLogKeepsSixtyNewestFirst) {
  // Without a winner the key is left out entirely, which lets the first save show that a missing
  // winner is written back as null.
  auto record = [](const std::string& id, const char* winner = nullptr) {
    json::Ordered r = {{"id", id}, {"at", "2026-12-26T10:00:00Z"}, {"prompt", "p"},
                       {"entries", json::Ordered::array({{{"model", "a"}, {"text", "hi"}, {"state", "done"}, {"seconds", 2}, {"tokens_per_second", 10.5}}})}};
    if (winner) r["winner"] = winner;
    return json::write(json::Ordered{{"record", r}});
  };
  EXPECT_EQ(json::write(driver().ok("arena_log", "{}")), "[]");
  auto list = driver().ok("arena_log_save", record("one"));
  // The whole number 2 comes back as 2.0, because seconds are kept as a floating-point value.
  EXPECT_EQ(json::write(list), R"([{"id":"one","at":"2026-12-26T10:00:00Z","prompt":"p","entries":[{"model":"a","text":"hi",)"
                               R"("state":"done","seconds":2.0,"tokens_per_second":10.5}],"winner":null}])");
  driver().ok("arena_log_save", record("two"));
  // Saving a known id replaces its record and moves it to the front, so the list stays at two.
  // This is how a winner is added to a fight already logged.
  list = driver().ok("arena_log_save", record("one", "a"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "one");
  EXPECT_EQ(list[0]["winner"], "a");
  EXPECT_EQ(activity_texts("info").back(), "arena: Arena winner \u00b7 a");
  // Sixty new ids push out both earlier records, leaving n59 first and n0 last.
  for (int i = 0; i < 60; ++i) list = driver().ok("arena_log_save", record("n" + std::to_string(i)));
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list[0]["id"], "n59");
  EXPECT_EQ(list[59]["id"], "n0");
  // The array form is read too; a seconds given as text is refused.
  EXPECT_EQ(driver().ok("arena_log_save", R"({"record":["arr","t","p",[["m","x","error",0,0]],null]})")[0]["id"], "arr");
  EXPECT_FALSE(driver().call("arena_log_save", R"({"record":{"id":"s","at":"t","prompt":"p","entries":[{"model":"m","text":"x","state":"done","seconds":"2","tokens_per_second":0}]}})").ok);
  // Still 60: the array-form record pushed out n0, the refused one changed nothing, and deleting
  // an unknown id returns the list as it was.
  EXPECT_EQ(driver().ok("arena_log_delete", R"({"id":"absent"})").size(), 60u);
  EXPECT_EQ(driver().ok("arena_log_delete", R"({"id":"arr"})").size(), 59u);
  // A null id deletes every record, so it must not be sent to mean "no particular one".
  EXPECT_EQ(json::write(driver().ok("arena_log_delete", R"({"id":null})")), "[]");

  // The second record is incomplete, which makes the whole log read as empty. The next save then
  // writes a list holding only the new record.
  put_setting_text("arena_log", R"([{"id":"x","at":"t","prompt":"p","entries":[]},{"id":"bad"}])");
  EXPECT_EQ(json::write(driver().ok("arena_log", "{}")), "[]");
  EXPECT_EQ(driver().ok("arena_log_save", record("fresh")).size(), 1u);
}

}  // namespace
}  // namespace mv::lab
