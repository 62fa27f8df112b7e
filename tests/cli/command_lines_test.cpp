// Argument lists, environment entries, launch notes, the context event and the refusals before
// a launch.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/command_lines.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

using runs::AccessMode;
using runs::AgentConfig;
using runs::Harness;

AgentConfig config(Harness h, AccessMode access, bool web, std::string model, std::string objective = "Fix it") {
  AgentConfig c;
  c.harness = h;
  c.access = access;
  c.web = web;
  c.model = std::move(model);
  c.objective = std::move(objective);
  c.project_path = " /work/proj ";
  return c;
}

std::string joined(const Args& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : " | ") + s;
  return out;
}

TEST(CommandLines, PerHarnessAccessWebAndModel) {
  struct Row {
    AgentConfig c;
    std::string want;
  } rows[] = {
      {config(Harness::codex, AccessMode::auto_, true, "qwen3:8b"),
       "exec | --json | --color | never | --sandbox | workspace-write | --ignore-user-config | --ignore-rules | "
       "--skip-git-repo-check | --ephemeral | -C | /work/proj | -c | web_search=\"disabled\" | --oss | --local-provider | "
       "ollama | -m | qwen3:8b | -- | Fix it"},
      {config(Harness::codex, AccessMode::read_only, true, "   "),
       "exec | --json | --color | never | --sandbox | read-only | --ignore-user-config | --ignore-rules | "
       "--skip-git-repo-check | --ephemeral | -C | /work/proj | -c | web_search=\"live\" | -- | Fix it"},
      {config(Harness::claude, AccessMode::read_only, false, ""),
       "--print | --verbose | --output-format | stream-json | --restricted | --safe-mode | --strict-mcp-config | --tools | "
       "Read,Glob,Grep | --permission-mode | dontAsk | -- | Fix it"},
      {config(Harness::claude, AccessMode::auto_, false, " m "),
       "--print | --verbose | --output-format | stream-json | --restricted | --safe-mode | --strict-mcp-config | --tools | "
       "Read,Glob,Grep,Edit,Write | --permission-mode | acceptEdits | --model |  m  | -- | Fix it"},
      {config(Harness::gemini, AccessMode::read_only, false, ""),
       "--output-format | stream-json | --skip-trust | --extensions=none | --allowed-mcp-server-names=morrowvane-none | "
       "--approval-mode | plan | --prompt=Fix it"},
      {config(Harness::gemini, AccessMode::auto_, true, ""),
       "--output-format | stream-json | --skip-trust | --extensions=none | --allowed-mcp-server-names=morrowvane-none | "
       "--approval-mode | auto_edit | --prompt=Fix it"},
      {config(Harness::cursor, AccessMode::read_only, false, " gpt-5 "),
       "-p | --output-format | stream-json | --trust | --workspace | /work/proj | --mode | ask | --model=gpt-5 | Fix it"},
      {config(Harness::cursor, AccessMode::auto_, false, ""),
       "-p | --output-format | stream-json | --trust | --workspace | /work/proj | --force | Fix it"},
      {config(Harness::opencode, AccessMode::read_only, false, ""),
       "run | --format | json | --dir | /work/proj | --agent | plan | Fix it"},
      {config(Harness::opencode, AccessMode::auto_, false, "ollama/qwen3"),
       "run | --format | json | --dir | /work/proj | --auto | --model=ollama/qwen3 | Fix it"},
      {config(Harness::grok, AccessMode::read_only, false, ""),
       "--output-format | streaming-json | --no-auto-update | --cwd | /work/proj | --tools | read_file,grep,list_dir | "
       "--disable-web-search | --single=Fix it"},
      {config(Harness::grok, AccessMode::read_only, true, ""),
       "--output-format | streaming-json | --no-auto-update | --cwd | /work/proj | --tools | "
       "read_file,grep,list_dir,web_search,web_fetch | --single=Fix it"},
      {config(Harness::grok, AccessMode::auto_, true, "grok-4"),
       "--output-format | streaming-json | --no-auto-update | --cwd | /work/proj | --yolo | --disallowed-tools | "
       "run_terminal_cmd | --model=grok-4 | --single=Fix it"},
      {config(Harness::antigravity, AccessMode::read_only, false, ""),
       "--output-format | stream-json | --disable-slash-commands | -p | Fix it"},
      {config(Harness::antigravity, AccessMode::auto_, false, "gemini-3"),
       "--output-format | stream-json | --disable-slash-commands | --sandbox | --dangerously-skip-permissions | "
       "--model=gemini-3 | -p | Fix it"},
  };
  for (const auto& r : rows) EXPECT_EQ(joined(harness_args(r.c)), r.want) << runs::harness_id(r.c.harness);
  EXPECT_TRUE(harness_args(config(Harness::wren, AccessMode::auto_, false, "m")).empty());
}

TEST(CommandLines, ClaudeWithSetupServersAndWeb) {
  AgentConfig c = config(Harness::claude, AccessMode::auto_, true, "");
  c.claude_setup = true;
  const ClaudeMcpArgs mcp{"/tmp/run/mcp.json", {"mcp__my_server", "mcp__db"}};
  EXPECT_EQ(joined(claude_args(c, mcp)),
            "--print | --verbose | --output-format | stream-json | --mcp-config | /tmp/run/mcp.json | --allowedTools | "
            "mcp__my_server,mcp__db,WebFetch,WebSearch | --strict-mcp-config | --tools | "
            "Read,Glob,Grep,Edit,Write,Skill,WebFetch,WebSearch | --permission-mode | acceptEdits | -- | Fix it");
  c.claude_setup = false;
  EXPECT_EQ(joined(claude_args(c, mcp)).find("--safe-mode"), std::string::npos);
  EXPECT_NE(joined(claude_args(c, mcp)).find("--restricted"), std::string::npos);
}

TEST(CommandLines, EnvironmentEntries) {
  const auto env_text = [](const EnvEntries& env) {
    std::string out;
    for (const auto& [k, v] : env) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  };
  struct Row {
    AgentConfig c;
    std::string want;
  } rows[] = {
      {config(Harness::claude, AccessMode::auto_, false, "qwen3:8b"),
       "ANTHROPIC_BASE_URL=http://127.0.0.1:11434; ANTHROPIC_AUTH_TOKEN=ollama; ANTHROPIC_API_KEY=; "
       "ANTHROPIC_MODEL=qwen3:8b; ANTHROPIC_DEFAULT_OPUS_MODEL=qwen3:8b; ANTHROPIC_DEFAULT_SONNET_MODEL=qwen3:8b; "
       "ANTHROPIC_DEFAULT_HAIKU_MODEL=qwen3:8b; ANTHROPIC_SMALL_FAST_MODEL=qwen3:8b; CLAUDE_CODE_SUBAGENT_MODEL=qwen3:8b; "
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
      {config(Harness::claude, AccessMode::auto_, false, " "), ""},
      {config(Harness::codex, AccessMode::auto_, false, "qwen3:8b"), "CODEX_OSS_BASE_URL=http://127.0.0.1:11434/v1"},
      {config(Harness::codex, AccessMode::auto_, false, ""), ""},
      {config(Harness::gemini, AccessMode::auto_, false, ""),
       "GEMINI_API_KEY=; GOOGLE_API_KEY=; GOOGLE_GENAI_USE_VERTEXAI=; GOOGLE_CLOUD_PROJECT=; GOOGLE_CLOUD_LOCATION=; "
       "GOOGLE_APPLICATION_CREDENTIALS=; GEMINI_CLI_SYSTEM_SETTINGS_PATH=/tmp/g.json"},
      {config(Harness::cursor, AccessMode::auto_, false, ""), "CURSOR_API_KEY="},
      {config(Harness::opencode, AccessMode::read_only, false, ""),
       R"(OPENCODE_DISABLE_PROJECT_CONFIG=true; OPENCODE_PERMISSION={"edit":"deny","bash":"deny","webfetch":"deny","websearch":"deny"})"},
      {config(Harness::opencode, AccessMode::auto_, true, ""),
       R"(OPENCODE_DISABLE_PROJECT_CONFIG=true; OPENCODE_PERMISSION={"bash":"deny","webfetch":"allow","websearch":"allow"})"},
      {config(Harness::grok, AccessMode::auto_, false, ""), "XAI_API_KEY=; GROK_CODE_XAI_API_KEY="},
      {config(Harness::antigravity, AccessMode::auto_, false, ""), "GEMINI_API_KEY=; GOOGLE_API_KEY="},
  };
  for (const auto& r : rows)
    EXPECT_EQ(env_text(harness_env(r.c, "  /http://127.0.0.1:11434//  ", "/tmp/g.json")), r.want) << runs::harness_id(r.c.harness);
}

TEST(CommandLines, GeminiSettings) {
  EXPECT_EQ(gemini_settings_json(false),
            R"({"hooksConfig":{"enabled":false},"tools":{"exclude":["run_shell_command","web_fetch","google_web_search"]},"mcp":{"allowed":["morrowvane-none"]}})");
  EXPECT_EQ(gemini_settings_json(true),
            R"({"hooksConfig":{"enabled":false},"tools":{"exclude":["run_shell_command"]},"mcp":{"allowed":["morrowvane-none"]}})");
}

TEST(LaunchContext, ItemsTotalsAndNote) {
  const std::string objective(10000, 'o');
  AgentConfig c = config(Harness::antigravity, AccessMode::read_only, false, "", objective);
  const auto env = harness_env(c, "");
  auto ctx = launch_context("Antigravity", objective, antigravity_args(c), env, 0);
  ASSERT_EQ(ctx.items.size(), 3u);
  EXPECT_EQ(ctx.items[0].detail.size(), 4000u);
  EXPECT_EQ(ctx.items[0].tokens, 2500u);
  EXPECT_EQ(ctx.items[1].detail, "--output-format stream-json --disable-slash-commands");
  EXPECT_EQ(ctx.items[2].detail, "cleared: GEMINI_API_KEY, GOOGLE_API_KEY");
  EXPECT_EQ(ctx.total, 2500u);
  EXPECT_FALSE(ctx.window);
  EXPECT_EQ(ctx.note, "Antigravity adds its own system prompt, tools and project instructions; they are not counted here.");

  // Gemini's "--prompt=", codex's "--"; set and cleared names, never values; a window.
  AgentConfig g = config(Harness::gemini, AccessMode::read_only, false, "", "abcde");
  auto gctx = launch_context("Gemini CLI", "abcde", gemini_args(g), harness_env(g, "", "/tmp/s.json"), 32768);
  EXPECT_EQ(gctx.items[0].tokens, 2u);
  EXPECT_EQ(gctx.items[1].detail.find("abcde"), std::string::npos);
  EXPECT_EQ(gctx.items[2].detail,
            "set: GEMINI_CLI_SYSTEM_SETTINGS_PATH (names only); cleared: GEMINI_API_KEY, GOOGLE_API_KEY, "
            "GOOGLE_GENAI_USE_VERTEXAI, GOOGLE_CLOUD_PROJECT, GOOGLE_CLOUD_LOCATION, GOOGLE_APPLICATION_CREDENTIALS");
  EXPECT_EQ(gctx.window, 32768u);
  AgentConfig x = config(Harness::codex, AccessMode::read_only, false, "");
  auto xctx = launch_context("Codex", "Fix it", codex_args(x), harness_env(x, ""), std::nullopt);
  ASSERT_EQ(xctx.items.size(), 2u);
  EXPECT_TRUE(xctx.items[1].detail.ends_with("web_search=\"disabled\""));
}

TEST(LaunchNotes, RouteSetupWebAndUncheckpointed) {
  AgentConfig c = config(Harness::claude, AccessMode::auto_, false, "qwen3:8b");
  c.claude_setup = true;
  EXPECT_EQ(launch_notes(c, "http://127.0.0.1:11434/"),
            (std::vector<std::string>{
                "Launching Claude Code · Routed to local model qwen3:8b via http://127.0.0.1:11434/ · your Claude setup "
                "(skills, plugins, CLAUDE.md)",
                "Changes made by this harness are not checkpointed; use git to undo them."}));
  EXPECT_EQ(launch_notes(config(Harness::codex, AccessMode::auto_, false, "m"), "http://me:pa55word@10.0.0.2:11434")[0],
            "Launching Codex · Routed to local model m via http://10.0.0.2:11434");
  EXPECT_EQ(launch_notes(config(Harness::cursor, AccessMode::auto_, true, ""), ""),
            (std::vector<std::string>{
                "Launching Cursor · Using your signed-in Cursor account. ☁ Project content may be sent to Cursor and use "
                "your plan's usage.",
                "Changes made by this harness are not checkpointed; use git to undo them.",
                "Cursor's own web tools can't be turned off from here: this run may read web pages. Pages are untrusted data.",
                "🌐 WEB ACCESS on: Cursor may read web pages. Each page it fetches appears as a step below; page text is "
                "untrusted."}));
}

class PreflightTest : public mv::testing::TempHomeTest {
 protected:
  AgentConfig at(Harness h, std::string objective = "Fix it", std::string model = "") {
    AgentConfig c = config(h, AccessMode::auto_, false, std::move(model), std::move(objective));
    c.project_path = scratch().string();
    std::filesystem::create_directories(scratch());
    return c;
  }
};

TEST_F(PreflightTest, Refusals) {
  EXPECT_EQ(preflight_refusal(at(Harness::gemini, "  /help"), std::nullopt),
            "Gemini would read an objective that starts with / as one of its slash commands. Start the objective with a "
            "word instead.");
  EXPECT_EQ(preflight_refusal(at(Harness::cursor, "\t-rf"), std::nullopt),
            "Cursor would read an objective that starts with a dash as one of its flags. Start the objective with a word "
            "instead.");
  EXPECT_EQ(preflight_refusal(at(Harness::grok, "-fine for grok", " -m"), std::nullopt),
            "Grok cannot use a model name that starts with a dash.");
  EXPECT_EQ(preflight_refusal(at(Harness::grok, "-fine for grok"), std::nullopt), std::nullopt);
  EXPECT_EQ(preflight_refusal(at(Harness::claude, "-x", "-m"), std::nullopt), std::nullopt);

  mv::testing::write_file(scratch() / "opencode.jsonc", "{}");
  EXPECT_EQ(preflight_refusal(at(Harness::opencode), std::nullopt),
            "This project has a opencode.jsonc file or folder, which OpenCode would load: its own permissions, plugins "
            "and MCP servers. Those could allow more than the access level you chose. Remove or rename opencode.jsonc, "
            "or use another harness.");
  // A dangling link is enough; gemini's .gemini is followed to its target.
  std::filesystem::create_symlink(scratch() / "missing", scratch() / ".cursor");
  EXPECT_NE(preflight_refusal(at(Harness::cursor), std::nullopt), std::nullopt);
  std::filesystem::create_symlink(scratch() / "missing", scratch() / ".gemini");
  EXPECT_EQ(preflight_refusal(at(Harness::gemini), std::nullopt), std::nullopt);
  std::filesystem::create_directories(scratch() / "missing");
  EXPECT_EQ(preflight_refusal(at(Harness::gemini), std::nullopt),
            "This project has its own .gemini settings, which Gemini would load and could run code from. Remove or rename "
            ".gemini, or use another harness.");
  // Antigravity also looks in the git top folder.
  const auto top = root() / "top";
  std::filesystem::create_directories(top / ".agents");
  EXPECT_EQ(preflight_refusal(at(Harness::antigravity), top.string()),
            "This project has a .agents file or folder, which Antigravity would load: its own hooks, MCP servers and "
            "plugins. Those could allow more than the access level you chose. Remove or rename .agents, or use another "
            "harness.");
  EXPECT_EQ(preflight_refusal(at(Harness::antigravity), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mv::cli
