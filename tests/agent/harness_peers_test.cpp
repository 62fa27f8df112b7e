// The real claude and codex command-line tools (pinned in tests/peers) run through agent_start,
// routed to loopback stand-ins of the services they call: each run ends "done" with the tool's
// answer, its usage stored as local use of the model (no cost), and nothing of the tool's group
// left behind.
#include <gtest/gtest.h>

#include "cli/harness_run.hpp"
#include "fixture.hpp"
#include "support/git_repo.hpp"
#include "support/peers.hpp"
#include "support/proc_scan.hpp"
#include "support/standin.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::ModelTurn;
using mv::testing::Standin;
using mv::testing::text_block;
using mv::testing::tool_use_block;
using mv::testing::write_file;
using runs::Harness;

constexpr const char* kObjective = "Describe this project for the harness peer run";

// The tools are found in ~/.local/bin of the test's home, linked to the installed peers; the
// run's local runtime address is the stand-in's.
class HarnessPeerTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    mv::testing::make_repo(project());
    write_file(project() / "README.md", "# Demo\n");
    fs::create_directories(scratch() / "tmp");
    workers->cli = [this](const runs::LiveRunPtr& run, const ModelTarget&) {
      cli::HarnessRunOptions o;
      o.address = address;
      o.temp_root = scratch() / "tmp";
      cli::run_cli_agent(run, o);
    };
  }

  bool link_peer(const char* name) { return mv::testing::link_peer(name, home() / ".local" / "bin"); }

  runs::AgentSession run_to_end(Harness h, runs::AccessMode access = runs::AccessMode::read_only) {
    runs::AgentConfig c = config();
    c.harness = h;
    c.model = "qwen3:8b";
    c.access = access;
    // Its own words per test: tests running side by side do not see each other's processes.
    c.objective = std::string(kObjective) + " " + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    json::Ordered a = json::Ordered::object();
    a["config"] = c.to_json();
    a["onEvent"] = json::Ordered{{"__channel", 1}};
    auto started = driver().call_json("agent_start", a);
    EXPECT_TRUE(started.ok) << started.error();
    const std::string id = started.ok ? started.value.get<std::string>() : "";
    EXPECT_TRUE(wait_finished(id));
    auto s = runs::run_snapshot(*live->find(id));
    EXPECT_TRUE(wait_stored_state(id, s.summary.state));
    EXPECT_EQ(mv::testing::processes_mentioning(c.objective), std::vector<pid_t>{}) << "the tool's group ended with the run";
    id_ = id;
    return s;
  }

  static std::string events_text(const runs::AgentSession& s) {
    std::string all;
    for (const auto& e : s.events) all += e.event.to_json().dump() + "\n";
    return all;
  }
  static std::vector<std::string> of_type(const runs::AgentSession& s, const char* type, const char* field) {
    std::vector<std::string> out;
    for (const auto& e : s.events) {
      auto j = e.event.to_json();
      if (j["type"] == type) out.push_back(j[field].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> usage_rows() {
    return column("SELECT provider || '|' || model || '|' || input || '|' || output || '|' || api_equivalent || '|' || "
                  "coalesce(cost, 'none') || '|' || cost_source FROM usage WHERE ref = '" + id_ + "' ORDER BY at");
  }

  std::string address;
  std::string id_;
};

TEST_F(HarnessPeerTest, ClaudeRoutedToTheMessagesStandinEndsDoneWithItsText) {
  if (!link_peer("claude")) {
    MV_SKIP_UNLESS_CI("claude is not installed (scripts/setup installs tests/peers)");
    return;
  }
  Standin standin(mv::testing::messages_script({
      ModelTurn{{tool_use_block("Read", {{"file_path", (fs::canonical(project()) / "README.md").string()}})}, 12, 5},
      ModelTurn{{text_block("The project holds a README titled Demo.")}, 30, 9},
  }));
  address = standin.base_url();
  const auto s = run_to_end(Harness::claude);
  EXPECT_EQ(s.summary.state, "done") << events_text(s);
  EXPECT_EQ(of_type(s, "assistant_text", "text").back(), "The project holds a README titled Demo.");
  EXPECT_EQ(of_type(s, "done", "summary"), std::vector<std::string>{"The project holds a README titled Demo."});
  EXPECT_EQ(of_type(s, "tool_call", "name"), std::vector<std::string>{"Read"});
  // Local use of the model, as the runtime's: no money spent, though claude reports a cost.
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"Ollama|qwen3:8b|42|14|0|0.0|local"});
  EXPECT_EQ(standin.requests().size(), 2u);
  EXPECT_TRUE(fs::is_empty(scratch() / "tmp")) << "the run's temporary folder goes with the run";
}

// The file claude writes is the run's changed file, as the run view and the meter count it.
TEST_F(HarnessPeerTest, AFileClaudeWritesIsTheRunsChangedFile) {
  if (!link_peer("claude")) {
    MV_SKIP_UNLESS_CI("claude is not installed (scripts/setup installs tests/peers)");
    return;
  }
  Standin standin(mv::testing::messages_script({
      ModelTurn{{tool_use_block("Write", {{"file_path", (fs::canonical(project()) / "from_claude.txt").string()},
                                          {"content", "hello\n"}})},
                20, 6},
      ModelTurn{{text_block("Wrote from_claude.txt.")}, 30, 9},
  }));
  address = standin.base_url();
  const auto s = run_to_end(Harness::claude, runs::AccessMode::auto_);
  EXPECT_EQ(s.summary.state, "done") << events_text(s);
  EXPECT_EQ(mv::testing::read_file(project() / "from_claude.txt"), "hello\n");
  EXPECT_EQ(of_type(s, "file_changed", "path"), std::vector<std::string>{"from_claude.txt"}) << events_text(s);
  EXPECT_EQ(of_type(s, "file_changed", "kind"), std::vector<std::string>{"created"});
  EXPECT_EQ(s.changed_files, std::vector<std::string>{"from_claude.txt"});
  EXPECT_EQ(s.meter.stage, "changed");
}

TEST_F(HarnessPeerTest, CodexRoutedToTheLocalRuntimeStandinEndsDone) {
  if (!link_peer("codex")) {
    MV_SKIP_UNLESS_CI("codex is not installed (scripts/setup installs tests/peers)");
    return;
  }
  Standin standin(mv::testing::codex_runtime_script("qwen3:8b", {
      ModelTurn{{text_block("The project holds a README.")}, 2400, 96},
  }));
  address = standin.base_url();
  const auto s = run_to_end(Harness::codex);
  // The metadata warning codex prints for a model it does not know is a note, not a failure.
  EXPECT_EQ(s.summary.state, "done") << events_text(s);
  const auto notes = of_type(s, "note", "text");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with("Model metadata for `qwen3:8b` not found.");
  })) << events_text(s);
  EXPECT_TRUE(of_type(s, "error", "message").empty()) << events_text(s);
  // What codex says about how it was started (standard input, its approval notice) is no note.
  EXPECT_FALSE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with("Reading additional input") || n.starts_with("WARNING: This thread") || n.starts_with("- To ");
  })) << events_text(s);
  EXPECT_EQ(of_type(s, "done", "summary"), std::vector<std::string>{"The project holds a README."});
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"Ollama|qwen3:8b|2400|96|0|0.0|local"});
  bool asked = false;
  for (const auto& r : standin.requests()) asked = asked || r["path"] == "/v1/responses";
  EXPECT_TRUE(asked);
}

// The runtime refuses the model: codex reports the refusal as an error line and a failed turn
// and exits 1; the run fails with it, once, and the metadata warning before it stays a note.
TEST_F(HarnessPeerTest, CodexWhoseModelTheRuntimeRefusesFails) {
  if (!link_peer("codex")) {
    MV_SKIP_UNLESS_CI("codex is not installed (scripts/setup installs tests/peers)");
    return;
  }
  auto script = json::parse(mv::testing::codex_runtime_script("qwen3:8b", {}));
  ASSERT_TRUE(script);
  for (auto& route : (*script)["routes"])
    if (route["path"] == "/v1/responses")
      route = *json::parse(R"({"method":"POST","path":"/v1/responses","repeat":true,"reply":{"status":400,
          "body_json":{"error":{"message":"model \"qwen3:8b\" not found, try pulling it first"}}}})");
  Standin standin(json::write(*script));
  address = standin.base_url();
  const auto s = run_to_end(Harness::codex);
  EXPECT_EQ(s.summary.state, "failed") << events_text(s);
  const auto errors = of_type(s, "error", "message");
  ASSERT_EQ(errors.size(), 1u) << events_text(s);
  EXPECT_NE(errors[0].find("not found, try pulling it first"), std::string::npos) << errors[0];
  const auto notes = of_type(s, "note", "text");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with("Model metadata for `qwen3:8b` not found.");
  })) << events_text(s);
}

}  // namespace
}  // namespace mv::agent::testing
