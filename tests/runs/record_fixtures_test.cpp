// Run records against texts written by an earlier build: each reads and writes back byte for
// byte, and broken texts fail with the same sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/internal/event_text.hpp"
#include "runs/records.hpp"
#include "support/golden.hpp"

namespace mv::runs {
namespace {

using testing::expect_golden;
using testing::golden_lines;

json::Value args_of(const char* text) { return json::Value::parse(text); }

// The configs stand in the order of the lines of runs_agent_config.jsonl, so a new one belongs at
// the end together with its line. bare sets only project_path, model and objective and leaves the
// rest at the struct's defaults.
std::vector<AgentConfig> configs() {
  AgentConfig bare;
  bare.project_path = "/p";
  bare.model = "m";
  bare.objective = "do it";
  AgentConfig full = bare;
  full.access = AccessMode::auto_;
  full.think = true;
  // This is 2^32 - 1, the largest value the reader takes; the broken texts below go one past it
  // with 4294967296.
  full.max_steps = 4294967295u;
  full.image_model = "img";
  full.library = AgentLibrary{{"c1", "c\u00e92"}};
  full.harness = Harness::antigravity;
  full.skills = {"s1", "s2"};
  full.claude_setup = true;
  full.mcp = true;
  full.own_branch = true;
  full.access_before_switch = AccessMode::ask;
  full.auto_free = true;
  full.web = true;
  AgentConfig empty_library = bare;
  // A library that is present but empty is written as a member, while the unset library of bare is
  // left out, so the two must stay distinct.
  empty_library.library = AgentLibrary{};
  // Newline, quotes, tab and the control byte 0x01 cannot stand raw inside a JSON string, so this
  // objective pins how they are escaped.
  empty_library.objective = "line\nbreak \"quoted\" \x01 tab\t";
  return {bare, full, empty_library};
}

// Context appears twice because its window is written either as a number or as null. The ToolCall
// arguments name their keys in the order z, a, m, but they are written sorted, so the stored line
// has a, m, z.
std::vector<AgentEvent> events() {
  return {event::Status{"running"},
          event::Thinking{"hmm"},
          event::AssistantText{"h\u00e9llo \xF0\x9F\x98\x80"},
          event::ToolCall{"c1", "read_file", args_of(R"({"z":1,"a":{"y":[1,2.5,null,true]},"m":"x"})"), "Read x"},
          event::ToolResult{"c1", true, "ok", "out\n"},
          event::ApprovalRequest{"a1", "write_file", args_of(R"({"path":"a","content":""})"), "diff"},
          event::ApprovalResolved{"a1", false},
          event::FileChanged{"src/a.cpp", "modified"},
          event::Note{"note"},
          event::Context{{ContextItem{"file", "a", "d", 12}, ContextItem{"tool", "b", "", 0}}, 99, 8192, "n"},
          event::Context{{}, 0, std::nullopt, ""},
          event::Error{"boom"},
          event::Done{"all done", 7}};
}

std::vector<AgentSessionSummary> summaries() {
  AgentSessionSummary s;
  s.id = "r1";
  s.objective = "o";
  s.model = "m";
  s.project_path = "/p";
  s.state = kRunning;
  s.started_at = "2026-01-02T03:04:05Z";
  // Copying s at this point keeps the optional values out of the first record: one line shows the
  // defaults, the other shows them filled.
  AgentSessionSummary full = s;
  full.access = AccessMode::ask;
  full.state = kDone;
  full.steps = 3;
  full.tool_calls = 2;
  full.last_action = "Read a";
  full.harness = Harness::codex;
  full.resumed_from = "r0";
  full.resumed_into = "r2";
  full.stage = "edit";
  return {s, full};
}

template <class T>
std::vector<std::string> texts(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.serialize());
  return out;
}

TEST(RecordFixtures, WritersGiveTheStoredTexts) {
  expect_golden("runs_agent_config.jsonl", texts(configs()));
  expect_golden("runs_agent_event.jsonl", texts(events()));
  expect_golden("runs_session_summary.jsonl", texts(summaries()));
  std::vector<std::string> stored;
  // The time is a constant, so the stored line is the same on each run.
  for (const auto& e : events()) stored.push_back(json::write(StoredEvent{"2026-01-02T03:04:05.123Z", e}.to_json()));
  expect_golden("runs_stored_event.jsonl", stored);
}

// Every stored text reads and writes back unchanged, through the tree and the direct writer.
TEST(RecordFixtures, StoredTextsReadAndWriteBackUnchanged) {
  for (const auto& line : golden_lines("runs_agent_config.jsonl")) {
    auto r = AgentConfig::deserialize(line);
    // ASSERT leaves the test at the first line that does not read, since r then holds no record to
    // write back.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->serialize(), line);
  }
  for (const auto& line : golden_lines("runs_agent_event.jsonl")) {
    auto r = AgentEvent::deserialize(line);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->serialize(), line);
    EXPECT_EQ(json::write(r->to_json()), line);
    // This equals the full text only while no argument string in the fixtures is longer than the
    // 4096 characters that stored_event_text keeps.
    EXPECT_EQ(stored_event_text(*r), line);
  }
  for (const auto& line : golden_lines("runs_session_summary.jsonl")) {
    auto r = AgentSessionSummary::deserialize(line);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->serialize(), line);
  }
}

// Gives one line for either outcome: the failure sentence, or the rewritten text after "read: ". A
// text that starts or stops being accepted shows up as a changed golden line.
template <class T>
std::string error_of(const std::string& text) {
  auto r = T::deserialize(text);
  return r ? "read: " + r->serialize() : r.error();
}

// Some of these texts do read, such as a context with a null window or a tool_call with null args;
// their golden lines begin with "read: ".
TEST(RecordFixtures, BrokenTextsFailWithTheSameSentences) {
  // c holds the required members except access, so "{" + c + "}" fails on the missing access, and
  // the cases built on c that test another member add a valid access first.
  const std::string c = R"("project_path":"/p","model":"m","objective":"o")";
  const std::vector<std::string> cfg = {
      "[]", "{}", "{" + c + "}", "{" + c + R"(,"access":"AUTO"})", "{" + c + R"(,"access":1})",
      "{" + c + R"(,"access":"ask","max_steps":-1})", "{" + c + R"(,"access":"ask","max_steps":4294967296})",
      "{" + c + R"(,"access":"ask","max_steps":1.5})", "{" + c + R"(,"access":"ask","harness":"vim"})",
      "{" + c + R"(,"access":"ask","harness":null})", "{" + c + R"(,"access":"ask","think":null,"web":null})",
      "{" + c + R"(,"access":"ask","library":{"collections":[1]}})", "{" + c + R"(,"access":"ask","library":[]})",
      "{" + c + R"(,"access":"ask","skills":"a"})", "{" + c + R"(,"access":"ask","access_before_switch":"x"})",
      "{" + c + R"(,"access":"ask","model":"again"})", R"({"project_path":null,"model":"m","objective":"o"})",
      "{" + c + R"(,"access":"ask","image_model":null,"extra":1})"};
  const std::vector<std::string> ev = {
      "{}", R"({"type":"nope"})", R"({"type":"status"})", R"({"type":"status","state":1})",
      R"({"type":"tool_call","call_id":"c","name":"n","summary":"s"})",
      R"({"type":"tool_call","call_id":"c","name":"n","args":null,"summary":"s"})",
      R"({"type":"context","items":[{"kind":"k","name":"n","detail":"d"}],"total":1,"note":""})",
      R"({"type":"context","items":[],"total":1,"window":null,"note":""})",
      R"({"type":"done","summary":"s","steps":-2})", R"({"type":"done","summary":"s","steps":2,"type":"x"})",
      R"({"type":"approval_resolved","approval_id":"a","allowed":"yes"})"};
  // s stops short of steps, tool_calls and started_at. With the first two added it still fails on
  // started_at; with all three it reads, and the members left out take their defaults.
  const std::string s = R"("id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done")";
  const std::vector<std::string> sum = {
      "{" + s + "}", "{" + s + R"(,"steps":1,"tool_calls":2})",
      "{" + s + R"(,"steps":1,"tool_calls":2,"started_at":"t"})",
      "{" + s + R"(,"steps":1,"tool_calls":2,"started_at":"t","stage":null,"last_action":null})",
      "{" + s + R"(,"steps":1,"tool_calls":2,"started_at":"t","harness":"grok","resumed_from":5})"};
  // Configs come first, then events, then summaries. A line of runs_errors.txt is tied to its text
  // only by position, so a text added in the middle shifts the lines after it.
  std::vector<std::string> out;
  for (const auto& t : cfg) out.push_back(error_of<AgentConfig>(t));
  for (const auto& t : ev) out.push_back(error_of<AgentEvent>(t));
  for (const auto& t : sum) out.push_back(error_of<AgentSessionSummary>(t));
  expect_golden("runs_errors.txt", out);
}

}  // namespace
}  // namespace mv::runs
