/*
 * Turns a run's configuration into what an agent command-line tool is started with, plus the texts
 * shown about that launch. One builder per harness makes the argument list, with harness_args
 * choosing it, while harness_env makes the matching name and value pairs. Some limits travel in
 * the arguments and others in the environment or a settings file, so a launch needs both halves
 * from the same configuration. The builders do not check their input: preflight_refusal has to run
 * first, because some of them place the objective where a leading dash would be read as a flag.
 * launch_context then takes the finished arguments and environment and describes them.
 */
#include "cli/command_lines.hpp"

#include <filesystem>

#include "base/json.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::cli {

namespace fs = std::filesystem;
using runs::AccessMode;
using runs::AgentConfig;

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }
bool writable(const AgentConfig& c) { return c.access != AccessMode::read_only; }
// A model of nothing but white space counts as not given, so no model flag is added and the run is
// not routed to a local model.
bool model_given(const AgentConfig& c) { return !unicode::trim(c.model).empty(); }

}  // namespace

Args codex_args(const AgentConfig& c) {
  Args a = {"exec",
            "--json",
            "--color",
            "never",
            "--sandbox",
            writable(c) ? "workspace-write" : "read-only",
            "--ignore-user-config",
            "--ignore-rules",
            "--skip-git-repo-check",
            "--ephemeral",
            "-C",
            trimmed(c.project_path),
            "-c"};
  // This is the value of the "-c" that ends the list above, so nothing may be added between them.
  // Search is live only with web on and no model: web on with a model named gives "disabled".
  a.push_back(!c.web || model_given(c) ? "web_search=\"disabled\"" : "web_search=\"live\"");
  if (model_given(c)) a.insert(a.end(), {"--oss", "--local-provider", "ollama", "-m", c.model});
  // The "--" ends the options, so an objective such as "-v is broken" is still taken as text.
  a.insert(a.end(), {"--", c.objective});
  return a;
}

Args claude_args(const AgentConfig& c, const std::optional<ClaudeMcpArgs>& mcp) {
  Args a = {"--print", "--verbose", "--output-format", "stream-json"};
  // Without the user's setup the run is restricted, and safe mode is added unless tool servers are
  // handed over. With claude_setup on, neither flag appears.
  if (!c.claude_setup) a.push_back("--restricted");
  if (!c.claude_setup && !mcp) a.push_back("--safe-mode");
  if (mcp) a.insert(a.end(), {"--mcp-config", mcp->config_path});
  // The run's server tools and the web tools share one comma-separated flag, which is left out
  // when there is nothing to allow.
  std::vector<std::string> allowed;
  if (mcp) allowed = mcp->allowed_tools;
  if (c.web) allowed.insert(allowed.end(), {"WebFetch", "WebSearch"});
  if (!allowed.empty()) a.insert(a.end(), {"--allowedTools", text::join(allowed, ",")});
  // Added with or without a server file, so that servers configured elsewhere are not picked up.
  a.push_back("--strict-mcp-config");
  // Writing with the setup and web on gives "Read,Glob,Grep,Edit,Write,Skill,WebFetch,WebSearch".
  // No combination names a shell tool.
  std::string tools = writable(c) ? "Read,Glob,Grep,Edit,Write" : "Read,Glob,Grep";
  if (c.claude_setup) tools += ",Skill";
  if (c.web) tools += ",WebFetch,WebSearch";
  a.insert(a.end(), {"--tools", tools, "--permission-mode", writable(c) ? "acceptEdits" : "dontAsk"});
  if (model_given(c)) a.insert(a.end(), {"--model", c.model});
  a.insert(a.end(), {"--", c.objective});
  return a;
}

// The objective is glued to "--prompt=", so a leading dash stays part of the value; launch_context
// looks for exactly this form. Web access is not expressed here but in gemini_settings_json, and
// the configured model is not passed.
Args gemini_args(const AgentConfig& c) {
  return {"--output-format",
          "stream-json",
          "--skip-trust",
          "--extensions=none",
          "--allowed-mcp-server-names=morrowvane-none",
          "--approval-mode",
          writable(c) ? "auto_edit" : "plan",
          "--prompt=" + c.objective};
}

Args cursor_args(const AgentConfig& c) {
  Args a = {"-p", "--output-format", "stream-json", "--trust", "--workspace", trimmed(c.project_path)};
  if (writable(c)) a.push_back("--force");
  else a.insert(a.end(), {"--mode", "ask"});
  if (model_given(c)) a.push_back("--model=" + trimmed(c.model));
  // The objective is a bare last argument with no "--" before it, which is why preflight_refusal
  // turns away one that starts with a dash.
  a.push_back(c.objective);
  return a;
}

// Shell and web limits are not in these arguments: they reach the tool through
// OPENCODE_PERMISSION, which harness_env sets.
Args opencode_args(const AgentConfig& c) {
  Args a = {"run", "--format", "json", "--dir", trimmed(c.project_path)};
  if (writable(c)) a.push_back("--auto");
  else a.insert(a.end(), {"--agent", "plan"});
  if (model_given(c)) a.push_back("--model=" + trimmed(c.model));
  a.push_back(c.objective);
  return a;
}

Args grok_args(const AgentConfig& c) {
  Args a = {"--output-format", "streaming-json", "--no-auto-update", "--cwd", trimmed(c.project_path)};
  // A writing run removes the shell from the tool's own set, while a read-only run names the tools
  // it may use, so a new tool has to be considered in both.
  if (writable(c)) a.insert(a.end(), {"--yolo", "--disallowed-tools", "run_terminal_cmd"});
  else
    a.insert(a.end(), {"--tools", c.web ? "read_file,grep,list_dir,web_search,web_fetch" : "read_file,grep,list_dir"});
  if (!c.web) a.push_back("--disable-web-search");
  if (model_given(c)) a.push_back("--model=" + trimmed(c.model));
  a.push_back("--single=" + c.objective);
  return a;
}

// Web access is not read here; launch_notes tells the user that it cannot be turned off for this
// tool.
Args antigravity_args(const AgentConfig& c) {
  Args a = {"--output-format", "stream-json", "--disable-slash-commands"};
  if (writable(c)) a.insert(a.end(), {"--sandbox", "--dangerously-skip-permissions"});
  if (model_given(c)) a.push_back("--model=" + trimmed(c.model));
  a.insert(a.end(), {"-p", c.objective});
  return a;
}

Args harness_args(const AgentConfig& c, const std::optional<ClaudeMcpArgs>& mcp) {
  switch (c.harness) {
    case Harness::wren: return {};
    case Harness::claude: return claude_args(c, mcp);
    case Harness::codex: return codex_args(c);
    case Harness::gemini: return gemini_args(c);
    case Harness::cursor: return cursor_args(c);
    case Harness::opencode: return opencode_args(c);
    case Harness::grok: return grok_args(c);
    case Harness::antigravity: return antigravity_args(c);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new harness lacks a case.
  return {};
}

// With read-only access and web off, edit, bash, webfetch and websearch are all "deny". With write
// access the edit key is absent, which leaves edits to the tool's other settings.
std::string opencode_permission(AccessMode access, bool web) {
  const char* p = web ? "allow" : "deny";
  json::Ordered o = json::Ordered::object();
  if (access == AccessMode::read_only) o["edit"] = "deny";
  o["bash"] = "deny";
  o["webfetch"] = p;
  o["websearch"] = p;
  return json::write(o);
}

std::string gemini_settings_json(bool web) {
  json::Ordered exclude = json::Ordered::array({"run_shell_command"});
  if (!web) {
    exclude.push_back("web_fetch");
    exclude.push_back("google_web_search");
  }
  // The allowed server name matches the one gemini_args passes; change both together.
  json::Ordered o = {{"hooksConfig", {{"enabled", false}}},
                     {"tools", {{"exclude", exclude}}},
                     {"mcp", {{"allowed", json::Ordered::array({"morrowvane-none"})}}}};
  return json::write(o);
}

EnvEntries harness_env(const AgentConfig& c, std::string_view address, std::string_view gemini_settings) {
  // Slashes are stripped so a path can be appended: "host/" becomes "host", and codex gets
  // "host/v1" rather than "host//v1".
  std::string addr = trimmed(address);
  while (!addr.empty() && addr.front() == '/') addr.erase(0, 1);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  EnvEntries env;
  const auto cleared = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) env.emplace_back(n, "");
  };
  switch (c.harness) {
    case Harness::wren: break;
    case Harness::claude:
      // Without a model claude gets no entries, so the user's own account settings stay in force.
      if (!model_given(c)) break;
      env = {{"ANTHROPIC_BASE_URL", addr}, {"ANTHROPIC_AUTH_TOKEN", kLocalAuthToken}, {"ANTHROPIC_API_KEY", ""}};
      // Each model variable gets the same local model, so that helper and sub-agent requests do
      // not ask the local runtime for a model it lacks.
      for (const char* n :
           {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
            "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
        env.emplace_back(n, c.model);
      env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
      break;
    case Harness::codex:
      if (model_given(c)) env.emplace_back("CODEX_OSS_BASE_URL", addr + "/v1");
      break;
    case Harness::gemini:
      // Clearing the keys keeps an inherited one from replacing the signed-in account that
      // launch_notes announces.
      cleared({"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT",
               "GOOGLE_CLOUD_LOCATION", "GOOGLE_APPLICATION_CREDENTIALS"});
      // The caller supplies the path of the settings file. With the default empty argument this
      // entry is empty too and counts as cleared.
      env.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::string(gemini_settings));
      break;
    case Harness::cursor: cleared({"CURSOR_API_KEY"}); break;
    case Harness::opencode:
      env = {{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"},
             {"OPENCODE_PERMISSION", opencode_permission(c.access, c.web)}};
      break;
    case Harness::grok: cleared({"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"}); break;
    case Harness::antigravity: cleared({"GEMINI_API_KEY", "GOOGLE_API_KEY"}); break;
  }
  return env;
}

std::string env_names(const EnvEntries& env, bool cleared) {
  std::vector<std::string> names;
  // For A="x" and B="", cleared false gives "A" and cleared true gives "B".
  for (const auto& [name, value] : env)
    if (value.empty() == cleared) names.push_back(name);
  return text::join(names, ", ");
}

runs::event::Context launch_context(std::string_view name, std::string_view objective, const Args& args,
                                    const EnvEntries& env, std::optional<std::uint64_t> window) {
  runs::event::Context ctx;
  const std::uint64_t chars = unicode::count(objective);
  // The token figure is an estimate of one per four characters, rounded up: 10 characters give (10
  // + 3) / 4 = 3. It counts the whole objective even when the shown text is cut.
  ctx.items.push_back({"objective", "Objective", unicode::truncate(objective, 4000), (chars + 3) / 4});
  std::vector<std::string> kept;
  const std::string prompt = "--prompt=" + std::string(objective);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == objective || a == prompt) continue;
    // Drops the marker in front of the objective, and the next pass drops the objective itself.
    // Cursor's "-p" is followed by another flag, so it is kept.
    if ((a == "--" || a == "-p") && i + 1 < args.size() && args[i + 1] == objective) continue;
    kept.push_back(a);
  }
  ctx.items.push_back({"flags", "Flags", unicode::truncate(text::join(kept, " "), 1000), 0});
  if (!env.empty()) {
    std::vector<std::string> lines;
    if (const std::string set = env_names(env, false); !set.empty()) lines.push_back("set: " + set + " (names only)");
    if (const std::string gone = env_names(env, true); !gone.empty()) lines.push_back("cleared: " + gone);
    ctx.items.push_back({"env", "Environment", text::join(lines, "; "), 0});
  }
  for (const auto& item : ctx.items) ctx.total += item.tokens;
  // A window of zero is treated as unknown and left unset.
  if (window && *window != 0) ctx.window = window;
  ctx.note =
      std::string(name) + " adds its own system prompt, tools and project instructions; they are not counted here.";
  return ctx;
}

std::vector<std::string> launch_notes(const AgentConfig& c, std::string_view address) {
  const std::string name = display_name(c.harness);
  std::string route;
  // Both conditions are needed: a model named for a harness that cannot route to the local runtime
  // still gets the account wording.
  if (routes_to_local(c.harness) && model_given(c))
    route = "Routed to local model " + c.model + " via " + redact::secrets(address);
  else
    route = "Using your signed-in " + name + " account. ☁ Project content may be sent to " +
            provider_wording(c.harness) + " and use your plan's usage.";
  const std::string setup =
      c.harness == Harness::claude && c.claude_setup ? " · your Claude setup (skills, plugins, CLAUDE.md)" : "";
  std::vector<std::string> notes = {"Launching " + name + " · " + route + setup,
                                    "Changes made by this harness are not checkpointed; use git to undo them."};
  if (c.harness == Harness::cursor || c.harness == Harness::antigravity)
    notes.push_back(
        name +
        "'s own web tools can't be turned off from here: this run may read web pages. Pages are untrusted data.");
  if (c.web)
    notes.push_back("🌐 WEB ACCESS on: " + name +
                    " may read web pages. Each page it fetches appears as a step below; page text is untrusted.");
  return notes;
}

namespace {

// With follow false a symbolic link counts as an entry even when its target is missing; with
// follow true the target must exist. File system errors do not throw and give false.
bool entry_exists(const fs::path& p, bool follow) {
  std::error_code ec;
  const auto st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Entry names to look for in a project folder, and the words that complete the refusal message
// about them.
struct ProjectSettings {
  std::vector<const char*> names;
  const char* what;
};

std::optional<ProjectSettings> project_settings(Harness h) {
  switch (h) {
    case Harness::cursor: return ProjectSettings{{".cursor"}, "its own permissions, hooks, MCP servers and rules"};
    case Harness::opencode:
      return ProjectSettings{{"opencode.json", "opencode.jsonc", ".opencode"},
                             "its own permissions, plugins and MCP servers"};
    case Harness::grok: return ProjectSettings{{".grok"}, "its own settings, hooks and MCP servers"};
    case Harness::antigravity: return ProjectSettings{{".agents"}, "its own hooks, MCP servers and plugins"};
    // Gemini has its own check in preflight_refusal; for the other harnesses left here no project
    // settings are looked for.
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> preflight_refusal(const AgentConfig& c, const std::optional<std::string>& toplevel) {
  const std::string name = display_name(c.harness);
  const fs::path folder = c.project_path;
  // Leading white space is skipped, so "  /help" is caught like "/help".
  const std::string_view objective = unicode::trim_start(c.objective);
  if (c.harness == Harness::gemini) {
    if (entry_exists(folder / ".gemini", true))
      return "This project has its own .gemini settings, which Gemini would load and could run code from. Remove or "
             "rename .gemini, or use another harness.";
    if (objective.starts_with("/"))
      return "Gemini would read an objective that starts with / as one of its slash commands. Start the objective with "
             "a word instead.";
  }
  // These three take the objective as a separate argument without "--". Codex and claude put "--"
  // before it, and gemini and grok glue it to a flag.
  const bool flag_reader =
      c.harness == Harness::cursor || c.harness == Harness::opencode || c.harness == Harness::antigravity;
  if (flag_reader && objective.starts_with("-"))
    return name +
           " would read an objective that starts with a dash as one of its flags. Start the objective with a word "
           "instead.";
  const auto settings = project_settings(c.harness);
  if (!settings) return std::nullopt;
  // Trimmed before the test because the builders of these harnesses trim the model too.
  if (unicode::trim(c.model).starts_with("-")) return name + " cannot use a model name that starts with a dash.";
  std::vector<fs::path> folders = {folder};
  // The top folder is added only when its path differs from the work folder's, which avoids
  // looking in the same place twice.
  if (c.harness == Harness::antigravity && toplevel && fs::path(*toplevel) != folder) folders.emplace_back(*toplevel);
  for (const char* file : settings->names) {
    for (const auto& f : folders) {
      if (!entry_exists(f / file, false)) continue;
      return "This project has a " + std::string(file) + " file or folder, which " + name +
             " would load: " + settings->what +
             ". Those could allow more than the access level you chose. Remove or rename " + file +
             ", or use another harness.";
    }
  }
  return std::nullopt;
}

}  // namespace mv::cli
