#include "app/command_catalogue.hpp"

#include <unordered_map>

namespace mv::app {

namespace {

constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;

// clang-format off
constexpr CatalogueEntry kCatalogue[] = {
    // Application core
    {"get_setting", S, "key", ""},
    {"set_setting", S, "key value", ""},
    {"list_chats", S, "", ""},
    {"get_chat", S, "id", ""},
    {"save_chat", S, "chat", ""},
    {"delete_chat", S, "id", ""},
    {"list_projects", S, "", ""},
    {"add_project", S, "path", ""},
    {"remove_project", S, "id", ""},
    {"list_activity", S, "limit", ""},
    {"log_activity", S, "level source text", ""},
    {"hardware_snapshot", S, "", ""},

    // Models and providers
    {"ollama_status", A, "", ""},
    {"list_models", A, "", ""},
    {"model_details", A, "name", ""},
    {"pull_model", A, "name onProgress@", ""},
    {"cancel_pull", S, "name", ""},
    {"delete_model", A, "name", ""},
    {"chat_send", A, "chatId model messages options onEvent@", "StreamingState"},
    {"chat_cancel", S, "chatId", ""},
    {"list_providers", S, "", ""},
    {"save_provider", S, "config apiKey?", ""},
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
    {"ship_draft", A, "source files useModel", "LiveRuns"},
    {"ship_plan", A, "req", ""},
    {"ship_execute", A, "req plan shownHash", "LiveRuns"},
    {"ship_records", S, "runId", ""},
    {"ship_is_repo", A, "projectPath runId?", ""},
    {"thread_probe", A, "projectPath", ""},
    {"thread_info", S, "runId", ""},
    {"thread_remove", A, "runId force", "LiveRuns"},
    {"review_hunks", A, "runId", "LiveRuns"},
    {"review_undo_hunk", A, "runId file hunkId hunkHash confirmDelete?", "LiveRuns"},

    // Agent runs
    {"agent_start", A, "config onEvent@", ""},
    {"agent_stop", S, "id", ""},
    {"agent_approve", S, "id approvalId allow", ""},
    {"agent_undo_all", S, "id", ""},
    {"agent_list", S, "", ""},
    {"agent_get", S, "id", ""},
    {"agent_resume", S, "id", ""},
    {"agent_follow_up", S, "id instruction access? harness? model?", ""},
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
    {"mcp_call_tool", A, "server tool arguments", "McpRegistry"},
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
    {"library_create_collection", S, "name paths?", ""},
    {"library_rename_collection", S, "id name", ""},
    {"library_delete_collection", S, "id", ""},
    {"library_add_paths", S, "id paths", ""},
    {"library_remove_source", S, "id sourceId", ""},
    {"library_list_documents", S, "id", ""},
    {"library_reveal", S, "path", ""},
    {"library_index", A, "id force onEvent@", ""},
    {"library_cancel", S, "key", ""},
    {"library_search", A, "ids query k?", ""},
    {"library_ask", A, "askId ids question model k? onEvent@", "StreamingState"},
    {"library_chunk_context", S, "chunkId", ""},

    // Flows
    {"flow_run", A, "flow onEvent@", ""},
    {"flow_stop", S, "runId", ""},
    {"flow_decide", S, "runId nodeId allow", "FlowDecisions"},
    {"flow_validate", S, "flow", ""},
    {"flow_describe", A, "description model?", ""},
    {"flow_describe_cancel", S, "", ""},
    {"flow_autosave_get", S, "", ""},
    {"flow_autosave_set", S, "flow", ""},
    {"flow_saved_list", S, "", ""},
    {"flow_save_check", S, "flow openedFrom?", ""},
    {"flow_save", S, "flow openedFrom? overwrite", ""},
    {"flow_load", S, "file", ""},
    {"flow_delete_saved", S, "file", ""},
    {"flow_templates", S, "", ""},
    {"flow_template_save", S, "name blurb flow", ""},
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
    {"eval_task_test_check", A, "draft", ""},
    {"eval_task_save", S, "draft", ""},

    // Arenas and lab
    {"agent_arena_start", A, "req onEvent@", "ArenaRunnerState"},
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
    {"arena_run", A, "runId models prompt onEvent@", "StreamingState LabRuns"},
    {"arena_cancel", S, "runId", "LabRuns"},
    {"arena_log", S, "", ""},
    {"arena_log_save", S, "record", ""},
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
    {"generate_image", A, "req", ""},
    {"cancel_image", S, "", ""},
    {"list_images", S, "limit?", ""},
    {"delete_image", S, "id", ""},
    {"reveal_image", S, "id", ""},
    {"image_data_url", S, "path", ""},
    {"local_image_status", A, "", ""},
    {"local_image_progress", A, "providerId", ""},
    {"studio_sprites_list", S, "", ""},
    {"studio_sprite_save", S, "sprite", ""},
    {"studio_sprite_delete", S, "id", ""},
    {"studio_save_text", S, "path content", ""},
    {"sprites_ask_claude", A, "prompt", ""},
    {"sprites_cancel_claude", S, "", ""},

    // Platform services
    {"terminal_open", A, "runId? projectPath? cols rows onEvent@", "TerminalState"},
    {"terminal_write", A, "id data", "TerminalState"},
    {"terminal_resize", A, "id cols rows", "TerminalState"},
    {"terminal_close", A, "id", "TerminalState"},
    {"platform_reveal", S, "path", ""},
    {"platform_save_text", A, "path text", ""},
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
    {"feedback_mail", S, "subject message report isCrash", ""},
    {"sysaudio_start", A, "sessionId onFrame@", ""},
    {"sysaudio_stop", A, "sessionId", ""},
};
// clang-format on

}  // namespace

std::span<const CatalogueEntry> command_catalogue() { return kCatalogue; }

const CatalogueEntry* catalogue_entry(std::string_view name) {
  static const std::unordered_map<std::string_view, const CatalogueEntry*> index = [] {
    std::unordered_map<std::string_view, const CatalogueEntry*> m;
    for (const auto& e : kCatalogue) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string catalogue_keys(const CommandTable::Declared& d) {
  std::string out;
  for (const auto& p : d.params) {
    if (p.kind != ParamKind::argument && p.kind != ParamKind::optional && p.kind != ParamKind::channel) continue;
    if (!out.empty()) out += ' ';
    out += p.key;
    if (p.kind == ParamKind::optional) out += '?';
    if (p.kind == ParamKind::channel) out += '@';
  }
  return out;
}

std::string catalogue_states(const CommandTable::Declared& d) {
  std::string out;
  for (const auto& p : d.params) {
    if (p.kind != ParamKind::state || p.type == "AppState") continue;
    if (!out.empty()) out += ' ';
    out += p.type;
  }
  return out;
}

std::vector<std::string> catalogue_mismatches(const CommandTable& table) {
  std::vector<std::string> out;
  for (const auto& d : table.declared()) {
    const CatalogueEntry* e = catalogue_entry(d.name);
    if (!e) {
      out.push_back(d.name + ": registered but not in the catalogue");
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
