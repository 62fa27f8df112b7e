/*
 * Keeps the front end's commands as one constant table and compares registered commands with it.
 * Lookups by name go through catalogue_entry, which indexes the table on first use; stated_limit
 * builds on it and reads a size out of the row's limits text at each call. For the comparison,
 * catalogue_keys and catalogue_states turn a declared command into the same text form a row uses,
 * so catalogue_mismatches needs only string equality. That makes the order of keys and states in a
 * row significant, as well as the "?" and "@" marks. The limits are not compared: they are applied
 * to the declared parameters by apply_limits in command_table.cpp.
 */
#include "app/command_catalogue.hpp"

#include <algorithm>
#include <unordered_map>

namespace mv::app {

namespace {

// Short names that keep each row below on one line. The mode decides where a call runs:
// CommandTable::invoke hands a sync command to the runtime's serial and an async one to its spawn,
// so a row must agree with the mode the command was registered with.
constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;

// The fifth member states the limits of keys that may be long: what a user pastes (a message, a
// prompt, an instruction, a document), pictures carried as data addresses, records that list a
// project's files. Every other key keeps its shape's limit (command_table.hpp, "Sizes").
// clang-format off
constexpr CatalogueEntry kCatalogue[] = {
    // Application core
    {"get_setting", S, "key", ""},
    {"set_setting", S, "key value", ""},
    {"list_chats", S, "", ""},
    {"get_chat", S, "id", ""},
    {"save_chat", S, "chat", "", "chat=64M"},
    {"delete_chat", S, "id", ""},
    {"list_projects", S, "", ""},
    {"add_project", S, "path", ""},
    {"remove_project", S, "id", ""},
    {"list_activity", S, "limit", ""},
    {"log_activity", S, "level source text", "", "text=64K"},
    {"hardware_snapshot", S, "", ""},
    {"saving_status", S, "", ""},

    // Models and providers
    {"ollama_status", A, "", ""},
    {"list_models", A, "", ""},
    {"model_details", A, "name", ""},
    {"pull_model", A, "name onProgress@", ""},
    {"cancel_pull", S, "name", ""},
    {"delete_model", A, "name", ""},
    {"chat_send", A, "chatId model messages options onEvent@", "StreamingState", "messages=64M"},
    {"chat_cancel", S, "chatId", ""},
    {"list_providers", S, "", ""},
    {"save_provider", S, "config apiKey?", "", "apiKey=64K"},
    {"delete_provider", S, "id", ""},
    {"test_provider", A, "id", ""},
    {"provider_models", A, "id", ""},
    {"list_all_models", A, "", ""},

    // Usage and model choice
    {"usage_summary", A, "", ""},
    {"usage_by_ref", S, "refs", ""},
    {"usage_prices", S, "", ""},
    {"usage_set_price", S, "model input? output?", ""},
    {"usage_set_lookup", S, "enabled", ""},
    {"autopilot_pick", A, "task mode?", ""},

    // Git workspaces, review and shipping
    {"ship_info", A, "source", "LiveRuns"},
    {"ship_diff", A, "projectPath path runId?", ""},
    {"ship_draft", A, "source files useModel", "LiveRuns", "files=16M"},
    {"ship_plan", A, "req", "", "req=16M"},
    {"ship_execute", A, "req plan shownHash", "LiveRuns", "req=16M plan=16M"},
    {"ship_records", S, "runId", ""},
    {"ship_is_repo", A, "projectPath runId?", ""},
    {"thread_probe", A, "projectPath", ""},
    {"thread_info", S, "runId", ""},
    {"thread_remove", A, "runId force", "LiveRuns"},
    {"review_hunks", A, "runId", "LiveRuns"},
    {"review_undo_hunk", A, "runId file hunkId hunkHash confirmDelete? confirmNotFromRun?", "LiveRuns"},

    // Agent runs
    {"agent_start", A, "config onEvent@", "", "config=16M"},
    {"agent_stop", S, "id", ""},
    {"agent_approve", S, "id approvalId allow", ""},
    {"agent_undo_all", S, "id", ""},
    {"agent_list", S, "", ""},
    {"agent_get", S, "id from? limit?", ""},
    {"agent_resume", S, "id", ""},
    {"agent_follow_up", S, "id instruction access? harness? model?", "", "instruction=16M"},
    {"agent_flight", S, "id", ""},
    {"agent_delete", A, "id removeCopy", ""},
    {"agent_clear_finished", A, "projectPath? ids?", ""},
    {"approvals_list", S, "", "LiveRuns FlowDecisions"},
    {"approvals_resolve", S, "id allow", "LiveRuns FlowDecisions"},

    // External CLI agents
    {"agent_harnesses", S, "", ""},
    {"agent_check_signin", A, "harness", ""},

    // Tool servers and skills
    {"mcp_list", S, "", "McpRegistry"},
    {"mcp_save_server", A, "server original?", "McpRegistry"},
    {"mcp_delete_server", A, "name", "McpRegistry"},
    {"mcp_set_flags", S, "name enabled? trusted?", ""},
    {"mcp_import", S, "source", ""},
    {"mcp_connect", A, "name", "McpRegistry"},
    {"mcp_disconnect", A, "name", "McpRegistry"},
    {"mcp_call_tool", A, "server tool arguments", "McpRegistry", "arguments=16M"},
    {"mcp_paths", S, "", ""},
    {"mcp_reveal_config", S, "", "Opener"},
    {"skills_list", S, "includeClaudeSkills?", ""},
    {"skills_read", S, "id", ""},
    {"skills_create", S, "", "Opener"},
    {"skills_reveal", S, "id", "Opener"},
    {"skills_open_folder", S, "", "Opener"},

    // Document library
    {"library_status", A, "", ""},
    {"library_set_embed_model", S, "model", ""},
    {"library_list_collections", S, "", ""},
    {"library_create_collection", S, "name paths?", "", "paths=16M"},
    {"library_rename_collection", S, "id name", ""},
    {"library_delete_collection", S, "id", ""},
    {"library_add_paths", S, "id paths", "", "paths=16M"},
    {"library_remove_source", S, "id sourceId", ""},
    {"library_list_documents", S, "id", ""},
    {"library_reveal", S, "path", ""},
    {"library_index", A, "id force onEvent@", ""},
    {"library_cancel", S, "key", ""},
    {"library_search", A, "ids query k?", "", "query=64K"},
    {"library_ask", A, "askId ids question model k? onEvent@", "StreamingState", "question=1M"},
    {"library_chunk_context", S, "chunkId", ""},

    // Flows
    {"flow_run", A, "flow onEvent@", "", "flow=16M"},
    {"flow_stop", S, "runId", ""},
    {"flow_decide", S, "runId nodeId allow", "FlowDecisions"},
    {"flow_validate", S, "flow", "", "flow=16M"},
    {"flow_describe", A, "description model?", "", "description=1M"},
    {"flow_describe_cancel", S, "", ""},
    {"flow_autosave_get", S, "", ""},
    {"flow_autosave_set", S, "flow", "", "flow=16M"},
    {"flow_saved_list", S, "", ""},
    {"flow_save_check", S, "flow openedFrom?", "", "flow=16M"},
    {"flow_save", S, "flow openedFrom? overwrite", "", "flow=16M"},
    {"flow_load", S, "file", ""},
    {"flow_delete_saved", S, "file", ""},
    {"flow_templates", S, "", ""},
    {"flow_template_save", S, "name blurb flow", "", "blurb=64K flow=16M"},
    {"flow_template_delete", S, "file", ""},
    {"flow_history", S, "limit?", ""},
    {"flow_history_clear", S, "", ""},

    // Evals
    {"eval_suites", S, "path?", ""},
    {"eval_start", S, "req onEvent@", "EvalRunnerState"},
    {"eval_stop", S, "id", "EvalRunnerState"},
    {"eval_list", S, "", ""},
    {"eval_get", S, "id", ""},
    {"eval_compare", S, "a b", ""},
    {"eval_delete", S, "id", ""},
    {"eval_task_prefill", S, "id", ""},
    {"eval_task_project_files", S, "id", ""},
    {"eval_task_read_file", S, "id path", ""},
    {"eval_task_test_check", A, "draft", "", "draft=16M"},
    {"eval_task_save", S, "draft", "", "draft=16M"},

    // Arenas and lab
    {"agent_arena_start", A, "req onEvent@", "ArenaRunnerState", "req=16M"},
    {"agent_arena_stop", S, "id", "ArenaRunnerState"},
    {"agent_arena_list", S, "", ""},
    {"agent_arena_get", S, "id", ""},
    {"agent_arena_diff", A, "id n", ""},
    {"agent_arena_accept", A, "id n", "ArenaRunnerState"},
    {"agent_arena_discard", A, "id", "ArenaRunnerState"},
    {"lab_snapshot", S, "", ""},
    {"lab_clear", S, "", ""},
    {"lab_best_agent_model", S, "names preferred", ""},
    {"lab_run", A, "runId models onEvent@", "StreamingState LabRuns"},
    {"lab_cancel", S, "runId", "LabRuns"},
    {"arena_run", A, "runId models prompt onEvent@", "StreamingState LabRuns", "prompt=16M"},
    {"arena_cancel", S, "runId", "LabRuns"},
    {"arena_log", S, "", ""},
    {"arena_log_save", S, "record", "", "record=16M"},
    {"arena_log_delete", S, "id?", ""},
    {"idea_reels", S, "", ""},
    {"idea_roll", S, "seed? locked?", ""},
    {"idea_generate", A, "genId req onEvent@", "StreamingState"},
    {"idea_cancel", S, "genId", ""},

    // Preview
    {"preview_open", A, "projectPath start? runId?", "PreviewRegistry LiveRuns"},
    {"preview_stop", S, "projectPath", "PreviewRegistry"},
    {"preview_screenshot", A, "runId devUrl?", "PreviewRegistry LiveRuns"},
    {"preview_latest_screenshot", S, "runId", ""},
    {"preview_has_chrome", S, "", ""},
    {"preview_dev_plan", S, "projectPath", ""},
    {"preview_dev_start", A, "projectPath shownHash", "PreviewRegistry LiveRuns"},
    {"preview_dev_status", S, "projectPath since", "PreviewRegistry"},
    {"preview_dev_stop", S, "projectPath", "PreviewRegistry"},

    // Remote access
    {"remote_status", S, "", "RemoteState"},
    {"remote_set_enabled", A, "enabled", "RemoteState"},
    {"remote_pair_start", S, "", "RemoteState"},
    {"remote_pair_cancel", S, "", "RemoteState"},
    {"remote_revoke", S, "id", "RemoteState"},

    // Images and sprites
    {"image_models", A, "", ""},
    {"generate_image", A, "req", "", "req=64M"},
    {"cancel_image", S, "", ""},
    {"list_images", S, "limit?", ""},
    {"delete_image", S, "id", ""},
    {"reveal_image", S, "id", ""},
    {"image_data_url", S, "path", ""},
    {"local_image_status", A, "", ""},
    {"local_image_progress", A, "providerId", ""},
    {"studio_sprites_list", S, "", ""},
    {"studio_sprite_save", S, "sprite", "", "sprite=16M"},
    {"studio_sprite_delete", S, "id", ""},
    {"studio_save_text", S, "path content", "", "content=64M"},
    {"sprites_ask_claude", A, "prompt", "", "prompt=1M"},
    {"sprites_cancel_claude", S, "", ""},

    // Platform services
    {"terminal_open", A, "runId? projectPath? cols rows onEvent@", "TerminalState"},
    {"terminal_write", A, "id data", "TerminalState", "data=16M"},
    {"terminal_resize", A, "id cols rows", "TerminalState"},
    {"terminal_close", A, "id", "TerminalState"},
    {"platform_reveal", S, "path", ""},
    {"platform_save_text", A, "path text", "", "text=64M"},
    {"platform_open_main", S, "path?", "Services"},
    {"platform_hide_quick", S, "", "Services"},
    {"update_check", A, "", ""},
    {"update_install", A, "onEvent@", ""},
    {"update_restart", S, "", ""},
    {"background_cut_off", S, "", ""},
    {"background_resume_all", A, "", ""},
    {"background_dismiss_cut_off", S, "", ""},
    {"setup_status", A, "", ""},
    {"setup_install_ollama", A, "onEvent@", ""},
    {"setup_start_ollama", A, "", ""},
    {"crash_pending", S, "", ""},
    {"crash_dismiss", S, "", ""},
    {"feedback_diagnostics", A, "page?", ""},
    {"feedback_mail", S, "subject message report isCrash", "", "message=1M report=16M"},
    {"sysaudio_start", A, "sessionId onFrame@", ""},
    {"sysaudio_stop", A, "sessionId", ""},
};
// clang-format on

}  // namespace

// The span covers the constant array itself, in source order, so it and pointers to its entries
// stay valid for the whole run of the program.
std::span<const CatalogueEntry> command_catalogue() { return kCatalogue; }

// Finds the row through a hash index instead of a walk over the table. The name must match
// exactly, including case. The returned pointer refers to the constant table, so callers may keep
// it and need not free it.
const CatalogueEntry* catalogue_entry(std::string_view name) {
  // Built by the first call and kept; C++ makes the initialization of a local static happen once
  // even when several threads arrive together. Later calls only read the map, so they need no
  // lock.
  static const std::unordered_map<std::string_view, const CatalogueEntry*> index = [] {
    std::unordered_map<std::string_view, const CatalogueEntry*> m;
    // The loop variable must be a reference, since its address is stored: with a copy, each
    // pointer would dangle after its pass. The map's keys are views of string literals and need no
    // storage of their own. emplace keeps the first row if a name occurs twice.
    for (const auto& e : kCatalogue) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Walks the words of the row's limits text and converts the size of the first one whose key equals
// `key`. The key is given bare, without the "?" or "@" it may carry in the row's keys:
// save_provider lists "apiKey?" but states "apiKey=64K". For ship_execute and "plan", the walk
// passes "req=16M", then reads "plan=16M" and returns 16777216.
std::optional<std::size_t> stated_limit(std::string_view command, std::string_view key) {
  const CatalogueEntry* e = catalogue_entry(command);
  // An unknown command gets the same answer as a known one that states no limit, so apply_limits
  // falls back to the shape's limit in both cases.
  if (!e) return std::nullopt;
  std::string_view rest = e->limits;
  while (!rest.empty()) {
    // find gives npos when no blank is left, and min turns that into the end of the text, so the
    // last word is taken like the others.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    // Drops the word and the blank after it. The last word has no blank after it, and
    // remove_prefix beyond the view's size is undefined, hence the min; the rest is then empty and
    // the loop ends. This comes before the key test so that `continue` moves on to the next word.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t eq = word.find('=');
    // The whole part before '=' is compared, so a key that merely starts with the same letters
    // does not match. A word without '=' is passed over.
    if (eq == std::string_view::npos || word.substr(0, eq) != key) continue;
    std::size_t n = 0;
    std::string_view digits = word.substr(eq + 1);
    std::size_t unit = 1;
    // The units are binary: "64K" gives 64 * 1024 = 65536 and "64M" gives 64 * 1048576 = 67108864.
    // Without a suffix the number is plain bytes and nothing is cut from it.
    if (digits.ends_with('K')) unit = 1024;
    if (digits.ends_with('M')) unit = std::size_t{1} << 20;
    if (unit != 1) digits.remove_suffix(1);
    // Relies on the table holding decimal digits only at this point, so a row's size is written as
    // a whole number with at most one K or M behind it.
    for (char ch : digits) n = n * 10 + static_cast<std::size_t>(ch - '0');
    return n * unit;
  }
  return std::nullopt;
}

// Rebuilds a row's keys text from the declared parameters, in their declared order. A required
// `config` followed by an optional `apiKey` gives "config apiKey?", and a channel `onEvent` gives
// "onEvent@". A command without arguments gives the empty text its row has.
std::string catalogue_keys(const CommandTable::Declared& d) {
  std::string out;
  for (const auto& p : d.params) {
    // The other kinds, managed states among them, are not sent by the front end under a key, so
    // they must not show up in the keys text.
    if (p.kind != ParamKind::argument && p.kind != ParamKind::optional && p.kind != ParamKind::channel) continue;
    // The blank goes before each key but the first. A leading or trailing one would make the text
    // differ from the row although the keys are the same.
    if (!out.empty()) out += ' ';
    out += p.key;
    if (p.kind == ParamKind::optional) out += '?';
    if (p.kind == ParamKind::channel) out += '@';
  }
  return out;
}

// Lists the type names of the managed states in declared order, so approvals_list has to take
// LiveRuns before FlowDecisions to match its row.
std::string catalogue_states(const CommandTable::Declared& d) {
  std::string out;
  for (const auto& p : d.params) {
    // AppState is left out because rows do not mention it; a command that takes nothing else gives
    // the empty text.
    if (p.kind != ParamKind::state || p.type == "AppState") continue;
    if (!out.empty()) out += ' ';
    out += p.type;
  }
  return out;
}

// Goes from the table to the catalogue only, so a row whose command was never registered is not
// reported. One command can add up to three sentences, for its mode, keys and states, since each
// is tested on its own. declared() sorts by name, which keeps the order of the sentences the same
// from run to run.
std::vector<std::string> catalogue_mismatches(const CommandTable& table) {
  std::vector<std::string> out;
  for (const auto& d : table.declared()) {
    const CatalogueEntry* e = catalogue_entry(d.name);
    if (!e) {
      out.push_back(d.name + ": registered but not in the catalogue");
      // Without a row there is nothing to compare the mode, keys and states with, and `e` is null
      // below this point.
      continue;
    }
    if (d.mode != e->mode) {
      out.push_back(d.name + ": registered as " + mode_name(d.mode) + ", catalogued as " + mode_name(e->mode));
    }
    const std::string keys = catalogue_keys(d);
    if (keys != e->keys) {
      out.push_back(d.name + ": registered keys \"" + keys + "\", catalogued \"" + std::string(e->keys) + "\"");
    }
    const std::string states = catalogue_states(d);
    if (states != e->states) {
      out.push_back(d.name + ": registered states \"" + states + "\", catalogued \"" + std::string(e->states) + "\"");
    }
  }
  return out;
}

}  // namespace mv::app
