// The real claude and codex command-line tools (pinned in tests/peers), run offline against
// loopback stand-ins of the services they call: their sign-in checks in a fresh home, and a run
// of each with the arguments and environment a harness run gives it, whose output must read into
// the same golden events as the recorded fixture. MV_RECORD_FIXTURES=1 records the fixtures
// (tests/cli/fixtures/{claude,codex}.jsonl) from these runs; MV_UPDATE_GOLDEN=1 then rewrites
// the golden files from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <variant>

#include "base/process.hpp"
#include "cli/command_lines.hpp"
#include "cli/signin.hpp"
#include "golden_support.hpp"
#include "support/peers.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

namespace fs = std::filesystem;
using mv::testing::ModelTurn;
using mv::testing::read_file;
using mv::testing::source_dir;
using mv::testing::Standin;
using mv::testing::text_block;
using mv::testing::thinking_block;
using mv::testing::tool_use_block;
using mv::testing::write_file;
using runs::Harness;

constexpr const char* kModel = "qwen3:8b";

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string(v) == value;
}

// A fresh home whose ~/.local/bin (one of the places the tools are looked for) links to the
// installed peers, and a project with a README.
class PeerToolTest : public mv::testing::TempHomeTest {
 protected:
  bool link_peer(const char* name) { return mv::testing::link_peer(name, home() / ".local" / "bin"); }

  // The project's path has the fixtures' length, whatever the temporary folder is.
  fs::path make_project() {
    const fs::path& p = project_.emplace().path();
    write_file(p / "README.md", "# Demo\ndesk-organizer-component-v2 uses key sk-abcdefghijklmnop1234\n");
    return p;
  }

  static runs::AgentConfig config(Harness h, runs::AccessMode access, const fs::path& project, const char* objective) {
    runs::AgentConfig c;
    c.harness = h;
    c.model = kModel;
    c.access = access;
    c.project_path = project.string();
    c.objective = objective;
    return c;
  }

  // Runs the tool as a harness run starts it: its arguments, the allow-listed environment with
  // the harness entries (an empty one present and empty), the project as its folder, no input.
  process::RunOutput run_tool(const runs::AgentConfig& c, const std::string& address) {
    const auto program = home() / ".local" / "bin" / (c.harness == Harness::claude ? "claude" : "codex");
    process::Command cmd = process::spawn_tool(program.string());
    const Args args = harness_args(c);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : harness_env(c, address)) cmd.env[name] = value;
    cmd.cwd = c.project_path;
    cmd.in = process::Stdin::null;
    process::RunLimits limits;
    limits.timeout = std::chrono::seconds(120);
    limits.kill_group_on_exit = true;
    auto ran = process::run(cmd, limits);
    if (!ran) ADD_FAILURE() << ran.error();
    return ran ? std::move(ran).value() : process::RunOutput{};
  }

  // The output compared with the fixture's golden form (or recorded as the fixture).
  void check_against_fixture(const char* file, Harness h, const std::string& out, const fs::path& project) {
    const fs::path dir = source_dir() / "tests" / "cli" / "fixtures";
    const std::string recorded = testing::replace_all(out, project.string(), testing::kFixtureRoot);
    if (env_is("MV_RECORD_FIXTURES", "1")) std::ofstream(dir / (std::string(file) + ".jsonl")) << recorded;
    EXPECT_EQ(testing::golden_text(h, kModel, recorded, project.string()),
              read_file(dir / (std::string(file) + ".golden.json")))
        << "the real tool's output no longer reads as its fixture does:\n"
        << out;
  }

 private:
  std::optional<testing::FixtureProject> project_;
};

TEST_F(PeerToolTest, SignInChecksOfAFreshHomeSayNotSignedIn) {
  struct Row {
    Harness h;
    const char* name;
    const char* detail;
  } rows[] = {{Harness::claude, "claude", "Not signed in. Run `claude` in a terminal to sign in."},
              {Harness::codex, "codex", "Not logged in"}};
  for (const auto& r : rows) {
    if (!link_peer(r.name)) {
      MV_SKIP_UNLESS_CI(std::string(r.name) + " is not installed (scripts/setup installs tests/peers)");
      return;
    }
    // Also with the home under the temporary folder, where codex warns before it answers.
    for (const std::string& tmp : {(root() / "tmp").string(), root().string()}) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      auto got = check_signin(r.h, std::chrono::seconds(60));
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->signed_in, false) << r.name << " " << tmp;
      EXPECT_EQ(got->detail, r.detail) << r.name << " " << tmp;
    }
  }
}

TEST_F(PeerToolTest, ClaudeRoutedToTheMessagesStandinReadsAsItsFixture) {
  if (!link_peer("claude")) {
    MV_SKIP_UNLESS_CI("claude is not installed (scripts/setup installs tests/peers)");
    return;
  }
  const fs::path project = make_project();
  Standin standin(mv::testing::messages_script({
      ModelTurn{{thinking_block("Look at the readme first."), text_block("I'll read the README."),
                 tool_use_block("Read", {{"file_path", (project / "README.md").string()}})},
                12, 5},
      ModelTurn{{tool_use_block("Write", {{"file_path", (project / "notes.md").string()}, {"content", "notes\n"}})}, 60, 8},
      ModelTurn{{text_block("The project is the bearer of bad news: one README.")}, 100, 40},
  }));
  const auto c = config(Harness::claude, runs::AccessMode::auto_, project, "What does this project hold? Write notes.");
  const auto ran = run_tool(c, standin.base_url());
  EXPECT_EQ(ran.status.code, 0) << ran.err;
  EXPECT_EQ(read_file(project / "notes.md"), "notes\n");

  // Every turn went to the stand-in, as the local model, with the placeholder token.
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 3u) << ran.out << ran.err;
  for (const auto& r : requests) {
    EXPECT_TRUE(r["path"].get<std::string>().starts_with("/v1/messages"));
    EXPECT_EQ(json::parse(r["body"].get<std::string>())->at("model"), kModel);
    bool bearer = false;
    for (const auto& h : r["headers"]) bearer = bearer || (h[0] == "Authorization" && h[1] == "Bearer ollama");
    EXPECT_TRUE(bearer);
  }
  // The second request carries the README as the tool's result.
  EXPECT_NE(requests[1]["body"].get<std::string>().find("desk-organizer-component-v2"), std::string::npos);
  // A run reads the Write call before claude writes the file; read afterwards, the file is
  // there already and would read as modified.
  fs::remove(project / "notes.md");
  check_against_fixture("claude", Harness::claude, ran.out, project);
}

// The local runtime does not have the model: claude says so in a message of its own making and a
// failed result, and exits 1; the run fails with that sentence, shown once, and no answer.
TEST_F(PeerToolTest, ClaudeWhoseModelIsMissingFailsWithItsSentence) {
  if (!link_peer("claude")) {
    MV_SKIP_UNLESS_CI("claude is not installed (scripts/setup installs tests/peers)");
    return;
  }
  const fs::path project = make_project();
  Standin standin(R"({"routes":[{"method":"POST","path":"/v1/messages","repeat":true,"reply":{"status":404,
      "headers":[["Content-Type","application/json"]],
      "body_json":{"type":"error","error":{"type":"not_found_error","message":"model 'qwen3:8b' not found"}}}}]})");
  const auto c = config(Harness::claude, runs::AccessMode::read_only, project, "Say hi");
  const auto ran = run_tool(c, standin.base_url());
  EXPECT_EQ(ran.status.code, 1) << ran.err;

  CliStreamState state;
  state.harness = Harness::claude;
  state.project_root = project.string();
  state.local_model = true;
  std::vector<std::string> errors;
  std::istringstream lines(ran.out);
  const auto take = [&](const Events& got) {
    for (const auto& e : got)
      if (const auto* err = std::get_if<runs::event::Error>(&e.v)) errors.push_back(err->message);
  };
  for (std::string line; std::getline(lines, line);) take(parse_stream(state, line));
  take(finish_stream(state));
  ASSERT_EQ(errors.size(), 1u) << ran.out;
  EXPECT_NE(errors[0].find("issue with the selected model (qwen3:8b)"), std::string::npos) << errors[0];
  EXPECT_EQ(state.last_text, "");
  const auto closing = closing_events(state, ran.status.code);
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing.back().to_json().at("state"), "failed");
}

TEST_F(PeerToolTest, CodexRoutedToTheLocalRuntimeStandinReadsAsItsFixture) {
  if (!link_peer("codex")) {
    MV_SKIP_UNLESS_CI("codex is not installed (scripts/setup installs tests/peers)");
    return;
  }
  const fs::path project = make_project();
  Standin standin(mv::testing::codex_runtime_script(kModel, {
      ModelTurn{{thinking_block("**Listing files**"), tool_use_block("exec_command", {{"cmd", "ls"}})}, 2400, 96},
      ModelTurn{{tool_use_block("exec_command", {{"cmd", "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: notes.md\n+notes\n"
                                                         "*** Update File: README.md\n@@\n # Demo\n+More.\n*** End Patch\nEOF\n"}})},
                2500, 30},
      ModelTurn{{text_block("Added notes.md and updated the README.")}, 2600, 20},
  }));
  const auto c = config(Harness::codex, runs::AccessMode::auto_, project, "What does this project hold? Write notes.");
  const auto ran = run_tool(c, standin.base_url());
  EXPECT_EQ(ran.status.code, 0) << ran.err;

  int responses = 0;
  for (const auto& r : standin.requests()) {
    if (r["path"] != "/v1/responses") continue;
    ++responses;
    EXPECT_EQ(json::parse(r["body"].get<std::string>())->at("model"), kModel);
  }
  EXPECT_EQ(responses, 3) << ran.out << ran.err;
  EXPECT_EQ(read_file(project / "notes.md"), "notes\n");
  EXPECT_EQ(read_file(project / "README.md").substr(0, 13), "# Demo\nMore.\n");
  check_against_fixture("codex", Harness::codex, ran.out, project);
}

}  // namespace
}  // namespace mv::cli
