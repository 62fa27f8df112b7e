// Claude Code's lines: "system" (start), "assistant" (messages), "user" (tool results) and
// "result". The message and result readers also serve Cursor.
#include <cstdio>

#include "cli/dialects.hpp"

namespace mv::cli {

namespace event = runs::event;

void parse_claude_init(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string* model = string_member(line, "model");
  state.model = model ? *model : "";
  std::string tools;
  if (const Ordered* list = member(line, "tools"); list && list->is_array()) {
    for (const auto& t : *list) {
      if (!t.is_string()) continue;
      if (!tools.empty()) tools += ", ";
      tools += t.get<std::string>();
    }
  }
  if (tools.empty()) tools = "none";
  std::string skills;
  if (const Ordered* list = member(line, "skills"); list && list->is_array())
    skills = " · " + std::to_string(list->size()) + " skills";
  out.push_back(note_event("Session ready · model " + (model ? *model : std::string("default")) + " · tools " + tools +
                           skills));
  if (const Ordered* servers = member(line, "mcp_servers"); servers && servers->is_array()) {
    for (const auto& s : *servers) {
      std::string status = string_or(s, "status", "");
      if (status.empty()) status = "unknown";
      out.push_back(note_event("MCP server " + string_or(s, "name", "?") + ": " + status));
    }
  }
}

namespace {

std::string claude_call_summary(const std::string& name, const Ordered& input) {
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    if (const std::string* p = string_member(input, "file_path")) return *p;
    return value_text(input);
  }
  if (name == "Glob" || name == "Grep") {
    if (const std::string* p = string_member(input, "pattern")) return *p;
    return value_text(input);
  }
  if (name == "Bash") return "$ " + string_or(input, "command", "");
  return cut(value_text(input), 200);
}

const Ordered* content_blocks(const Ordered& line) {
  const Ordered* message = member(line, "message");
  if (!is_object(message)) return nullptr;
  const Ordered* content = member(*message, "content");
  return content && content->is_array() ? content : nullptr;
}

}  // namespace

void parse_message(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* content = content_blocks(line);
  if (!content) return;
  // Claude Code writes a failed model request as a message of its own making: its text is the
  // error, not an answer (the result line that follows says the same and is shown once).
  const Ordered* api_error = member(line, "is_api_error_message");
  const bool is_error = api_error && api_error->is_boolean() && api_error->get<bool>();
  for (const auto& block : *content) {
    const std::string type = string_or(block, "type", "");
    if (type == "text") {
      const std::string* text = string_member(block, "text");
      if (!text || text->empty()) continue;
      if (is_error) {
        report_error(state, cut(*text, 1500), out);
        continue;
      }
      state.last_text = *text;
      out.push_back(event::AssistantText{*text});
    } else if (type == "thinking") {
      const std::string* text = string_member(block, "thinking");
      if (text && !text->empty()) out.push_back(event::Thinking{*text});
    } else if (type == "tool_use") {
      const std::string name = string_or(block, "name", "Tool");
      const Ordered input = member_or_null(block, "input");
      std::string summary = claude_call_summary(name, input);
      out.push_back(tool_call_event(string_or(block, "id", ""), name, input, std::move(summary)));
    }
  }
}

void parse_tool_results(const Ordered& line, Events& out) {
  const Ordered* content = content_blocks(line);
  if (!content) return;
  for (const auto& block : *content) {
    if (string_or(block, "type", "") != "tool_result") continue;
    std::string text;
    if (const Ordered* c = member(block, "content")) {
      if (c->is_string()) {
        text = c->get<std::string>();
      } else if (c->is_array()) {
        bool first = true;
        for (const auto& part : *c) {
          const std::string* t = string_member(part, "text");
          if (!t) continue;
          if (!first) text += '\n';
          text += *t;
          first = false;
        }
      }
    }
    const Ordered* is_error = member(block, "is_error");
    const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
    out.push_back(tool_result_event(string_or(block, "tool_use_id", ""), ok, first_line(text), cut(text, 4000)));
  }
}

void parse_result(CliStreamState& state, const Ordered& line, Events& out) {
  set_turns(state, line, "num_turns");
  const Ordered* is_error = member(line, "is_error");
  const std::string* subtype = string_member(line, "subtype");
  const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                      (subtype && subtype->size() > 4 && subtype->starts_with("error"));
  const std::string* result = string_member(line, "result");
  if (failed) {
    std::string message = result ? *result : "Claude Code stopped: " + (subtype ? *subtype : std::string("error"));
    report_error(state, cut(message, 1500), out);
  } else if (result && !result->empty()) {
    state.last_text = *result;
  }
  const std::optional<double> cost = number_member(line, "total_cost_usd");
  std::optional<double> recorded;
  if (cost && !state.local_model) {
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.4f", *cost);
    out.push_back(note_event(std::string("Usage: $") + amount + " reported by Claude Code"));
    recorded = cost;
  }
  const Ordered* usage = member(line, "usage");
  const bool has_usage = is_object(usage) && !usage->empty();
  if (!cost && !has_usage) return;
  CliUsage u;
  u.cost_usd = recorded;
  if (is_object(usage)) {
    u.input_tokens = count_member(*usage, "input_tokens") + count_member(*usage, "cache_read_input_tokens") +
                     count_member(*usage, "cache_creation_input_tokens");
    u.output_tokens = count_member(*usage, "output_tokens");
  }
  u.from_claude = true;
  state.usage.push_back(std::move(u));
}

}  // namespace mv::cli
