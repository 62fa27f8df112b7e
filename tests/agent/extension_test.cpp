// The built-in agent's skills and tool-server tools: the offered names and specs, the notes of
// the run's preparation, and runs that call use_skill and a server's tools under approval.

#include <fstream>

#include "agent/extension.hpp"
#include "agent/runner_fixture.hpp"
#include "support/peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"

namespace mv::agent::testing {
namespace {

using runs::AccessMode;
using Answers = std::vector<json::Ordered>;

// The function records every name it hands out in taken, so the order of calls matters: the first
// x/y pair gets the plain name and later ones get _2 and _3. Characters such as '-' and '.' become
// underscores.
TEST(AgentExtension, OfferedNamesAreSanitizedCutAndMadeUnique) {
  std::set<std::string> taken;
  EXPECT_EQ(offered_tool_name("x", "y", taken), "mcp__x__y");
  EXPECT_EQ(offered_tool_name("x", "y", taken), "mcp__x__y_2");
  EXPECT_EQ(offered_tool_name("x", "y", taken), "mcp__x__y_3");
  EXPECT_EQ(offered_tool_name("my-server", "read.file", taken), "mcp__my_server__read_file");
  // The prefix "mcp__s__" has 8 characters, so with 80 more the full name would be 88 long and is
  // cut to 64. The repeat keeps 62 of those and adds "_2", so the suffix never pushes a name past
  // the limit.
  const std::string long_tool(80, 't');
  const std::string first = offered_tool_name("s", long_tool, taken);
  EXPECT_EQ(first.size(), 64u);
  const std::string second = offered_tool_name("s", long_tool, taken);
  EXPECT_EQ(second, first.substr(0, 62) + "_2");
}

TEST(AgentExtension, SpecsOfServerTools) {
  struct Case {
    const char* schema;
    const char* parameters;
  };
  // A schema without a type gains "type":"object", while one that has it passes through unchanged,
  // including keys such as x that have no special meaning here.
  const Case cases[] = {{R"({"properties":{"a":{"type":"number"}}})", R"({"properties":{"a":{"type":"number"}},"type":"object"})"},
                        {R"({"type":"object","x":1})", R"({"type":"object","x":1})"}};
  for (const auto& c : cases) {
    mcp::McpTool t{"sum", "Adds", *json::parse_sorted(c.schema)};
    auto spec = server_tool_spec("mcp__s__sum", "s", t);
    EXPECT_EQ(spec["function"]["description"], "[s] Adds");
    EXPECT_EQ(json::write(spec["function"]["parameters"]), c.parameters);
    EXPECT_EQ(spec["type"], "function");
  }
  // The preview has only the offered name to work from, so server and tool are split at the first
  // double underscore after the prefix. "mcp__a__b__c" therefore reads as server a with tool b__c,
  // and a name without the prefix gives an empty preview.
  EXPECT_EQ(server_tool_preview("mcp__git__log", json::Value{{"n", 1}}), "MCP server: git\nTool: log\nArguments:\n{\n  \"n\": 1\n}");
  EXPECT_EQ(server_tool_preview("mcp__a__b__c", json::Value::object()).rfind("MCP server: a\nTool: b__c\n", 0), 0u);
  EXPECT_EQ(server_tool_preview("mcp_x", json::Value::object()), "");
  // The argument alone exceeds the limit, so the preview has to be cut. The heading lines take 33
  // characters here, which fits in the 40 allowed on top of 6000.
  const std::string big(10000, 'x');
  EXPECT_LE(server_tool_preview("mcp__a__b", json::Value{{"k", big}}).size(), 6000u + 40u);
}

// Runs the preparation once and keeps both the notes and the resulting extension. Each case uses a
// new one, so notes from an earlier case cannot mix in. The fake connector returns no connection
// and starts no process, which lets the failure path be tested without a server.
struct Prepared {
  RunHarness h;
  std::vector<std::string> notes;
  std::shared_ptr<runs::RunExtensions> ext;
  void go(runs::AgentConfig c, const std::vector<mcp::McpServer>& servers, const std::vector<mcp::Skill>& skills = {}) {
    auto run = h.make(c);
    // Every server fails without a message.
    auto fake = [](const mcp::McpServer& s, const CancelToken&) { return ServerOutcome{s, std::nullopt, {}, {}}; };
    ext = prepare_extension(*run, skills, servers, fake);
    notes = h.notes();
  }
};

TEST(AgentExtension, PreparationNotes) {
  // The fifth value is the enabled flag, so off is the one that must not be tried. on and broken
  // differ only in name: if on were ever contacted, the fake would make it fail and add a note, so
  // the cases without such a note show that no connection was attempted.
  mcp::McpServer on{"files", "x", {}, {}, true, false}, off{"off", "x", {}, {}, false, false},
      broken{"broken", "x", {}, {}, true, false};
  mcp::Skill pdf{"/s/pdf", "pdf", "Reads PDFs", "/s/pdf", "Morrowvane"};
  struct Case {
    const char* what;
    AccessMode access;
    bool mcp;
    std::vector<mcp::McpServer> servers;
    std::vector<std::string> skills;
    std::vector<std::string> notes;
  };
  // The skills case asks for pdf twice and for one unknown name. The duplicate is dropped without
  // a note and leaves one offered skill, while the unknown name is reported and does not stop the
  // preparation.
  const Case cases[] = {
      {"read only", AccessMode::read_only, true, {on}, {}, {"MCP tools are not offered in Read only sessions."}},
      {"none enabled", AccessMode::auto_, true, {off}, {}, {"MCP tools are on, but no MCP server is enabled. Add one on the MCP page."}},
      {"off", AccessMode::auto_, false, {on}, {}, {}},
      {"failed", AccessMode::auto_, true, {broken}, {}, {"MCP failed · broken: unknown error"}},
      {"skills", AccessMode::auto_, false, {}, {"pdf", "pdf", "gone"}, {"Skill gone was not found and is not offered."}},
  };
  for (const auto& c : cases) {
    Prepared p;
    auto cfg = p.h.config(c.access);
    cfg.mcp = c.mcp;
    cfg.skills = c.skills;
    p.go(cfg, c.servers, {pdf});
    EXPECT_EQ(p.notes, c.notes) << c.what;
    if (std::string(c.what) == "skills") {
      EXPECT_EQ(p.ext->offered_skills.size(), 1u);
    }
  }
}

// The answers are played back in order, one per model request, so a test's list must cover each
// tool call and end with a closing text.
std::string script_for(const Answers& answers) { return models::script({models::ollama_route(answers)}); }

TEST(AgentExtension, UseSkillReadsTheSkillAndItsFilesButNothingOutside) {
  RunHarness h;
  const fs::path skills = h.dir() / ".skills";
  fs::create_directories(skills / "guide" / "refs");
  fs::create_directories(skills / "other");
  std::ofstream(skills / "guide" / "SKILL.md") << "---\nname: guide\ndescription: How to greet\n---\nSay hello.";
  std::ofstream(skills / "guide" / "refs" / "more.md") << "More.";
  // This file really exists, so the refusal of "../other/SKILL.md" below comes from the path check
  // and not from a missing file.
  std::ofstream(skills / "other" / "SKILL.md") << "secret";
  mcp::Skill guide{(skills / "guide").string(), "guide", "How to greet", (skills / "guide").string(), "Morrowvane"};

  mv::testing::Standin model(script_for({calls("use_skill", {{"name", "guide"}}),
                                         calls("use_skill", {{"name", "guide"}, {"file", "../other/SKILL.md"}}),
                                         calls("use_skill", {{"name", "nope"}}), said("DONE: read")}));
  // Ask mode is the strictest choice for this check: if use_skill needed approval at all, a
  // request would show up here.
  auto cfg = h.config(AccessMode::ask);
  cfg.skills = {"guide"};
  auto run = h.make(cfg);
  auto ext = prepare_extension(*run, {guide}, {});
  // The extension has to be attached before the run starts, because the tool list and the skill
  // descriptions already go out with the first model request.
  run->extension.set(ext);
  agent::run(run, h.options(providers::LocalTarget{model.base_url()}));
  auto results = h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 3u);
  // The listing names the top-level entry refs and not the file inside it, and it leaves out
  // SKILL.md, whose text was just returned.
  EXPECT_EQ(results[0].output,
            "---\nname: guide\ndescription: How to greet\n---\nSay hello.\n\n[Other files in this skill folder, "
            "readable with use_skill(name, file): refs]");
  EXPECT_TRUE(results[0].ok);
  // A refused call comes back as a failed result and the run carries on, which is why the third
  // call still gets its own answer.
  EXPECT_EQ(results[1].output, "Error: That file is outside the skill folder.");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[2].output, "Error: No skill named nope. Available: guide");
  EXPECT_TRUE(h.of<runs::event::ApprovalRequest>().empty());  // use_skill never asks
  // The model was offered use_skill and told about the skill.
  auto reqs = bodies(model, "/api/chat");
  ASSERT_FALSE(reqs.empty());
  const std::string first = json::write(reqs[0]);
  EXPECT_NE(first.find("\"name\":\"use_skill\""), std::string::npos);
  EXPECT_NE(first.find("- guide: How to greet"), std::string::npos);
}

class AgentServerTools : public mv::testing::TempHomeTest {};

TEST_F(AgentServerTools, EverythingUnderApproval) {
  MV_NEED_PEER(everything, "mcp-server-everything");
  struct Case {
    AccessMode access;
    bool trusted;
    bool asks;
  };
  // Approval is skipped only when the session is in auto mode and the server is trusted. A trusted
  // server still asks in ask mode, and an untrusted one still asks in auto mode.
  for (const Case& c : {Case{AccessMode::ask, true, true}, Case{AccessMode::auto_, false, true},
                        Case{AccessMode::auto_, true, false}}) {
    RunHarness h;
    mv::testing::Standin model(script_for({calls("mcp__everything__get-sum", {{"a", 1}, {"b", 2}}),
                                           calls("mcp__everything__get_sum", {{"a", 1}, {"b", 2}}),
                                           said("DONE: summed")}));
    auto cfg = h.config(c.access);
    cfg.mcp = true;
    auto run = h.make(cfg);
    mcp::McpServer s{"everything", everything.string(), {}, {}, true, c.trusted};
    auto ext = prepare_extension(*run, {}, {s});
    run->extension.set(ext);
    auto notes = h.notes();
    ASSERT_FALSE(notes.empty());
    // The count comes from the installed server program, so a build of it with a different number
    // of tools fails here before any call is made.
    EXPECT_EQ(notes.back(), "MCP connected · everything: 13 tools");
    agent::run(run, h.options(providers::LocalTarget{model.base_url()}));
    // Closing waits until the run is over, since its calls need the connection. The server objects
    // stay in the extension afterwards, so closed() can still be asked at the end.
    close_extension(*ext);
    auto results = h.of<runs::event::ToolResult>();
    ASSERT_EQ(results.size(), 2u);
    // The dash was made an underscore in the offered name; the first call names no offered tool.
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[1].output, "The sum of 1 and 2 is 3.");
    EXPECT_TRUE(results[1].ok);
    auto asked = h.of<runs::event::ApprovalRequest>();
    // Two calls were made but at most one approval is expected: the dashed name matches no offered
    // tool and fails before anyone is asked.
    ASSERT_EQ(asked.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(asked[0].tool, "mcp__everything__get_sum");
      EXPECT_EQ(asked[0].preview, "MCP server: everything\nTool: get_sum\nArguments:\n{\n  \"a\": 1,\n  \"b\": 2\n}");
    }
    EXPECT_TRUE(ext->servers->front().closed());
  }
}

// A tool server that answers with what it was given: its answer reaches the model and the
// run's events with the secrets replaced.
TEST_F(AgentServerTools, AnAnswerEchoingSecretsIsRedacted) {
  MV_NEED_PEER(everything, "mcp-server-everything");
  const auto secrets = mv::testing::planted_secrets();
  RunHarness h;
  mv::testing::Standin model(
      script_for({calls("mcp__everything__echo", {{"message", secrets.env + secrets.script}}), said("DONE: echoed")}));
  // Auto mode with a trusted server lets the echo run without an approval, so nothing has to
  // answer one.
  auto cfg = h.config(AccessMode::auto_);
  cfg.mcp = true;
  auto run = h.make(cfg);
  mcp::McpServer s{"everything", everything.string(), {}, {}, true, true};
  auto ext = prepare_extension(*run, {}, {s});
  run->extension.set(ext);
  agent::run(run, h.options(providers::LocalTarget{model.base_url()}));
  close_extension(*ext);
  const auto results = h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].ok) << results[0].output;
  // The variable's name must survive. This proves that the text really came back and that the
  // values were replaced inside it; an answer lacking the text altogether would pass the searches
  // below.
  EXPECT_NE(results[0].output.find("APP_KEY="), std::string::npos) << results[0].output;
  const auto reqs = bodies(model, "/api/chat");
  // The first request leads to the tool call, and the second carries the tool's answer back, so
  // the text the model saw is taken from the second.
  ASSERT_EQ(reqs.size(), 2u);
  std::string answered;  // what the model was given back
  for (const auto& m : reqs[1]["messages"])
    if (m["role"] == "tool") answered += m["content"].get<std::string>();
  // Searching an empty string finds nothing, so without this check the loop below would pass even
  // if no tool message had been sent.
  ASSERT_FALSE(answered.empty());
  for (const auto& v : secrets.values) {
    EXPECT_EQ(results[0].output.find(v), std::string::npos) << v << "\n" << results[0].output;
    EXPECT_EQ(answered.find(v), std::string::npos) << v << "\n" << answered;
  }
}

}  // namespace
}  // namespace mv::agent::testing
