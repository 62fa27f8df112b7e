// The built-in agent's step loop against a scripted local runtime and an OpenAI-style provider.

#include <algorithm>
#include <fstream>

#include "agent/file_tools.hpp"
#include "agent/prompt.hpp"
#include "agent/runner_fixture.hpp"
#include "agent/tools.hpp"
#include "support/planted_secrets.hpp"

namespace mv::agent::testing {
namespace {

using runs::AccessMode;
using Answers = std::vector<json::Ordered>;

// All answers sit on the local chat route, and a run uses them up one per request.
std::string script_for(const Answers& answers) { return models::script({models::ollama_route(answers)}); }

// Ties one harness to one scripted local server. The server is made in go(), since its script is
// known only then, and it lives on afterwards so that requests() can read what was sent. Calling
// requests() before go() would dereference a null pointer.
struct LocalRun {
  RunHarness h;
  std::unique_ptr<mv::testing::Standin> server;
  void go(const Answers& answers, runs::AgentConfig c, std::function<void(RunnerOptions&)> tune = {}) {
    server = std::make_unique<mv::testing::Standin>(script_for(answers));
    auto run = h.make(c);
    auto o = h.options(providers::LocalTarget{server->base_url()});
    // Runs after the defaults are filled in, so a test can override any option.
    if (tune) tune(o);
    agent::run(run, std::move(o));
  }
  std::vector<json::Ordered> requests() { return bodies(*server, "/api/chat"); }
};

// The whole path in one run: three tool calls and a closing text, each from its own model reply,
// with the effects checked on disk, in the events, in the store and in the requests.
TEST(AgentLoop, ReadsEditsRunsACommandAndFinishesInAuto) {
  LocalRun r;
  r.h.write("hello.txt", "Hello wrld\n");
  r.go({calls("read_file", {{"path", "hello.txt"}}),
        calls("edit_file", {{"path", "hello.txt"}, {"old_text", "wrld"}, {"new_text", "world"}}),
        calls("run_command", {{"command", "cat hello.txt"}}), said("DONE: fixed the greeting")},
       r.h.config(AccessMode::auto_));
  EXPECT_EQ(r.h.read("hello.txt"), "Hello world\n");
  EXPECT_EQ(r.h.final_state(), "done");
  auto done = r.h.of<runs::event::Done>();
  ASSERT_EQ(done.size(), 1u);
  // The summary is the text after "DONE:", without the marker or the space.
  EXPECT_EQ(done[0].summary, "fixed the greeting");
  // Each reply is a step here: three with a call and the final one.
  EXPECT_EQ(done[0].steps, 4u);
  auto results = r.h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 3u);
  // The read result puts the line number and a tab before each line and drops the final newline,
  // while the command's output below keeps it.
  EXPECT_EQ(results[0].output, "1\tHello wrld");
  EXPECT_EQ(results[1].output, "Edited hello.txt.");
  EXPECT_EQ(results[2].output, "exit 0\nHello world\n");
  EXPECT_TRUE(results[2].ok);
  // The command asked first (auto asks for commands only).
  auto asked = r.h.of<runs::event::ApprovalRequest>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "run_command");
  EXPECT_EQ(asked[0].preview, "cat hello.txt");
  auto changed = r.h.of<runs::event::FileChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].path, "hello.txt");
  EXPECT_EQ(changed[0].kind, "modified");
  // The checkpoint holds the file as it was.
  int saved = 0;
  for (const auto& op : r.h.ops())
    if (auto* s = std::get_if<runs::SaveCheckpoint>(&op)) {
      ++saved;
      EXPECT_EQ(s->checkpoint.original.value_or(""), "Hello wrld\n");
    }
  // A lower bound only: the checkpoint may be saved more than once, but each save must hold the
  // text from before the edit.
  EXPECT_GE(saved, 1);
  // Requests: the exact system prompt, tools offered, the tool results fed back in local form.
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 4u);
  PromptInputs pin;
  pin.access = AccessMode::auto_;
  pin.project = r.h.dir().string();
  // The expected prompt is built from the same access mode and project path, so this checks the
  // inputs the loop passes rather than the wording.
  EXPECT_EQ(reqs[0]["messages"][0]["content"].get<std::string>(), system_prompt(pin));
  EXPECT_NE(system_prompt(pin).find("(Linux, shell: /bin/sh (use POSIX shell syntax))"), std::string::npos);
  EXPECT_EQ(reqs[0]["messages"][1]["content"].get<std::string>(), "Fix the greeting");
  EXPECT_EQ(reqs[0]["tools"].size(), 6u);
  EXPECT_EQ(reqs[0]["keep_alive"], "30m");
  const auto& msgs = reqs[1]["messages"];
  // The four are system prompt, objective, the assistant's call and the tool's result.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["name"], "read_file");
  // The local form links a result to its call by tool name, so neither side carries an id.
  EXPECT_FALSE(msgs[2]["tool_calls"][0].contains("id"));
  EXPECT_EQ(msgs[3]["role"], "tool");
  EXPECT_EQ(msgs[3]["tool_name"], "read_file");
  EXPECT_FALSE(msgs[3].contains("tool_call_id"));
  // One usage record per answered call.
  auto usage = r.h.usage();
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[0].provider, "Ollama");
  EXPECT_EQ(usage[0].input, 10u);
  EXPECT_EQ(usage[0].output, 5u);
  EXPECT_EQ(usage[0].local, true);
  EXPECT_EQ(usage[0].ref, "run-1");
}

TEST(AgentLoop, AskModeDeniedWriteLeavesNothingAllowedWriteIsCheckpointed) {
  LocalRun r;
  // Denies the first request and allows the later ones: n is 0 at first, and 0 > 0 is false; next
  // it is 1, and 1 > 0 is true. The lambda must be mutable to keep its count.
  r.h.policy = [n = 0](const std::string&) mutable { return n++ > 0; };
  r.go({calls("write_file", {{"path", "a.txt"}, {"content", "one"}}),
        calls("write_file", {{"path", "src/new/b.txt"}, {"content", "two\n"}}), said("DONE: wrote b")},
       r.h.config(AccessMode::ask));
  EXPECT_FALSE(fs::exists(r.h.dir() / "a.txt"));
  EXPECT_EQ(r.h.read("src/new/b.txt"), "two\n");
  auto results = r.h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  // A denial is an ordinary failed result that goes back to the model, so the loop carries on to
  // the second write.
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].output, "The user denied this action. Do not retry it; choose another approach or finish.");
  // Lines as the file holds them, in the call's summary and in the result.
  EXPECT_EQ(results[1].output, "Wrote src/new/b.txt (1 line).");
  EXPECT_EQ(r.h.of<runs::event::ToolCall>()[1].summary, "src/new/b.txt · 1 line");
  EXPECT_EQ(r.h.of<runs::event::ToolCall>()[0].summary, "a.txt · 1 line");
  // A newline ends a line and does not start another: "a\nb" and "a\nb\n" both give 2, "a\n\n"
  // gives 2 because its second line is empty, and "" gives 0.
  for (const auto& [content, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", "0 lines"}, {"\n", "1 line"}, {"a\nb", "2 lines"}, {"a\nb\n", "2 lines"}, {"a\n\n", "2 lines"}})
    EXPECT_EQ(lines_text(content), shown) << content;
  auto asked = r.h.of<runs::event::ApprovalRequest>();
  ASSERT_EQ(asked.size(), 2u);
  // A new file is previewed as a diff from /dev/null, so all of its lines show as added.
  EXPECT_EQ(asked[1].preview, "--- /dev/null\n+++ b/src/new/b.txt\n@@ -1,0 +1,1 @@\n+two\n");
  auto changed = r.h.of<runs::event::FileChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].kind, "created");
  std::vector<runs::SaveCheckpoint> saved;
  for (const auto& op : r.h.ops())
    if (auto* s = std::get_if<runs::SaveCheckpoint>(&op)) saved.push_back(*s);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved[0].checkpoint.rel, "src/new/b.txt");
  // No value means that the file did not exist, which is different from an existing empty file
  // holding "".
  EXPECT_FALSE(saved[0].checkpoint.original.has_value());
  // The write had to make src and src/new. Both are recorded, the outer one first.
  ASSERT_EQ(saved[0].checkpoint.created_dirs.size(), 2u);
  EXPECT_EQ(saved[0].checkpoint.created_dirs[0], r.h.dir() / "src");
}

// Each case scripts a model that makes no progress and pins the notes, the final state and the
// number of requests at which the loop gives up.
TEST(AgentLoop, GuardsAgainstRepliesThatDoNothing) {
  // The entries of notes_with are matched as parts of a note, and an unset error means that no
  // Error event may appear. A max_steps of 0 sets no step limit.
  struct Case {
    const char* name;
    Answers answers;
    std::uint32_t max_steps;
    std::string state;
    std::vector<std::string> notes_with;
    std::optional<std::string> error;
    std::size_t requests;
  };
  const auto same = calls("list_files", {{"path", "."}});
  // The request counts show where each guard acts. Three nudges follow the first idle reply, so
  // the fourth reply ends the run. Repeats draw a note at the third and fifth identical call and
  // stop the run at the sixth. With max_steps 3 the fourth scripted answer is never asked for, and
  // the differing second call keeps the repeat guard out of that case.
  std::vector<Case> cases = {
      {"two empty replies", {said(""), said("")}, 0, "done", {"Empty reply from the model; retrying with plain-JSON tool calls."}, {}, 2},
      {"three nudges",
       {said("Let me check the file."), said("Next I will:"), said("I'll look."), said("I will read it now.")},
       0,
       "done",
       {"nudging it to make the tool call (1/3).", "(2/3)", "(3/3)"},
       {},
       4},
      {"the same call six times",
       {same, same, same, same, same, same},
       0,
       "stopped",
       {"told it to change course (3x the same call).", "(5x the same call)"},
       "Stopped: the model kept repeating the same action. Try a different model, a more specific objective, or more "
       "access if it needs to edit.",
       6},
      {"max_steps", {same, calls("list_files", {{"path", "x"}}), same, same}, 3, "stopped", {"Step limit reached: stopped after 3 steps."}, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness and server for each case, since a harness carries one run and its events would
    // mix with the next.
    LocalRun r;
    auto cfg = r.h.config();
    cfg.max_steps = c.max_steps;
    r.go(c.answers, cfg);
    EXPECT_EQ(r.h.final_state(), c.state);
    auto notes = r.h.notes();
    for (const auto& want : c.notes_with)
      EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(want) != std::string::npos; }))
          << want;
    auto errors = r.h.of<runs::event::Error>();
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, *c.error);
    } else {
      // Reaching the step limit also lands here: that run is stopped with a note and without an
      // Error event.
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(r.requests().size(), c.requests);
  }
}

// Usage counts that are JSON but no count leave the reply readable and the run going.
TEST(AgentLoop, OutOfRangeUsageCountsDoNotStopTheRun) {
  LocalRun r;
  // Written as raw text because 1e400 is beyond the range of a double and could not be built as a
  // JSON number value. The other count is negative.
  r.go({models::text_reply(200, R"({"model":"qwen3","message":{"role":"assistant","content":"","tool_calls":[)"
                                R"({"function":{"name":"list_files","arguments":{"path":"."}}}]},"done":true,)"
                                R"("prompt_eval_count":1e400,"eval_count":-5})"),
        said("DONE: listed")},
       r.h.config());
  EXPECT_EQ(r.h.final_state(), "done");
  EXPECT_TRUE(r.h.of<runs::event::Error>().empty());
  // The tool call beside the bad counts was still read and carried out.
  EXPECT_EQ(r.h.of<runs::event::ToolResult>().size(), 1u);
  ASSERT_EQ(r.h.usage().size(), 1u);  // only the second reply's counts were counts
}

// A reply naming thousands of calls has only the first few carried out, each a step of the
// budget; the model is told of the rest, and every call in the history has its result.
TEST(AgentLoop, OneReplysCallsAreCappedAndCountAgainstTheSteps) {
  // Each call names its own path, d0, d1 and so on, so the guard against repeated calls does not
  // cut in before the cap does.
  const auto many = [](std::size_t n) {
    json::Ordered list = json::Ordered::array();
    for (std::size_t i = 0; i < n; ++i)
      list.push_back({{"function", {{"name", "list_files"}, {"arguments", {{"path", "d" + std::to_string(i)}}}}}});
    return ollama_answer(json::Ordered{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(list)}});
  };
  struct Case {
    const char* name;
    std::size_t calls;
    std::uint32_t max_steps;
    std::size_t run;      // the calls carried out
    std::string state;    // the run's last state
    std::string refusal;  // what the model is told, or "" for nothing
  };
  // The number carried out is the smallest of the calls made, the cap of 16 and the steps left:
  // 10000 gives 16, 5 gives 5, and 30 with 4 steps left gives 4.
  const std::vector<Case> cases = {
      {"ten thousand calls", 10000, 0, 16, "done",
       "Only the first 16 tool calls of the 10000 in that reply were carried out: at most 16 run per reply, each a "
       "step of the run. Call again for what is still needed."},
      {"under the cap", 5, 0, 5, "done", ""},
      {"fewer steps left than calls", 30, 4, 4, "stopped",
       "Only the first 4 tool calls of the 30 in that reply were carried out: at most 16 run per reply, each a step of "
       "the run. Call again for what is still needed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRun r;
    auto cfg = r.h.config();
    cfg.max_steps = c.max_steps;
    r.go({many(c.calls), said("DONE: listed")}, cfg);
    EXPECT_EQ(r.h.of<runs::event::ToolCall>().size(), c.run);
    EXPECT_EQ(r.h.of<runs::event::ToolResult>().size(), c.run);
    EXPECT_EQ(r.h.final_state(), c.state);
    const auto notes = r.h.notes();
    // The refusal must appear exactly once as a whole note. Where none is expected the search is
    // for "", which also pins that no empty note is sent.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), c.refusal), c.refusal.empty() ? 0 : 1);
    const auto reqs = r.requests();
    if (c.state != "done") {
      EXPECT_EQ(reqs.size(), 1u);  // the budget was spent on the calls
      continue;
    }
    ASSERT_EQ(reqs.size(), 2u);
    const auto& msgs = reqs[1]["messages"];
    // System prompt, objective and the assistant's message make 3, then one result per call and
    // the refusal if there is one: 3 + 16 + 1 = 20 for the first case, 3 + 5 = 8 for the second.
    ASSERT_EQ(msgs.size(), 3u + c.run + (c.refusal.empty() ? 0 : 1));
    // The assistant's message is cut down to the calls that ran; otherwise the history would hold
    // calls without results.
    EXPECT_EQ(msgs[2]["tool_calls"].size(), c.run);
    if (!c.refusal.empty()) {
      EXPECT_EQ(msgs.back()["content"], c.refusal);
    }
    // The closing reply is a step as well, so 16 calls end at 17.
    EXPECT_EQ(r.h.of<runs::event::Done>().at(0).steps, c.run + 1);
  }
}

// The history is written once per message and put together per request: each body must still be
// what the JSON writer makes of it, and a message the loop takes back must leave the next body.
TEST(AgentLoop, EachRequestIsTheHistoryAsItStandsWrittenAsTheWriterWritesIt) {
  LocalRun r;
  const auto same = calls("list_files", {{"path", "."}});
  r.go({same, same, same, said("DONE")}, r.h.config());
  const auto raw = raw_bodies(*r.server, "/api/chat");
  ASSERT_EQ(raw.size(), 4u);
  // Parsing a body and writing it again must give the same bytes, so any difference in spacing,
  // escaping or key order in the joined text fails here.
  for (const auto& b : raw) EXPECT_EQ(json::write(json::parse(b).value()), b);
  // The third reply repeated the call: it was taken out and the course change stands in its place.
  const auto reqs = r.requests();
  const auto& m = reqs[3]["messages"];
  // System prompt, objective, two pairs of call and result, and the course change. If the third
  // call had stayed in the history there would be more.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[4]["role"], "assistant");
  EXPECT_EQ(m[5]["role"], "tool");
  EXPECT_EQ(m[6]["role"], "user");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(m[6]["content"].get<std::string>().rfind("You have already made that exact call 3 times", 0), 0u);
}

// Follows the two requests of an empty reply: the retry leaves out the tools field and asks for
// plain JSON calls, and a second empty reply ends the run as done.
TEST(AgentLoop, AnEmptyReplyIsRetriedWithoutNativeToolsAndTheSecondEndsTheRun) {
  LocalRun r;
  r.go({said(""), said("")}, r.h.config());
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].contains("tools"));
  EXPECT_FALSE(reqs[1].contains("tools"));
  // The empty assistant message was taken out; the nudge is the last message.
  const auto& m = reqs[1]["messages"];
  // Only system prompt, objective and nudge.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["role"], "user");
  EXPECT_EQ(m[2]["content"].get<std::string>().rfind("Your last reply came through empty.", 0), 0u);
  // With no text in the last reply the summary is empty, but a Done event is still sent.
  EXPECT_EQ(r.h.of<runs::event::Done>().at(0).summary, "");
}

// Some models write a call as JSON in the middle of their prose. It has to be found between the
// surrounding words and run like a native call.
TEST(AgentLoop, APlainJsonCallInTheTextRuns) {
  LocalRun r;
  r.h.write("README.md", "read me\n");
  r.go({said("Reading it: {\"name\": \"read_file\", \"arguments\": {\"path\": \"README.md\"}} now"), said("DONE")},
       r.h.config());
  auto results = r.h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].output, "1\tread me");
  // Without a colon and text after it, "DONE" itself stays as the summary.
  EXPECT_EQ(r.h.of<runs::event::Done>().at(0).summary, "DONE");
}

TEST(AgentLoop, ModelFailuresEndTheRunWithTheirSentence) {
  struct Case {
    const char* name;
    Answers answers;
    std::string error;
  };
  // Three sources for the sentence: the error text of the reply where it has one, the HTTP status
  // where the body is not JSON, and a fixed sentence where the status is 200 but the body cannot
  // be parsed.
  std::vector<Case> cases = {
      {"404 with an error text", {models::json_reply(404, {{"error", "model 'qwen3' not found"}})}, "model 'qwen3' not found"},
      {"500 without JSON", {models::text_reply(500, "oops")}, "Ollama returned HTTP 500."},
      {"200 with text", {models::text_reply(200, "hello")}, "Ollama sent a reply that is not JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRun r;
    r.go(c.answers, r.h.config());
    EXPECT_EQ(r.h.final_state(), "failed");
    ASSERT_EQ(r.h.of<runs::event::Error>().size(), 1u);
    EXPECT_EQ(r.h.of<runs::event::Error>()[0].message, c.error);
  }
}

TEST(AgentLoop, AClosedPortFailsWithTheCouldNotReachSentence) {
  // The harness is used directly, as this test wants no server behind the address.
  RunHarness h;
  auto run = h.make(h.config());
  agent::run(run, h.options(providers::LocalTarget{"http://127.0.0.1:9"}));
  EXPECT_EQ(h.final_state(), "failed");
  EXPECT_EQ(h.of<runs::event::Error>().at(0).message, "Could not reach Ollama at http://127.0.0.1:9. Is it running?");
}

TEST(AgentLoop, OneTimeOutRetriesTheStepTwoFailTheRun) {
  auto slow = said("DONE: late");
  slow["head_delay"] = 2.0;
  {
    LocalRun r;
    r.go({slow, said("DONE: in time")}, r.h.config(), [](RunnerOptions& o) { o.answer_timeout = std::chrono::milliseconds(600); });
    EXPECT_EQ(r.h.final_state(), "done");
    // The wait is told in minutes, and 600 ms shows as 1.
    EXPECT_EQ(r.h.notes().back(), "Model went quiet for 1 minutes; retrying this step once.");
  }
  {
    LocalRun r;
    // One retry is allowed per step, so the second time-out in a row is final.
    r.go({slow, slow}, r.h.config(), [](RunnerOptions& o) { o.answer_timeout = std::chrono::milliseconds(600); });
    EXPECT_EQ(r.h.final_state(), "failed");
    EXPECT_EQ(r.h.of<runs::event::Error>().at(0).message,
              "The model did not answer in time (twice). Try a smaller model or a shorter task.");
  }
}

TEST(AgentLoop, AStopDuringASlowReplyEndsTheRunStoppedWithoutAnError) {
  auto slow = said("DONE");
  // Longer than both the 20 second answer limit of the harness and the 10 second bound below, so
  // only the stop can end the run in time.
  slow["head_delay"] = 30.0;
  mv::testing::Standin server(script_for({slow}));
  RunHarness h;
  auto run = h.make(h.config());
  // The stop has to come from another thread because agent::run does not return until the run is
  // over. The 300 ms give the request time to be under way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runs::stop_live_run(*run);
  });
  const auto t0 = std::chrono::steady_clock::now();
  agent::run(run, h.options(providers::LocalTarget{server.base_url()}));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(h.final_state(), "stopped");
  // A stop asked for by the user is no failure, so the aborted request must not surface as an
  // error.
  EXPECT_TRUE(h.of<runs::event::Error>().empty());
}

providers::ResolvedProvider cloud(const mv::testing::Standin& s) {
  return providers::ResolvedProvider{"Stub Cloud", s.base_url() + "/v1", {}, "free-model", std::string("sk-test-key-123456")};
}

json::Ordered rate_limited() {
  // The message is nested in an error object, unlike the plain error string of the local runtime's
  // 404 above.
  return models::json_reply(429, {{"error", {{"message", "rate limit reached"}}}});
}

// The provider answers once with a tool call and then with a 429. The fallback supplies the local
// model, and the step is repeated there with the history so far.
TEST(AgentLoop, ARateLimitSwitchesToALocalModelAndTheHistoryIsSentInLocalForm) {
  RunHarness h;
  h.write("a.txt", "alpha\n");
  mv::testing::Standin server(models::script(
      {models::completions_route({models::json_reply(200, models::completion(models::tool_call_message(
                                                              {{"read_file", R"({"path":"a.txt"})"}}),
                                                          json::Ordered{{"prompt_tokens", 7}, {"completion_tokens", 3}})),
                                  rate_limited()}),
       models::ollama_route({said("DONE: read it")})}));
  auto cfg = h.config();
  cfg.model = "stub::free-model";
  auto run = h.make(cfg);
  auto o = h.options(cloud(server));
  std::vector<std::vector<std::string>> asked;
  // Called inside agent::run, so the captured references to asked and server are still valid. It
  // is given the models to leave out, which here is just the one that hit its limit, by its full
  // name with the prefix.
  o.fallback = [&](const std::vector<std::string>& excluded) -> Result<ModelSwitch> {
    asked.push_back(excluded);
    return ModelSwitch{"qwen3", providers::LocalTarget{server.base_url()}, "Switched to qwen3."};
  };
  agent::run(run, std::move(o));
  EXPECT_EQ(h.final_state(), "done");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::vector<std::string>{"stub::free-model"});
  auto notes = h.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Switched to qwen3."), notes.end());
  auto cloud_reqs = bodies(server, std::string(models::kCompletionsPath));
  // The call that was answered and the one that was refused; the refused one is not sent to the
  // provider again.
  ASSERT_EQ(cloud_reqs.size(), 2u);
  for (const auto& b : raw_bodies(server, std::string(models::kCompletionsPath)))
    EXPECT_EQ(json::write(json::parse(b).value()), b);
  // The cloud form: ids and arguments as text.
  const auto& cm = cloud_reqs[1]["messages"];
  // The scripted call and its result are joined by this id in the provider's form, where the
  // arguments travel as a JSON string.
  EXPECT_EQ(cm[2]["tool_calls"][0]["id"], "call_0");
  EXPECT_TRUE(cm[2]["tool_calls"][0]["function"]["arguments"].is_string());
  EXPECT_EQ(cm[3]["tool_call_id"], "call_0");
  // The same history after the switch, in the local form.
  auto local = bodies(server, "/api/chat");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["model"], "qwen3");
  const auto& lm = local[0]["messages"];
  // Still four messages: the refused request added nothing to the history.
  ASSERT_EQ(lm.size(), 4u);
  EXPECT_TRUE(lm[2]["tool_calls"][0]["function"]["arguments"].is_object());
  EXPECT_FALSE(lm[2]["tool_calls"][0].contains("id"));
  EXPECT_EQ(lm[3]["tool_name"], "read_file");
  EXPECT_FALSE(lm[3].contains("tool_call_id"));
  auto usage = h.usage();
  // The 429 leaves no usage record, and each record names the model that gave the answer, so the
  // switch shows in the second.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].provider, "Stub Cloud");
  EXPECT_EQ(usage[0].model, "stub::free-model");
  EXPECT_EQ(usage[1].model, "qwen3");
}

// Bounds the switching: the first two 429s each bring a new model, and the third ends the run even
// though the fallback could offer another.
TEST(AgentLoop, ThreeRateLimitsGiveTwoSwitchesThenTheFailure) {
  RunHarness h;
  mv::testing::Standin server(models::script({models::completions_route({rate_limited(), rate_limited(), rate_limited()})}));
  auto cfg = h.config();
  cfg.model = "stub::a";
  auto run = h.make(cfg);
  auto o = h.options(cloud(server));
  int switches = 0;
  o.fallback = [&](const std::vector<std::string>&) -> Result<ModelSwitch> {
    ++switches;
    // Every switch leads back to the same server, whose single route hands out the three 429s in
    // turn. The names stub::1 and stub::2 tell the models apart.
    return ModelSwitch{"stub::" + std::to_string(switches), cloud(server), "switch " + std::to_string(switches)};
  };
  agent::run(run, std::move(o));
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(h.final_state(), "failed");
  EXPECT_NE(h.of<runs::event::Error>().at(0).message.find("(HTTP 429)"), std::string::npos);
}

}  // namespace
}  // namespace mv::agent::testing

namespace mv::agent::testing {
namespace {

// Both pages lie on one host, so the approval given for the first fetch has to cover the second.
TEST(AgentLoop, AskModeAsksOncePerFetchHost) {
  RunHarness h;
  mv::testing::Standin web(models::script(
      {{"GET", "/a", {models::text_reply(200, "page a", {{"Content-Type", "text/plain"}})}},
       {"GET", "/b", {models::text_reply(200, "page b", {{"Content-Type", "text/plain"}})}}}));
  mv::testing::Standin model(script_for({calls("fetch_url", {{"url", web.url("/a")}}),
                                         calls("fetch_url", {{"url", web.url("/b")}}), said("DONE: read both")}));
  auto cfg = h.config(AccessMode::ask);
  // The config turns web access on; the note checked at the end announces it.
  cfg.web = true;
  auto run = h.make(cfg);
  auto o = h.options(providers::LocalTarget{model.base_url()});
  // Lets the fetch reach the page server on the loopback address and turns down any other address.
  o.address_allowed = [](const std::string& ip) { return ip == "127.0.0.1"; };
  agent::run(run, std::move(o));
  EXPECT_EQ(h.final_state(), "done");
  auto asked = h.of<runs::event::ApprovalRequest>();
  ASSERT_EQ(asked.size(), 1u);
  // Only the question up to its line break is compared, as a prefix; what follows it is left open.
  EXPECT_EQ(asked[0].preview.rfind("Allow the agent to fetch web pages from 127.0.0.1 for the rest of this run?\n", 0), 0u);
  auto results = h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].output.find("page a"), std::string::npos);
  EXPECT_NE(results[1].output.find("page b"), std::string::npos);
  auto notes = h.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "🌐 WEB ACCESS on: fetch_url may read public web pages. Every fetched URL is a step below; page "
                      "text is untrusted."),
            notes.end());
}

// Every text of a run that the store keeps: the events as written and the runs' summaries.
std::string stored_text(const std::vector<runs::RunStoreOp>& ops) {
  std::string all;
  for (const auto& op : ops) {
    // Events reach the store singly or in batches already written as bytes, and both forms have to
    // be searched. Other operations add nothing, so a checkpoint's copy of a file is not part of
    // this text.
    if (const auto* e = std::get_if<runs::AppendEvent>(&op)) all += e->event.serialize() + e->summary.serialize();
    if (const auto* e = std::get_if<runs::AppendEvents>(&op)) all += e->bytes + e->summary.serialize();
  }
  return all;
}

// The tool answers of a project holding secrets reach the model, the events and the store with
// the secrets replaced, whatever the tool; only read_file of a run that may edit the file reads it
// as it stands, so that an edit never writes the marker back.
TEST(AgentLoop, ToolAnswersAreRedactedBeforeTheModelAndTheStoreSeeThem) {
  const auto secrets = mv::testing::planted_secrets();
  // The cases cross tools with access modes. The same read_file of deploy.sh appears twice: under
  // read_only it must be redacted, and under auto it must come back whole.
  const struct {
    AccessMode access;
    std::string tool;
    json::Ordered args;
    bool whole;  // the answer is the file as it stands
  } cases[] = {
      {AccessMode::auto_, "search", {{"pattern", "KEY|PASSWORD|curl|mysql"}}, false},
      {AccessMode::read_only, "search", {{"pattern", "."}, {"path", "deploy.sh"}}, false},
      {AccessMode::read_only, "read_file", {{"path", "deploy.sh"}}, false},
      {AccessMode::ask, "list_files", {{"path", "."}}, false},
      {AccessMode::auto_, "read_file", {{"path", "deploy.sh"}}, true},
  };
  for (const auto& c : cases) {
    LocalRun r;
    r.h.write("config/app.env", secrets.env);
    r.h.write("deploy.sh", secrets.script);
    // Puts a secret into a file name, so that list_files has something to redact although it reads
    // no contents.
    r.h.write(secrets.values[0] + ".txt", "a file named after a token\n");
    r.go({calls(c.tool, c.args), said("DONE: looked")}, r.h.config(c.access));
    ASSERT_EQ(r.h.final_state(), "done") << c.tool;
    const auto results = r.h.of<runs::event::ToolResult>();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok) << results[0].output;
    // Finding the marker shows that the tool did come across a secret; without this, an answer
    // that missed the files would pass the checks below.
    if (!c.whole) {
      EXPECT_NE(results[0].output.find("[redacted]"), std::string::npos) << c.tool;
    }
    const auto sent = raw_bodies(*r.server, "/api/chat");
    // The first body goes out before any tool has run, so it is the second that carries the tool's
    // answer.
    ASSERT_EQ(sent.size(), 2u);
    const std::string stored = stored_text(r.h.ops());
    for (const auto& v : secrets.values) {
      // In the whole-file case only the values that stand in the script are expected in the
      // answer. Those found only in app.env or the file name still go through the checks for
      // absence.
      if (c.whole && secrets.script.find(v) != std::string::npos) {
        EXPECT_NE(results[0].output.find(v), std::string::npos) << v;
        continue;
      }
      EXPECT_EQ(results[0].output.find(v), std::string::npos) << c.tool << ": " << results[0].output;
      EXPECT_EQ(sent[1].find(v), std::string::npos) << c.tool << ": " << v;
      // The stored events are searched as well as the answer and the request, since redacting one
      // of them would not clear the others.
      EXPECT_EQ(stored.find(v), std::string::npos) << c.tool << ": " << v;
    }
  }
}

}  // namespace
}  // namespace mv::agent::testing
