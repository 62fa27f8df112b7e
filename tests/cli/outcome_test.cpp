// Usage records made of a tool's reports, and the events that close a run.
#include "cli/outcome.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "stream_support.hpp"

namespace mv::cli {
namespace {

using runs::Harness;

// Pins down what a finished run leaves behind: one usage record per report from a tool, and the
// events that end the run's stream. Both tests fill a CliStreamState by hand rather than parsing
// output, so they check only the step after the reader. The first passes a report, the run's
// config, that state and the paid keys through usage_call, and flattens the result into one string
// per row. The second hands the state and an exit code to closing_events and compares the JSON
// text, so the order of events and of their fields counts as well.
TEST(CliUsageRecords, ProviderModelAndWhoPays) {
  struct Row {
    Harness h;
    std::string model;       // the run's
    std::string seen_model;  // named by the tool
    std::optional<double> cost;
    const char* label;  // nullptr: none
    // Copied into from_claude and from_gemini, which outweigh the harness: the cursor row sets
    // claude and is booked under Claude Code with the claude-code:: prefix.
    bool claude, gemini;
    // The first flag turns api_equivalent off for the claude row that sets it, the second for
    // codex. With neither set, a run that isn't local counts as api_equivalent.
    PaidKeys keys;
    std::string want;  // provider|model|local|api_equivalent|cost
  };
  // A local run keeps its own model name and drops the reported cost: the first row has 0.3 and
  // "x" from the tool, yet expects qwen3:8b and "-". Other rows take the run's model, trimmed, or
  // else the one the tool named, or else "default". The grok row's cost of 0.0 must stay 0, as a
  // reported zero differs from no report.
  const std::vector<Row> rows = {
      {Harness::claude, "qwen3:8b", "x", 0.3, nullptr, true, false, {}, "Ollama|qwen3:8b|1|0|-"},
      {Harness::claude, "", "claude-sonnet", 0.3, nullptr, true, false, {}, "Claude Code|claude-code::claude-sonnet|0|1|0.3"},
      {Harness::claude, "", "", 0.3, nullptr, true, false, {true, false}, "Claude Code|claude-code::default|0|0|0.3"},
      {Harness::codex, "", "", std::nullopt, nullptr, false, false, {}, "Codex|codex::default|0|1|-"},
      {Harness::codex, "", "", std::nullopt, nullptr, false, false, {false, true}, "Codex|codex::default|0|0|-"},
      {Harness::codex, "qwen3:8b", "", std::nullopt, nullptr, false, false, {false, true}, "Ollama|qwen3:8b|1|0|-"},
      {Harness::gemini, "", "gemini-2.5-pro", std::nullopt, nullptr, false, true, {}, "Gemini CLI|gemini::gemini-2.5-pro|0|1|-"},
      {Harness::cursor, "", "gpt-5", 0.1, nullptr, true, false, {}, "Claude Code|claude-code::gpt-5|0|1|0.1"},
      {Harness::opencode, " ollama/q ", "", 0.002, "OpenCode", false, false, {}, "OpenCode|opencode::ollama/q|0|1|0.002"},
      {Harness::grok, "", "", 0.0, "Grok", false, false, {}, "Grok|grok::default|0|1|0"},
      {Harness::antigravity, "", "gemini-3", std::nullopt, "Antigravity", false, false, {}, "Antigravity|antigravity::gemini-3|0|1|-"},
  };
  for (const auto& r : rows) {
    runs::AgentConfig c;
    c.harness = r.h;
    c.model = r.model;
    CliStreamState s;
    s.harness = r.h;
    s.model = r.seen_model;
    // Same rule as in golden_text. Naming a model isn't enough by itself: the opencode row has one
    // and still expects local 0.
    s.local_model = routes_to_local(r.h) && !r.model.empty();
    CliUsage u;
    u.cost_usd = r.cost;
    if (r.label) u.label = r.label;
    u.input_tokens = 5;
    u.output_tokens = 6;
    u.from_claude = r.claude;
    u.from_gemini = r.gemini;
    const auto call = usage_call(u, c, s, r.keys);
    // A stream prints 0.3 as "0.3", where std::to_string would give "0.300000" and miss the
    // expected text.
    std::ostringstream cost;
    if (call.reported_cost) cost << *call.reported_cost; else cost << "-";
    EXPECT_EQ(call.provider + "|" + call.model + "|" + std::to_string(call.local) + "|" + std::to_string(call.api_equivalent) +
                  "|" + cost.str(),
              r.want);
    EXPECT_EQ(call.source, "agent");
    EXPECT_EQ(call.input, 5u);
    EXPECT_EQ(call.output, 6u);
  }
}

TEST(CliClosing, Outcomes) {
  // A code of nullopt stands for a run that ended without an exit code, which the message must say
  // in words.
  const auto closing = [](Harness h, std::vector<std::string> lines, std::optional<int> code, bool error = false,
                          std::uint32_t turns = 0, std::string last = "") {
    CliStreamState s;
    s.harness = h;
    s.recent_lines = std::move(lines);
    s.error_reported = error;
    s.turns = turns;
    s.last_text = std::move(last);
    return testing::events_json(closing_events(s, code));
  };
  // With no turns counted and no last text, the summary falls back to the tool's name and steps is
  // 1, not 0.
  EXPECT_EQ(closing(Harness::claude, {}, 0),
            R"([{"type":"done","summary":"Claude Code finished.","steps":1},{"type":"status","state":"done"}])");
  EXPECT_EQ(closing(Harness::codex, {}, 0, false, 3, "All done"),
            R"([{"type":"done","summary":"All done","steps":3},{"type":"status","state":"done"}])");
  // An error already reported fails the run even with exit code 0, and no second error event is
  // added.
  EXPECT_EQ(closing(Harness::claude, {}, 0, true), R"([{"type":"status","state":"failed"}])");
  EXPECT_EQ(closing(Harness::cursor, {"a", "b"}, 2),
            R"([{"type":"error","message":"Cursor stopped with exit code 2: a | b"},{"type":"status","state":"failed"}])");
  EXPECT_EQ(closing(Harness::grok, {}, std::nullopt),
            R"([{"type":"error","message":"Grok stopped with no exit code"},{"type":"status","state":"failed"}])");
  // The wording is chosen by what the recent lines say: this case and the next share a harness but
  // get different advice. The lines are still quoted after the exit code.
  EXPECT_EQ(closing(Harness::gemini, {"This client is no longer supported"}, 1),
            R"([{"type":"error","message":"Gemini CLI was refused: Google moved this account off the Gemini CLI (This client is no longer supported). It stopped with exit code 1: This client is no longer supported"},{"type":"status","state":"failed"}])");
  EXPECT_EQ(closing(Harness::gemini, {"Please set an Auth method"}, 41),
            R"([{"type":"error","message":"Gemini CLI could not sign in; run `gemini` in a terminal to check your account, then try again. It stopped with exit code 41: Please set an Auth method"},{"type":"status","state":"failed"}])");
  EXPECT_EQ(closing(Harness::antigravity, {"Authentication Required"}, -1),
            R"([{"type":"error","message":"Antigravity could not sign in; run `agy` in a terminal and sign in, then try again. It stopped with exit code -1: Authentication Required"},{"type":"status","state":"failed"}])");
  // The message is cut to 1500 characters.
  CliStreamState s;
  s.harness = Harness::codex;
  // Eight lines of 300 characters make 2400 before any separators, so the message has to be cut to
  // come out at exactly 1500.
  s.recent_lines = std::vector<std::string>(8, std::string(300, 'x'));
  const auto events = closing_events(s, 1);
  ASSERT_EQ(events.size(), 2u);
  // Asserted, not expected, because the next line dereferences the pointer that as() returns.
  ASSERT_TRUE(events[0].as<runs::event::Error>());
  EXPECT_EQ(events[0].as<runs::event::Error>()->message.size(), 1500u);
}

}  // namespace
}  // namespace mv::cli
