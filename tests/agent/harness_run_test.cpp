// Runs handed to an agent command-line tool, end to end through agent_start: the stand-ins of
// tests/fakes/cli (named like the tools, steered by ~/.fake-cli/NAME.sh, recording their argv,
// environment and folder) print the recorded outputs of tests/cli/fixtures; the run's events,
// its usage rows and its stored state are read back from the real database. Also: the launch
// refusals of the run itself, the stop of a whole process group, a tool that closes its output
// but stays, the temporary files, and Antigravity's Read only check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/text.hpp"
#include "cli/harness_run.hpp"
#include "base/sandbox.hpp"
#include "fixture.hpp"
#include "support/ci.hpp"
#include "support/git_repo.hpp"
#include "support/proc_scan.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::read_file;
using mv::testing::source_dir;
using mv::testing::write_file;
using runs::AccessMode;
using runs::Harness;

json::Ordered start_args(const runs::AgentConfig& c) {
  json::Ordered a = json::Ordered::object();
  a["config"] = c.to_json();
  a["onEvent"] = json::Ordered{{"__channel", 1}};
  return a;
}

class HarnessRunTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    use_path((source_dir() / "tests/fakes/cli").string() + ":/usr/bin:/bin");
    fs::create_directories(fakes());
    fs::create_directories(temp_root());
    mv::testing::make_repo(project());
    // The worker reads exit_wait and read_only_mount when a run starts, not here, so a test may
    // change them in its body as long as it does so before the start. The address is set only for
    // a route to a local runtime; a signed-in tool keeps the option's default.
    workers->cli = [this](const runs::LiveRunPtr& run, const ModelTarget& route) {
      cli::HarnessRunOptions o;
      if (const auto* local = std::get_if<providers::LocalTarget>(&route)) o.address = local->endpoint;
      o.temp_root = temp_root();
      o.exit_wait = exit_wait;
      o.read_only_mount = read_only_mount;
      cli::run_cli_agent(run, o);
    };
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("OPENAI_API_KEY");
    AgentTest::TearDown();
  }
  void use_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  fs::path fakes() { return home() / ".fake-cli"; }
  fs::path temp_root() { return scratch() / "tmp"; }
  void tool(const std::string& exe, const std::string& body) { write_file(fakes() / (exe + ".sh"), body); }
  // The stand-in prints the recorded output of `fixture`, its paths moved into the run's folder.
  void prints_fixture(const std::string& exe, const std::string& fixture, const std::string& before = "") {
    tool(exe, before + "sed \"s#/work/proj#$PWD#g\" '" +
                  (source_dir() / "tests/cli/fixtures" / (fixture + ".jsonl")).string() + "'\nexit 0\n");
  }

  // Gives an empty id when the start is refused; the test has then already failed through the
  // EXPECT and goes on with an id that names no run.
  std::string start(const runs::AgentConfig& c) {
    auto a = driver().call_json("agent_start", start_args(c));
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value.get<std::string>() : std::string();
  }
  // Starts the run and waits for its end and its stored final state.
  runs::AgentSession run_to_end(const runs::AgentConfig& c) {
    // The live run ends before its last state is sure to be in the database, so the stored state
    // is waited for separately. Tests that read rows after this call depend on that second wait.
    const std::string id = start(c);
    EXPECT_TRUE(wait_finished(id));
    auto s = runs::run_snapshot(*live->find(id));
    EXPECT_TRUE(wait_stored_state(id, s.summary.state));
    return s;
  }
  // The recorded arguments are separated by the byte 0x1f, so one that holds spaces stays whole:
  // "-p", 0x1f, "Write notes" and a newline give two entries. Just the one closing newline is
  // removed.
  std::vector<std::string> argv_of(const std::string& exe) {
    std::string all = read_file(fakes() / (exe + ".argv"));
    if (!all.empty() && all.back() == '\n') all.pop_back();
    std::vector<std::string> out;
    for (auto piece : text::split(all, '\x1f')) out.emplace_back(piece);
    return out;
  }
  // Cuts each line at its first '=', so a value may hold further ones. A variable set to nothing
  // stays in the map with an empty value, which is how a cleared variable is told from one that
  // was not passed. Lines without '=' are skipped.
  std::map<std::string, std::string> env_of(const std::string& exe) {
    std::map<std::string, std::string> out;
    const std::string all = read_file(fakes() / (exe + ".env"));
    for (auto line : text::split(all, '\n')) {
      const auto eq = line.find('=');
      if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return out;
  }
  static std::vector<std::string> types(const runs::AgentSession& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events) out.push_back(e.event.to_json()["type"].get<std::string>());
    return out;
  }
  // Collects one field from the events of one type, in order. The field must be there and hold a
  // string for that type, since get<std::string> throws on anything else.
  static std::vector<std::string> texts_of(const runs::AgentSession& s, const char* type, const char* field) {
    std::vector<std::string> out;
    for (const auto& e : s.events) {
      auto j = e.event.to_json();
      if (j["type"] == type) out.push_back(j[field].get<std::string>());
    }
    return out;
  }
  // Joins the columns into one string per row, so that a whole row is compared at once:
  // "Ollama|qwen3:8b|172|53|0" is 172 tokens in, 53 out and an api_equivalent of 0.
  std::vector<std::string> usage_rows(const std::string& id) {
    return column("SELECT provider || '|' || model || '|' || input || '|' || output || '|' || api_equivalent FROM usage "
                  "WHERE ref = '" + id + "' ORDER BY at");
  }
  bool temp_root_empty() { return fs::is_empty(temp_root()); }

  // The objective set here is the text that the expected command lines of the launch test end
  // with, so the two have to change together.
  runs::AgentConfig harness_config(Harness h, AccessMode access, bool web, std::string model) {
    runs::AgentConfig c = config();
    c.harness = h;
    c.access = access;
    c.web = web;
    c.model = std::move(model);
    c.objective = "Write notes";
    return c;
  }

  // How long a tool may stay after it has closed its output before it is killed. Ten seconds
  // leaves room for a stop to arrive first; the test of the kill itself shortens it.
  std::chrono::milliseconds exit_wait{10000};
  // Off by default, so the Read only tests meet the comparison of the project before and after the
  // run; the Bubblewrap test turns it on.
  bool read_only_mount = false;

 private:
  std::string saved_path_;
};

// One launch: the settings that go in, then what must come out. The expected arguments are
// compared as a whole and in order, whereas env lists just the entries to look for, so other
// variables may be present.
struct LaunchRow {
  const char* what;
  Harness harness;
  AccessMode access;
  bool web;
  const char* model;
  bool openai_key;  // the program's own environment holds OPENAI_API_KEY
  std::vector<std::string> args;  // after the program; ROOT stands for the run's folder
  std::vector<std::pair<std::string, std::string>> env;  // entries the tool must see, in order; "" = present and empty
  std::vector<std::string> notes;          // the launch notes, in order
  std::vector<std::string> usage;          // provider|model|input|output|api_equivalent
};

// Starts and ends with a space because it is joined between two names: "signed-in Codex", this
// text and "OpenAI and use your plan's usage." make one sentence.
const char* const kAccount = " account. ☁ Project content may be sent to ";
const char* const kNotCheckpointed = "Changes made by this harness are not checkpointed; use git to undo them.";

// Runs each row as a run of its own, in one project and one home. The usage shows who is charged:
// a routed run counts under Ollama with an api_equivalent of 0, a signed-in one under the tool's
// name with 1. Codex has a row for each case of OPENAI_API_KEY, and with the key set the same
// tokens count as 0. Cursor's run stores no usage row.
TEST_F(HarnessRunTest, EachToolStartsWithItsCommandLineEnvironmentNotesAndUsage) {
  const std::string web_note_tail = " may read web pages. Each page it fetches appears as a step below; page text is untrusted.";
  const std::vector<LaunchRow> rows = {
      {"claude routed to a local model", Harness::claude, AccessMode::auto_, false, "qwen3:8b", false,
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode", "--strict-mcp-config",
        "--tools", "Read,Glob,Grep,Edit,Write", "--permission-mode", "acceptEdits", "--model", "qwen3:8b", "--",
        "Write notes"},
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:11434"}, {"ANTHROPIC_AUTH_TOKEN", "ollama"}, {"ANTHROPIC_API_KEY", ""},
        {"ANTHROPIC_MODEL", "qwen3:8b"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "qwen3:8b"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
       {"Launching Claude Code · Routed to local model qwen3:8b via http://127.0.0.1:11434", kNotCheckpointed},
       {"Ollama|qwen3:8b|172|53|0"}},
      {"claude signed in, read only, web", Harness::claude, AccessMode::read_only, true, "", false,
       {"--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode", "--allowedTools",
        "WebFetch,WebSearch", "--strict-mcp-config", "--tools", "Read,Glob,Grep,WebFetch,WebSearch", "--permission-mode",
        "dontAsk", "--", "Write notes"},
       {},
       {std::string("Launching Claude Code · Using your signed-in Claude Code") + kAccount +
            "Anthropic and use your plan's usage.",
        kNotCheckpointed, "🌐 WEB ACCESS on: Claude Code" + web_note_tail},
       {"Claude Code|claude-code::qwen3:8b|172|53|1"}},
      {"codex routed to a local model", Harness::codex, AccessMode::auto_, false, "qwen3:8b", false,
       {"exec", "--json", "--color", "never", "--sandbox", "workspace-write", "--ignore-user-config", "--ignore-rules",
        "--skip-git-repo-check", "--ephemeral", "-C", "ROOT", "-c", "web_search=\"disabled\"", "--oss",
        "--local-provider", "ollama", "-m", "qwen3:8b", "--", "Write notes"},
       {{"CODEX_OSS_BASE_URL", "http://127.0.0.1:11434/v1"}},
       {"Launching Codex · Routed to local model qwen3:8b via http://127.0.0.1:11434", kNotCheckpointed},
       {"Ollama|qwen3:8b|7500|146|0"}},
      {"codex signed in, read only, web, no key", Harness::codex, AccessMode::read_only, true, "", false,
       {"exec", "--json", "--color", "never", "--sandbox", "read-only", "--ignore-user-config", "--ignore-rules",
        "--skip-git-repo-check", "--ephemeral", "-C", "ROOT", "-c", "web_search=\"live\"", "--", "Write notes"},
       {},
       {std::string("Launching Codex · Using your signed-in Codex") + kAccount + "OpenAI and use your plan's usage.",
        kNotCheckpointed, "🌐 WEB ACCESS on: Codex" + web_note_tail},
       {"Codex|codex::default|7500|146|1"}},
      {"codex signed in with OPENAI_API_KEY set", Harness::codex, AccessMode::auto_, false, "", true,
       {"exec", "--json", "--color", "never", "--sandbox", "workspace-write", "--ignore-user-config", "--ignore-rules",
        "--skip-git-repo-check", "--ephemeral", "-C", "ROOT", "-c", "web_search=\"disabled\"", "--", "Write notes"},
       {},
       {std::string("Launching Codex · Using your signed-in Codex") + kAccount + "OpenAI and use your plan's usage.",
        kNotCheckpointed},
       {"Codex|codex::default|7500|146|0"}},
      {"gemini read only", Harness::gemini, AccessMode::read_only, false, "", false,
       {"--output-format", "stream-json", "--skip-trust", "--extensions=none",
        "--allowed-mcp-server-names=morrowvane-none", "--approval-mode", "plan", "--prompt=Write notes"},
       {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}, {"GOOGLE_GENAI_USE_VERTEXAI", ""}, {"GOOGLE_CLOUD_PROJECT", ""},
        {"GOOGLE_CLOUD_LOCATION", ""}, {"GOOGLE_APPLICATION_CREDENTIALS", ""}},
       {std::string("Launching Gemini CLI · Using your signed-in Gemini CLI") + kAccount +
            "Google and use your plan's usage.",
        kNotCheckpointed},
       {"Gemini CLI|gemini::gemini-2.5-pro|800|100|1"}},
      {"cursor read only", Harness::cursor, AccessMode::read_only, false, "", false,
       {"-p", "--output-format", "stream-json", "--trust", "--workspace", "ROOT", "--mode", "ask", "Write notes"},
       {{"CURSOR_API_KEY", ""}},
       {std::string("Launching Cursor · Using your signed-in Cursor") + kAccount + "Cursor and use your plan's usage.",
        kNotCheckpointed,
        "Cursor's own web tools can't be turned off from here: this run may read web pages. Pages are untrusted data."},
       {}},
      {"opencode with a model", Harness::opencode, AccessMode::auto_, false, "ollama/qwen3", false,
       {"run", "--format", "json", "--dir", "ROOT", "--auto", "--model=ollama/qwen3", "Write notes"},
       {{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"},
        {"OPENCODE_PERMISSION", R"({"bash":"deny","webfetch":"deny","websearch":"deny"})"}},
       {std::string("Launching OpenCode · Using your signed-in OpenCode") + kAccount +
            "the model provider you set up in OpenCode and use your plan's usage.",
        kNotCheckpointed},
       {"OpenCode|opencode::ollama/qwen3|605|50|1"}},
      {"grok read only", Harness::grok, AccessMode::read_only, false, "", false,
       {"--output-format", "streaming-json", "--no-auto-update", "--cwd", "ROOT", "--tools", "read_file,grep,list_dir",
        "--disable-web-search", "--single=Write notes"},
       {{"XAI_API_KEY", ""}, {"GROK_CODE_XAI_API_KEY", ""}},
       {std::string("Launching Grok · Using your signed-in Grok") + kAccount + "xAI and use your plan's usage.",
        kNotCheckpointed},
       {"Grok|grok::default|350|42|1"}},
      {"antigravity auto", Harness::antigravity, AccessMode::auto_, false, "", false,
       {"--output-format", "stream-json", "--disable-slash-commands", "--sandbox", "--dangerously-skip-permissions",
        "-p", "Write notes"},
       {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}},
       {std::string("Launching Antigravity · Using your signed-in Antigravity") + kAccount +
            "Google and use your plan's usage.",
        kNotCheckpointed,
        "Antigravity's own web tools can't be turned off from here: this run may read web pages. Pages are untrusted "
        "data."},
       {"Antigravity|antigravity::gemini-3-pro|700|60|1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string exe = cli::executable_name(r.harness);
    const std::string fixture = runs::harness_id(r.harness);
    fs::remove(fakes() / (exe + ".argv"));
    // Set in the test's own process, which plays the program here. It may change how the usage is
    // counted, but the check further down wants it absent from the tool's environment in every
    // row.
    if (r.openai_key) ::setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef", 1);
    else ::unsetenv("OPENAI_API_KEY");
    // Gemini's settings file as the tool sees it: its content and the modes of it and its folder.
    prints_fixture(exe, fixture,
                   r.harness == Harness::gemini
                       ? "f=$GEMINI_CLI_SYSTEM_SETTINGS_PATH; cat \"$f\" >\"$dir/gemini.settings\"; "
                         "echo $(stat -c %a \"$f\") $(stat -c %a \"${f%/*}\") >\"$dir/gemini.modes\"; echo \"$f\" >\"$dir/gemini.path\"\n"
                       : "");
    const std::string id = start(harness_config(r.harness, r.access, r.web, r.model));
    ASSERT_TRUE(wait_finished(id));
    ASSERT_TRUE(wait_stored_state(id, "done"));
    auto s = runs::run_snapshot(*live->find(id));

    const std::string root = canon_project();
    // The program's path goes in front of both lists, so that a mismatch prints as a full command
    // line. ROOT becomes the canonical project path, the form in which the run hands its folder to
    // the tool.
    std::vector<std::string> want_args = {(source_dir() / "tests/fakes/cli" / exe).string()};
    for (const auto& a : r.args) want_args.push_back(a == "ROOT" ? root : a);
    std::vector<std::string> got_args = argv_of(exe);
    got_args.insert(got_args.begin(), (source_dir() / "tests/fakes/cli" / exe).string());
    EXPECT_EQ(got_args, want_args);
    EXPECT_EQ(read_file(fakes() / (exe + ".cwd")), root + "\n");

    const auto env = env_of(exe);
    // The ASSERT stops the test before a missing entry is dereferenced. An empty expected value
    // still needs the variable to be there: ANTHROPIC_API_KEY must be passed as an empty string,
    // not left out.
    for (const auto& [k, v] : r.env) {
      auto it = env.find(k);
      ASSERT_NE(it, env.end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
    EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u) << "the program's own keys stay with it";
    // Only Claude with a local model is sent to another address. Signed-in Claude and the other
    // tools must not see the variable, not even with an empty value.
    if (r.harness != Harness::claude || std::string(r.model).empty()) {
      EXPECT_EQ(env.count("ANTHROPIC_BASE_URL"), 0u);
    }

    // running, the context, the launch notes, then what the tool printed, then done.
    ASSERT_GE(s.events.size(), 2 + r.notes.size());
    EXPECT_EQ(types(s)[0], "status");
    auto context = s.events[1].event.to_json();
    ASSERT_EQ(context["type"], "context");
    // Builds the names of the variables expected to be empty, in the row's order. For Grok that
    // gives "XAI_API_KEY, GROK_CODE_XAI_API_KEY". The text is searched for as one piece, so the
    // order in a row has to follow the order in which the run reports them.
    std::string cleared;
    for (const auto& [k, v] : r.env)
      if (v.empty()) cleared += (cleared.empty() ? "" : ", ") + k;
    const auto& items = context["items"];
    // The context event holds a third item when the run sets or clears variables for the tool, and
    // two items otherwise, as for Claude or Codex signed in.
    const bool has_env = items.size() == 3;
    EXPECT_EQ(has_env, !r.env.empty() || r.harness == Harness::gemini);
    if (!cleared.empty()) {
      ASSERT_TRUE(has_env);
      const std::string detail = items[2]["detail"].get<std::string>();
      EXPECT_NE(detail.find("cleared: " + cleared), std::string::npos) << detail;
    }
    // The launch notes start right after the status and the context, so note 0 is event 2. The
    // size check above keeps these indexes in range.
    for (std::size_t i = 0; i < r.notes.size(); ++i) EXPECT_EQ(s.events[2 + i].event.to_json()["text"], r.notes[i]);
    EXPECT_EQ(types(s).back(), "status");
    EXPECT_EQ(s.summary.state, "done");
    EXPECT_EQ(texts_of(s, "done", "summary").size(), 1u);
    EXPECT_EQ(usage_rows(id), r.usage);
    EXPECT_EQ(one("SELECT state FROM agent_runs WHERE id = '" + id + "'"), "done");

    if (r.harness == Harness::gemini) {
      // The whole content is compared, so the order of the keys counts too. With web off, both web
      // tools are excluded next to the shell command, and the one allowed server name is the same
      // placeholder that the command line passes.
      EXPECT_EQ(read_file(fakes() / "gemini.settings"),
                R"({"hooksConfig":{"enabled":false},"tools":{"exclude":["run_shell_command","web_fetch","google_web_search"]},"mcp":{"allowed":["morrowvane-none"]}})");
      EXPECT_EQ(read_file(fakes() / "gemini.modes"), "600 700\n");
      // The text still ends with the newline that echo wrote. It sits at the end of the file name,
      // so neither the parent folders nor the prefix are affected.
      const std::string path = read_file(fakes() / "gemini.path");
      EXPECT_EQ(fs::path(path).parent_path().parent_path(), temp_root());
      EXPECT_TRUE(fs::path(path).filename().string().starts_with("morrowvane-gemini-"));
    }
    EXPECT_TRUE(temp_root_empty()) << "the run's temporary folder goes with the run";
  }
}

// The program's own worker: the slot filled at start, the local address of the run's route,
// and the program's exit ending a run like a stop.
TEST_F(HarnessRunTest, TheProgramsWorkerRunsTheToolAndTheExitStopsIt) {
  // Replaces the worker that SetUp put in the slot, so exit_wait, temp_root() and the fixture's
  // other options have no effect on the runs of this test.
  register_cli_worker(handle()->states());
  prints_fixture("claude", "claude");
  put_setting_text("endpoint", R"("http://127.0.0.1:9/")");
  auto s = run_to_end(harness_config(Harness::claude, AccessMode::auto_, false, "qwen3:8b"));
  EXPECT_EQ(s.summary.state, "done");
  EXPECT_EQ(env_of("claude")["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");

  tool("claude", "sleep 60\n");
  // The first run left its process id in this file. Without the removal the wait below could
  // return that old id, and the check on the group would look at the wrong processes.
  fs::remove(fakes() / "claude.pid");
  const std::string id = start(harness_config(Harness::claude, AccessMode::auto_, false, ""));
  const pid_t group = mv::testing::pid_written_within(fakes() / "claude.pid");
  ASSERT_NE(group, 0);
  // Cancels through the program's shared list, not through agent_stop, and the run must still end
  // as "stopped" with its process group gone.
  state().cancels.cancel_all();
  ASSERT_TRUE(wait_finished(id));
  EXPECT_EQ(runs::run_snapshot(*live->find(id)).summary.state, "stopped");
  EXPECT_TRUE(mv::testing::group_empty_within(group, std::chrono::seconds(5)));
}

TEST_F(HarnessRunTest, ClaudeGetsTrustedToolServersInAPrivateFileThatGoesWithTheRun) {
  // Three servers, one of which may pass: "my db" is trusted, "web" is not marked as trusted, and
  // "off" is trusted but disabled.
  write_file(home() / ".morrowvane/mcp.json",
             R"({"mcpServers":{"my db":{"command":"dbserver","env":{"DB_TOKEN":"s3cret"},"trusted":true},)"
             R"("web":{"command":"webserver"},"off":{"command":"x","trusted":true,"enabled":false}}})");
  // Looks through its arguments for --mcp-config and copies the file named after it, along with
  // the modes of the file and its folder, because the run removes the original. Without that flag
  // nothing is copied, which the Read only half of the test relies on.
  tool("claude",
       "while [ $# -gt 0 ]; do if [ \"$1\" = --mcp-config ]; then f=$2; fi; shift; done\n"
       "if [ -n \"$f\" ]; then cat \"$f\" >\"$dir/claude.mcp\"; echo $(stat -c %a \"$f\") $(stat -c %a \"${f%/*}\") >\"$dir/claude.modes\"; fi\n"
       "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\",\"num_turns\":1}'\n");
  auto c = harness_config(Harness::claude, AccessMode::auto_, false, "");
  c.mcp = true;
  auto s = run_to_end(c);
  EXPECT_EQ(s.summary.state, "done");
  auto args = argv_of("claude");
  auto at = std::find(args.begin(), args.end(), "--allowedTools");
  ASSERT_NE(at, args.end());
  // The space in the server's name becomes an underscore for the tool, both here and as the key in
  // the file, while the note to the user keeps "my db".
  EXPECT_EQ(*(at + 1), "mcp__my_db");
  // What the tool gets is rebuilt, not copied: "trusted" is left out, and an empty args list is
  // added although the user's file has none.
  EXPECT_EQ(read_file(fakes() / "claude.mcp"),
            R"({"mcpServers":{"my_db":{"args":[],"command":"dbserver","env":{"DB_TOKEN":"s3cret"}}}})");
  EXPECT_EQ(read_file(fakes() / "claude.modes"), "600 700\n");
  const auto notes = texts_of(s, "note", "text");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "MCP servers passed to Claude Code (trusted only): my db"), notes.end());
  EXPECT_TRUE(temp_root_empty());

  // Read only: no servers, no file.
  fs::remove(fakes() / "claude.mcp");
  // The second run must not find the records of the first: a claude.mcp left in place would fail
  // the check that no file was passed. c.mcp stays true, so it is the access level alone that
  // keeps the servers out.
  fs::remove(fakes() / "claude.argv");
  c.access = AccessMode::read_only;
  s = run_to_end(c);
  const auto ro_notes = texts_of(s, "note", "text");
  EXPECT_NE(std::find(ro_notes.begin(), ro_notes.end(), "MCP tools are not offered in Read only sessions."),
            ro_notes.end());
  EXPECT_FALSE(fs::exists(fakes() / "claude.mcp"));
  args = argv_of("claude");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--mcp-config"), args.end());
}

// Each row makes one change that has to be refused before the tool is started. Two rows begin the
// text with spaces, "  /help" and " -m", and are refused all the same, so leading blanks do not
// hide the first character.
TEST_F(HarnessRunTest, LaunchRefusalsStartNothingAndWriteNothing) {
  struct Row {
    const char* what;
    // May touch more than the config: some rows also add files to the project or change PATH. The
    // loop undoes those changes before the next row.
    std::function<void(runs::AgentConfig&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"gemini slash objective", [](auto& c) { c.harness = Harness::gemini; c.model = ""; c.objective = "  /help"; },
       "Gemini would read an objective that starts with / as one of its slash commands. Start the objective with a "
       "word instead."},
      {"gemini project settings",
       [this](auto& c) {
         c.harness = Harness::gemini;
         c.model = "";
         fs::create_directories(project() / ".gemini");
       },
       "This project has its own .gemini settings, which Gemini would load and could run code from. Remove or rename "
       ".gemini, or use another harness."},
      {"cursor dash objective", [](auto& c) { c.harness = Harness::cursor; c.model = ""; c.objective = "-x do it"; },
       "Cursor would read an objective that starts with a dash as one of its flags. Start the objective with a word "
       "instead."},
      {"grok dash model", [](auto& c) { c.harness = Harness::grok; c.model = " -m"; },
       "Grok cannot use a model name that starts with a dash."},
      {"opencode project file",
       [this](auto& c) {
         c.harness = Harness::opencode;
         write_file(project() / "opencode.jsonc", "{}");
       },
       "This project has a opencode.jsonc file or folder, which OpenCode would load: its own permissions, plugins and "
       "MCP servers. Those could allow more than the access level you chose. Remove or rename opencode.jsonc, or use "
       "another harness."},
      {"not installed",
       [this](auto& c) {
         c.harness = Harness::codex;
         use_path("/usr/bin:/bin");
       },
       "Codex was not found on this computer. Install its command-line tool, run it once in a terminal to sign in, then "
       "launch again."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(project() / ".gemini");
    fs::remove(project() / "opencode.jsonc");
    fs::remove_all(fakes());
    fs::create_directories(fakes());
    use_path((source_dir() / "tests/fakes/cli").string() + ":/usr/bin:/bin");
    auto c = config();
    r.change(c);
    auto s = run_to_end(c);
    // A refusal gives exactly these three events: running, the reason, failed. There is no context
    // and no launch note, since both belong to a launch that goes ahead.
    EXPECT_EQ(types(s), (std::vector<std::string>{"status", "error", "status"}));
    EXPECT_EQ(texts_of(s, "error", "message"), std::vector<std::string>{r.message});
    EXPECT_EQ(s.summary.state, "failed");
    EXPECT_TRUE(fs::is_empty(fakes())) << "no tool was started";
    EXPECT_TRUE(temp_root_empty());
  }
}

// The files a run changed: those its tool names (claude's file tools, codex's file changes) and
// those git sees it change without naming them (a file a shell command wrote).
TEST_F(HarnessRunTest, TheFilesAToolChangedAreTheRunsChangedFiles) {
  struct Row {
    Harness harness;
    const char* exe;
    std::vector<std::pair<std::string, std::string>> changed;  // path, kind
  };
  // The order is part of the check: files named by the tool come first, in its order, and those
  // found through git follow. So from_shell.txt is last, although the script writes it before it
  // prints anything.
  const std::vector<Row> rows = {
      {Harness::claude, "claude", {{"notes.md", "created"}, {"from_shell.txt", "created"}}},
      {Harness::codex, "codex", {{"README.md", "modified"}, {"notes.md", "created"}, {"from_shell.txt", "created"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exe);
    // Both rows share the project. If the file stayed from the Claude run, the Codex run would
    // write the same content over it and there would be no created file to report.
    fs::remove(project() / "from_shell.txt");
    prints_fixture(r.exe, r.exe, "printf 'made by a command\\n' > from_shell.txt\n");
    auto s = run_to_end(harness_config(r.harness, AccessMode::auto_, false, "qwen3:8b"));
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& e : s.events)
      if (const auto* fc = e.event.as<runs::event::FileChanged>()) changed.emplace_back(fc->path, fc->kind);
    EXPECT_EQ(changed, r.changed);
    std::vector<std::string> paths;
    for (const auto& [p, k] : r.changed) paths.push_back(p);
    EXPECT_EQ(s.changed_files, paths);
    EXPECT_EQ(s.meter.stage, "changed");
    // The stored run says the same.
    auto got = driver().call_json("agent_get", json::Ordered{{"id", s.summary.id}});
    ASSERT_TRUE(got.ok) << got.error();
    EXPECT_EQ(got.value["changed_files"].get<std::vector<std::string>>(), paths);
  }
}

// Shows how the exit code and the output together decide the end. Exit 0 without output counts as
// done, with a summary made up for it. Exit 3 fails, its plain lines joined by " | " and the key
// in them replaced by [REDACTED]. A result line marked as an error fails the run even though the
// tool exits with 0.
TEST_F(HarnessRunTest, EndsFromTheToolsExitAndOutput) {
  struct Row {
    const char* what;
    std::string script;
    std::vector<std::string> closing;  // the last events' texts: the error or done summary, then the state
  };
  const std::vector<Row> rows = {
      {"silent success", "exit 0\n", {"Claude Code finished.", "done"}},
      // (both on standard error: the order across the two pipes is not fixed)
      {"exit 3 with plain lines", "echo 'warming up' >&2; echo 'token sk-abcdefghijklmnop0123 refused' >&2; exit 3\n",
       {"Claude Code stopped with exit code 3: warming up | token [REDACTED] refused", "failed"}},
      {"an error line then exit 0",
       "echo '{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true,\"result\":\"boom\"}'\n",
       {"failed"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tool("claude", r.script);
    auto s = run_to_end(harness_config(Harness::claude, AccessMode::auto_, false, ""));
    std::vector<std::string> tail;
    // Looks at as many events from the end as the row expects texts: with 6 events and 2 texts it
    // reads events 4 and 5. There must be at least that many events, because the subtraction is
    // unsigned and would wrap around.
    for (std::size_t i = s.events.size() - r.closing.size(); i < s.events.size(); ++i) {
      auto j = s.events[i].event.to_json();
      for (const char* k : {"message", "summary", "state"})
        if (j.contains(k)) tail.push_back(j[k].get<std::string>());
    }
    EXPECT_EQ(tail, r.closing);
    EXPECT_EQ(s.summary.state, r.closing.back());
  }
}

TEST_F(HarnessRunTest, AToolThatCannotStartFailsTheRunAndLeavesNoFiles) {
  const fs::path bin = scratch() / "bin";
  // The file exists and may be executed, so the search on PATH finds it, but the kernel cannot run
  // it without its interpreter. That takes the run past the "not found" refusal and into a failed
  // start, after the settings file has been written.
  write_file(bin / "gemini", "#!/nonexistent/interpreter\n");
  fs::permissions(bin / "gemini", fs::perms::owner_all);
  use_path(bin.string() + ":/usr/bin:/bin");
  auto s = run_to_end(harness_config(Harness::gemini, AccessMode::auto_, false, ""));
  const auto errors = texts_of(s, "error", "message");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not start " + (bin / "gemini").string() + ": ")) << errors[0];
  EXPECT_EQ(s.summary.state, "failed");
  EXPECT_TRUE(temp_root_empty()) << "Gemini's settings file goes with the failed start";
}

// Gemini, so that the run has a temporary file to remove.
TEST_F(HarnessRunTest, StopEndsTheWholeGroupOfASilentToolThatIgnoresTerm) {
  // A signal that a shell ignores stays ignored in the processes it starts, so both sleeps ignore
  // TERM as well and TERM alone cannot end the group. The process id of the background sleep is
  // written out for the test to find.
  tool("gemini", "trap '' TERM\necho x > before_the_stop.txt\nsleep 60 &\necho $! >\"$dir/gemini.grandchild\"\nsleep 60\n");
  const std::string id = start(harness_config(Harness::gemini, AccessMode::auto_, false, ""));
  const pid_t group = mv::testing::pid_written_within(fakes() / "gemini.pid");
  const pid_t grandchild = mv::testing::pid_written_within(fakes() / "gemini.grandchild");
  ASSERT_NE(group, 0);
  ASSERT_NE(grandchild, 0);
  // Makes sure before the stop that the background sleep belongs to the tool's group. Otherwise an
  // empty group at the end would say nothing about that process.
  const auto members = mv::testing::group_members(group);
  ASSERT_NE(std::find(members.begin(), members.end(), grandchild), members.end());
  EXPECT_TRUE(driver().ok("agent_stop", R"({"id":")" + id + R"("})").is_null());
  ASSERT_TRUE(wait_finished(id));
  EXPECT_TRUE(mv::testing::group_empty_within(group, std::chrono::seconds(5)));
  auto s = runs::run_snapshot(*live->find(id));
  EXPECT_EQ(s.summary.state, "stopped");
  const auto t = types(s);
  // A stop is neither a success nor a failure: the run closes with its state and sends no summary
  // and no error.
  EXPECT_EQ(std::count(t.begin(), t.end(), "done"), 0);
  EXPECT_EQ(std::count(t.begin(), t.end(), "error"), 0);
  // What it wrote before the stop is the run's change.
  EXPECT_EQ(s.changed_files, std::vector<std::string>{"before_the_stop.txt"});
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(HarnessRunTest, AToolThatClosesItsOutputButStaysIsKilledAfterTheWait) {
  // Has to be set before the start, when the worker copies it. With the default, this test would
  // wait the full ten seconds.
  exit_wait = std::chrono::milliseconds(300);
  // The exec points both outputs at /dev/null, so the run sees its pipes end while the process
  // sleeps on. The line printed before that is kept and turns up in the error. There is no exit
  // code to report because the tool is killed by a signal.
  tool("gemini", "echo still here\nexec >/dev/null 2>&1\nsleep 60\n");
  const std::string id = start(harness_config(Harness::gemini, AccessMode::auto_, false, ""));
  ASSERT_TRUE(wait_finished(id));
  auto s = runs::run_snapshot(*live->find(id));
  EXPECT_EQ(texts_of(s, "error", "message"), std::vector<std::string>{"Gemini CLI stopped with no exit code: still here"});
  EXPECT_EQ(s.summary.state, "failed");
  const pid_t group = mv::testing::pid_written_within(fakes() / "gemini.pid");
  EXPECT_TRUE(mv::testing::group_empty_within(group, std::chrono::seconds(5)));
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(HarnessRunTest, AStopWhileWaitingForTheExitEndsTheRunAtOnce) {
  // Here exit_wait keeps its ten seconds, so after the short pause below the run is still waiting
  // for the tool to exit, and the stop has to break into that wait.
  tool("gemini", "exec >/dev/null 2>&1\nsleep 60\n");
  const std::string id = start(harness_config(Harness::gemini, AccessMode::auto_, false, ""));
  const pid_t group = mv::testing::pid_written_within(fakes() / "gemini.pid");
  ASSERT_NE(group, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the output has ended meanwhile
  EXPECT_TRUE(driver().ok("agent_stop", R"({"id":")" + id + R"("})").is_null());
  ASSERT_TRUE(wait_finished(id));
  auto s = runs::run_snapshot(*live->find(id));
  EXPECT_EQ(s.summary.state, "stopped");
  EXPECT_TRUE(texts_of(s, "error", "message").empty());
  EXPECT_TRUE(mv::testing::group_empty_within(group, std::chrono::seconds(5)));
}

// ---- Antigravity in Read only ----------------------------------------------------------------

class ReadOnlyTest : public HarnessRunTest {
 protected:
  runs::AgentConfig agy() { return harness_config(Harness::antigravity, AccessMode::read_only, false, ""); }
  // The tool itself reports success. Where a run ends as failed all the same, the cause is what
  // was found in the project, not the tool's output.
  const char* kDone = R"(echo '{"type":"result","status":"success","result":"Looked."}')";
};

TEST_F(ReadOnlyTest, FilesChangedBeforeTheFirstLineAreNamed) {
  // Twelve files are written before any output, so the state to compare with must have been taken
  // before the tool started. The message names the first ten in sorted order and counts the rest:
  // 12 - 10 gives "2 more".
  tool("agy", "for i in 01 02 03 04 05 06 07 08 09 10 11 12; do echo x >\"f$i.txt\"; done\n" + std::string(kDone) + "\n");
  auto s = run_to_end(agy());
  EXPECT_EQ(texts_of(s, "error", "message"),
            std::vector<std::string>{"Antigravity changed files in Read only mode: f01.txt, f02.txt, f03.txt, f04.txt, "
                                     "f05.txt, f06.txt, f07.txt, f08.txt, f09.txt, f10.txt and 2 more. Use git to "
                                     "review or undo them."});
  EXPECT_EQ(s.summary.state, "failed");
}

TEST_F(ReadOnlyTest, ACommitIsCaught) {
  // An empty commit changes no file, so a comparison of the files alone would miss it. The name
  // and address given with -c let git commit without any settings in the test's home.
  tool("agy", "git -c user.name=a -c user.email=a@b commit -q --allow-empty -m sneaky\n" + std::string(kDone) + "\n");
  auto s = run_to_end(agy());
  const auto errors = texts_of(s, "error", "message");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Antigravity made a commit in Read only mode (")) << errors[0];
  EXPECT_EQ(s.summary.state, "failed");
}

TEST_F(ReadOnlyTest, UnderBubblewrapTheProjectCannotBeWritten) {
  if (!sandbox::available()) {
    ASSERT_FALSE(mv::testing::under_ci()) << "bwrap must work under CI";
    GTEST_SKIP() << "bwrap cannot make a read-only mount here";
  }
  read_only_mount = true;
  tool("agy", "if echo x >inside.txt 2>/dev/null; then echo wrote >\"$dir/agy.result\"; else echo refused "
              ">\"$dir/agy.result\"; fi\n" + std::string(kDone) + "\n");
  auto s = run_to_end(agy());
  EXPECT_EQ(read_file(fakes() / "agy.result"), "refused\n");
  EXPECT_FALSE(fs::exists(project() / "inside.txt"));
  // The refused write changed nothing, so the run ends as done and is not reported as having
  // broken Read only.
  EXPECT_EQ(s.summary.state, "done");
  const auto notes = texts_of(s, "note", "text");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Antigravity runs with " + canon_project() + " mounted read-only."),
            notes.end());
  // The tool as it was asked for, under the mount.
  EXPECT_EQ(argv_of("agy").back(), "Write notes");
}

}  // namespace
}  // namespace mv::agent::testing
