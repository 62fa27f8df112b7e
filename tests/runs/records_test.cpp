/*
 * Checks how run events, session summaries and run configs are read from JSON text and written
 * back. The reader tests are tables of cases that go through one shared checker, which compares
 * either a piece of the failure sentence or the whole rewritten text. The event tests also hold
 * the direct text writer to the text of the JSON tree, since the two are separate ways to the same
 * bytes. The remaining tests cover the cap on long strings, which applies to the stored copy of
 * tool arguments and leaves the event itself whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "runs/internal/event_text.hpp"
#include "runs/records.hpp"
#include "runs/internal/records.hpp"

namespace mv::runs {
namespace {

// Reader cases: the text, whether it reads, and a piece of the failure text or of what it
// writes back.
struct ReadCase {
  // Names the case in a failure message, as the cases of one table share the same check lines.
  const char* name;
  std::string text;
  bool ok;
  std::string expect;  // failure: part of the error; success: the text written back ("" = skip)
};

// Reads every case with T::deserialize and checks the outcome.
template <class T, std::size_t N>
void check_reader(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) {
    // Without the trace a failure would point at a line of this loop and not tell which case it
    // was.
    SCOPED_TRACE(c.name);
    auto r = T::deserialize(c.text);
    // Must be an ASSERT: the lines below use r.error() or r-> according to c.ok, and that is valid
    // only when the outcome is the expected one. A mismatch ends the loop, so later cases of the
    // table are not tried in that run.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->serialize() : r.error());
    if (!c.ok) {
      // Only a piece is looked for, so a case can name the field or type at fault without fixing
      // the whole sentence and its position.
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
    } else if (!c.expect.empty()) {
      EXPECT_EQ(r->serialize(), c.expect);
    }
  }
}

// Pins which members may be missing. window may be absent and is then written as null, but args
// may not: without it the text fails, while an explicit null reads as a JSON null. Unknown members
// are dropped on the way through, repeated ones fail, and steps takes 4294967295 but not
// 4294967296.
TEST(RunRecordsTest, EventReaderCases) {
  const ReadCase cases[] = {
      {"extra member is skipped", R"({"type":"note","text":"hi","extra":[1]})", true, R"({"type":"note","text":"hi"})"},
      {"type last reads the same", R"({"text":"hi","type":"note"})", true, R"({"type":"note","text":"hi"})"},
      {"context without window", R"({"type":"context","items":[],"total":3,"note":""})", true,
       R"({"type":"context","items":[],"total":3,"window":null,"note":""})"},
      {"context with null window", R"({"type":"context","items":[{"kind":"k","name":"n","detail":"d","tokens":2}],"total":3,"window":null,"note":""})",
       true, R"({"type":"context","items":[{"kind":"k","name":"n","detail":"d","tokens":2}],"total":3,"window":null,"note":""})"},
      {"context item missing tokens", R"({"type":"context","items":[{"kind":"k","name":"n","detail":"d"}],"total":3,"note":""})",
       false, "missing field `tokens`"},
      {"tool_result without ok", R"({"type":"tool_result","call_id":"c","summary":"s","output":"o"})", false,
       "missing field `ok`"},
      {"tool_call without args", R"({"type":"tool_call","call_id":"c","name":"n","summary":"s"})", false,
       "missing field `args`"},
      {"tool_call with null args", R"({"type":"tool_call","call_id":"c","name":"n","args":null,"summary":"s"})", true,
       R"({"type":"tool_call","call_id":"c","name":"n","args":null,"summary":"s"})"},
      {"args written sorted", R"({"type":"tool_call","call_id":"c","name":"n","args":{"b":1,"a":2},"summary":"s"})",
       true, R"({"type":"tool_call","call_id":"c","name":"n","args":{"a":2,"b":1},"summary":"s"})"},
      {"capital tag", R"({"type":"Note","text":"x"})", false, "unknown variant `Note`, expected one of `status`"},
      {"numeric tag", R"({"type":5,"text":"x"})", false, "invalid type: integer `5`, expected a string"},
      {"no tag", R"({"text":"x"})", false, "missing field `type`"},
      {"tag twice", R"({"type":"note","type":"note","text":"x"})", false, "duplicate"},
      {"field twice", R"({"type":"note","text":"x","text":"y"})", false, "duplicate"},
      {"steps 2^32", R"({"type":"done","summary":"s","steps":4294967296})", false, "u32"},
      {"steps negative", R"({"type":"done","summary":"s","steps":-1})", false, "u32"},
      {"steps max", R"({"type":"done","summary":"s","steps":4294967295})", true, ""},
      {"not an object", R"([1])", false, "expected a map"},
      {"trailing text", R"({"type":"note","text":"x"} x)", false, ""},
      {"trailing blanks", "{\"type\":\"note\",\"text\":\"x\"} \t\r\n", true, ""},
  };
  // The record type has to be named, because the case table does not carry it; the table's length
  // is deduced.
  check_reader<AgentEvent>(cases);
}

// Each text already has its members in the writer's order and its argument keys sorted, so reading
// and writing must give the same bytes. A new event variant needs a line here.
TEST(RunRecordsTest, EveryVariantRoundTrips) {
  // The context total is 2^64 - 1, which only an unsigned 64-bit integer keeps exactly; a path
  // through a signed integer or a double would change its digits.
  const char* texts[] = {
      R"({"type":"status","state":"running"})",
      R"({"type":"thinking","text":"t"})",
      R"({"type":"assistant_text","text":"t"})",
      R"({"type":"tool_call","call_id":"c","name":"Bash","args":{"command":"ls"},"summary":"s"})",
      R"({"type":"tool_result","call_id":"c","ok":true,"summary":"s","output":"o"})",
      R"({"type":"approval_request","approval_id":"a","tool":"t","args":[1,"x"],"preview":"p"})",
      R"({"type":"approval_resolved","approval_id":"a","allowed":false})",
      R"({"type":"file_changed","path":"src/a.rs","kind":"modified"})",
      R"({"type":"note","text":"n"})",
      R"({"type":"context","items":[],"total":18446744073709551615,"window":8192,"note":"n"})",
      R"({"type":"error","message":"m"})",
      R"({"type":"done","summary":"s","steps":7})",
  };
  for (const char* t : texts) {
    auto ev = AgentEvent::deserialize(t);
    ASSERT_TRUE(ev.ok()) << t << ": " << ev.error();
    EXPECT_EQ(ev->serialize(), t);
  }
}

// The event writer puts members out one by one: its text must be the tree's, whatever the
// strings and arguments hold.
TEST(RunRecordsTest, EventTextIsTheTreesTextForAwkwardContents) {
  // Holds the characters that need escaping, then two-byte and four-byte UTF-8 characters, then
  // broken UTF-8: 0xff is valid nowhere, and 0xc3 at the end announces a second byte that does not
  // come. Both writers must treat the bad bytes alike.
  const std::string awkward = "q\"b\\s/\n\t\x01\x1f \u00e9 \U0001F600 bad\xff\xc3";
  // Unsorted keys, a negative number, a fraction, a large exponent and empty containers make the
  // nested part of the arguments differ from plain text fields.
  json::Value args = json::Value::parse(R"({"z":[1,-2,0.5,1e300,true,null,{"b":"x","a":{}}],"a":""})");
  args["text"] = awkward;
  const std::vector<AgentEvent> events = {
      event::Status{awkward},
      event::Thinking{awkward},
      event::AssistantText{""},
      event::ToolCall{awkward, "Bash", args, awkward},
      event::ToolCall{"c", "x", json::Value(nullptr), ""},
      event::ToolResult{"c", true, awkward, awkward},
      event::ApprovalRequest{"a", awkward, json::Value::array({1, "two", 3.25}), awkward},
      event::ApprovalResolved{awkward, true},
      event::FileChanged{awkward, "created"},
      event::Note{awkward},
      event::Context{{ContextItem{"file", awkward, "d", 3}}, 9, std::nullopt, awkward},
      event::Error{awkward},
      event::Done{awkward, 4294967295u},
  };
  // The store writes a batch's texts back to back into one buffer: each lands after what was
  // there, whatever its kind.
  std::string batch = "earlier";
  // Both buffers start with the same text, so an append that cleared the buffer or escaped what
  // was already in it would make them differ.
  std::string expected = batch;
  for (const auto& e : events) {
    const std::string tree = json::write(e.to_json());
    EXPECT_EQ(e.serialize(), tree) << e.type();
    EXPECT_EQ(stored_event_text(e), tree) << e.type();  // nothing to cut
    // The broken bytes of the awkward string must not reach the output in a form that the reader
    // then refuses.
    EXPECT_TRUE(AgentEvent::deserialize(e.serialize()).ok()) << e.type();
    append_stored_event_text(batch, e);
    expected += tree;
  }
  // Compared once after the loop: the batch has to be the plain joining of the single texts, with
  // no separator between them.
  EXPECT_EQ(batch, expected);
}

// The strings are one character over the limit of 4096. Those inside args are cut, also within a
// list, while the summary of the call and the preview of the request stay at 4097.
TEST(RunRecordsTest, StoredEventTextCutsLongArgumentStringsOnly) {
  const std::string a4097(4097, 'a');
  json::Value args = {{"long", a4097}, {"list", {a4097, 1}}};
  json::Value capped = args;
  // The cap works in place, so args is copied first and stays as the uncut input for the events.
  cap_json_strings(capped);
  const AgentEvent call = event::ToolCall{"c", "Write", args, a4097};
  const AgentEvent ask = event::ApprovalRequest{"a", "Write", args, a4097};
  // The expected text comes from the tree writer over arguments capped beforehand, so the direct
  // writer must cut at the same place and add the same mark.
  EXPECT_EQ(stored_event_text(call), json::write(AgentEvent(event::ToolCall{"c", "Write", capped, a4097}).to_json()));
  EXPECT_EQ(stored_event_text(ask),
            json::write(AgentEvent(event::ApprovalRequest{"a", "Write", capped, a4097}).to_json()));
  // The event itself is left whole, and so is its text.
  EXPECT_EQ(call.as<event::ToolCall>()->args["long"], a4097);
  // serialize() does not cut, unlike stored_event_text, so the two differ for this event.
  EXPECT_EQ(call.serialize(), json::write(call.to_json()));
}

// Summaries written before harness, the resume links and stage existed must still read, and get
// "wren" and null links. The counters and started_at have no default, so a text without them
// fails.
TEST(RunRecordsTest, SummaryReaderCases) {
  // base ends without a closing brace, so that a case can add members after started_at and close
  // the object itself.
  const std::string base =
      R"("id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":1,"tool_calls":2,"started_at":"2027-01-01T00:00:00+00:00")";
  const ReadCase cases[] = {
      {"old summary without harness and stage", "{" + base + "}", true,
       R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":1,"tool_calls":2,"started_at":"2027-01-01T00:00:00+00:00","last_action":null,"harness":"wren","resumed_from":null,"resumed_into":null,"stage":""})"},
      {"all fields", "{" + base + R"(,"last_action":"Bash ls","harness":"codex","resumed_from":"a","resumed_into":null,"stage":"built"})", true,
       R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":1,"tool_calls":2,"started_at":"2027-01-01T00:00:00+00:00","last_action":"Bash ls","harness":"codex","resumed_from":"a","resumed_into":null,"stage":"built"})"},
      {"without tool_calls",
       R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":1,"started_at":"x"})",
       false, "missing field `tool_calls`"},
      {"without started_at",
       R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":1,"tool_calls":2})",
       false, "missing field `started_at`"},
      {"unknown harness", "{" + base + R"(,"harness":"vim"})", false, "unknown variant `vim`, expected one of `wren`, `claude`"},
      {"access in capitals", R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"Ask","state":"done","steps":1,"tool_calls":2,"started_at":"x"})",
       false, "unknown variant `Ask`, expected one of `read_only`, `ask`, `auto`"},
      {"steps too large", R"({"id":"r","objective":"o","model":"m","project_path":"/p","access":"ask","state":"done","steps":4294967296,"tool_calls":2,"started_at":"x"})",
       false, "u32"},
  };
  check_reader<AgentSessionSummary>(cases);
}

// Pins the defaults, among them max_steps 40 and harness wren. Unlike a summary, a config leaves
// its unset optionals out when written, and auto_free is written only when true. The "every
// member" case lists the members in reverse, which shows that the written order does not follow
// the input.
TEST(RunRecordsTest, ConfigReaderCases) {
  const ReadCase cases[] = {
      {"only the required members", R"({"project_path":"/p","model":"m","objective":"o","access":"auto"})", true,
       R"({"project_path":"/p","model":"m","objective":"o","access":"auto","think":false,"max_steps":40,"harness":"wren","skills":[],"claude_setup":false,"mcp":false,"own_branch":false,"web":false})"},
      {"every member",
       R"({"web":true,"auto_free":true,"access_before_switch":"ask","own_branch":true,"mcp":true,"claude_setup":true,"skills":["s"],"harness":"claude","library":{"collections":["c"]},"image_model":"i","max_steps":0,"think":true,"access":"auto","objective":"o","model":"m","project_path":"/p"})",
       true,
       R"({"project_path":"/p","model":"m","objective":"o","access":"auto","think":true,"max_steps":0,"image_model":"i","library":{"collections":["c"]},"harness":"claude","skills":["s"],"claude_setup":true,"mcp":true,"own_branch":true,"access_before_switch":"ask","auto_free":true,"web":true})"},
      {"null optionals and auto_free false",
       R"({"project_path":"/p","model":"m","objective":"o","access":"read_only","image_model":null,"library":null,"access_before_switch":null,"auto_free":false})",
       true,
       R"({"project_path":"/p","model":"m","objective":"o","access":"read_only","think":false,"max_steps":40,"harness":"wren","skills":[],"claude_setup":false,"mcp":false,"own_branch":false,"web":false})"},
      {"library without collections", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","library":{}})", true,
       R"({"project_path":"/p","model":"m","objective":"o","access":"ask","think":false,"max_steps":40,"library":{"collections":[]},"harness":"wren","skills":[],"claude_setup":false,"mcp":false,"own_branch":false,"web":false})"},
      {"misspelt max_steps is skipped", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","max_step":3})", true,
       R"({"project_path":"/p","model":"m","objective":"o","access":"ask","think":false,"max_steps":40,"harness":"wren","skills":[],"claude_setup":false,"mcp":false,"own_branch":false,"web":false})"},
      {"max_steps -1", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","max_steps":-1})", false, "u32"},
      {"max_steps 2^32", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","max_steps":4294967296})", false, "u32"},
      {"access Ask", R"({"project_path":"/p","model":"m","objective":"o","access":"Ask"})", false,
       "unknown variant `Ask`, expected one of `read_only`, `ask`, `auto`"},
      {"missing access", R"({"project_path":"/p","model":"m","objective":"o"})", false, "missing field `access`"},
      {"collections twice", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","library":{"collections":[],"collections":[]}})",
       false, "duplicate"},
      {"skill not text", R"({"project_path":"/p","model":"m","objective":"o","access":"ask","skills":[1]})", false,
       "expected a string"},
  };
  check_reader<AgentConfig>(cases);
}

// The limit is 4096 characters and a string of exactly that length stays whole. One of 4097 keeps
// its first 4096 and gains a mark of 12 characters, so the result has 4108 and is longer than the
// input.
TEST(RunRecordsTest, CapJsonStringsCutsByCharacters) {
  const std::string a4096(4096, 'a');
  const std::string a4097(4097, 'a');
  std::string wide;
  // The string has 4097 characters in 8194 bytes. A cut by bytes would keep half as many
  // characters as the test expects.
  for (int i = 0; i < 4097; ++i) wide += "\u00e9";  // two bytes each
  json::Value v = {{"exact", a4096}, {"long", a4097}, {"list", {wide, 5, nullptr, true}}, {a4097, "key kept"}};
  // The walk goes into lists as well as objects and changes values in place.
  cap_json_strings(v);
  EXPECT_EQ(v["exact"], a4096);
  EXPECT_EQ(v["long"], a4096 + "\u2026[truncated]");
  std::string wide_cut;
  for (int i = 0; i < 4096; ++i) wide_cut += "\u00e9";
  EXPECT_EQ(v["list"][0], wide_cut + "\u2026[truncated]");
  // Values that are not strings pass through as they are.
  EXPECT_EQ(v["list"][1], 5);
  EXPECT_TRUE(v.contains(a4097));  // keys are left alone
}

}  // namespace
}  // namespace mv::runs
