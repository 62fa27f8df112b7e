// Codex's lines: turn events ("turn.completed", "turn.failed") and item events ("item.*", the
// item in the member `item`). A completed "file_change" item is a call and its result, and each of
// its changes reports its file ("add" a created one).
//
// An "error" item does not by itself end Codex's turn: Codex also prints one for a warning it
// goes on after (a model it has no metadata for, among others). Such an item is shown as a note;
// the run fails on it only when its turn never completes (the turn fails, which reports its own
// error, or the output ends first, see finish_stream). Top-level "error" lines are Codex's
// reports of a dropped stream it retries ("Reconnecting… 1/5"): notes too, unless the output then
// ends without an answer.
#include <algorithm>

#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace event = runs::event;

void parse_codex_turn(CliStreamState& state, std::string_view type, const Ordered& line, Events& out) {
  if (type == "turn.completed") {
    state.turns = runs::saturating_inc(state.turns);
    state.turn_errors.clear();
    const Ordered* usage = member(line, "usage");
    if (!is_object(usage)) return;
    CliUsage u;
    u.input_tokens = count_member(*usage, "input_tokens");
    u.output_tokens = count_member(*usage, "output_tokens");
    state.usage.push_back(u);
    const auto in = count_if_any(*usage, "input_tokens");
    const auto out_n = count_if_any(*usage, "output_tokens");
    if (in && out_n)
      out.push_back(note_event("Turn " + std::to_string(state.turns) + " · " + std::to_string(*in) + " tokens in, " +
                               std::to_string(*out_n) + " out"));
    return;
  }
  // "turn.failed": its own error stands for the turn's error items.
  state.turn_errors.clear();
  const Ordered* error = member(line, "error");
  const Ordered* message = is_object(error) ? member(*error, "message") : nullptr;
  const std::string text = message && !message->is_null() ? value_text(message) : value_text(error);
  report_error(state, cut(text, 1500), out);
}

void parse_codex_error(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* m = member(line, "message");
  if (!m || m->is_null()) m = member(line, "error");
  std::string message = m && !m->is_null() ? cut(value_text(m), 1500) : std::string("Codex reported an error.");
  state.retry_error = message;
  out.push_back(note_event(std::move(message)));
}

namespace {

std::string change_list(const Ordered* changes) {
  std::string list;
  if (!changes || !changes->is_array()) return list;
  for (const auto& c : *changes) {
    if (!list.empty()) list += ", ";
    list += string_or(c, "kind", "change") + " " + string_or(c, "path", "?");
  }
  return list;
}

}  // namespace

void parse_codex_item(CliStreamState& state, std::string_view type, const Ordered& item, Events& out) {
  const std::string* kind_p = string_member(item, "type");
  if (!kind_p) kind_p = string_member(item, "item_type");
  if (!kind_p) return;
  const std::string& kind = *kind_p;
  const std::string id = string_or(item, "id", "");
  const bool complete = type == "item.completed";

  if (kind == "error") {
    const std::string* m = string_member(item, "message");
    std::string message = cut(m ? *m : std::string("Codex reported an error."), 1500);
    // The same item may arrive on several lines: one note for it.
    if (std::find(state.turn_errors.begin(), state.turn_errors.end(), message) != state.turn_errors.end()) return;
    state.turn_errors.push_back(message);
    out.push_back(note_event(std::move(message)));
  } else if (kind == "command_execution") {
    const std::string command = string_or(item, "command", "");
    if (state.seen_calls.insert(id).second)
      out.push_back(tool_call_event(id, "shell", Ordered{{"command", command}}, "$ " + command));
    if (!complete) return;
    const std::string text = string_or(item, "aggregated_output", "");
    const Ordered* code = member(item, "exit_code");
    const bool known = code && code->is_number_integer();
    const bool ok = known && code->get<std::int64_t>() == 0 && string_or(item, "status", "") != "failed";
    std::string summary = blank(text) ? "exit " + (known ? std::to_string(code->get<std::int64_t>()) : std::string("?"))
                                      : first_line(text);
    out.push_back(tool_result_event(id, ok, std::move(summary), cut(text, 4000)));
  } else if (!complete) {
    return;
  } else if (kind == "reasoning") {
    const std::string* text = string_member(item, "text");
    if (text && !text->empty()) out.push_back(event::Thinking{*text});
  } else if (kind == "agent_message") {
    const std::string* text = string_member(item, "text");
    if (!text || text->empty()) return;
    state.last_text = *text;
    out.push_back(event::AssistantText{*text});
  } else if (kind == "web_search") {
    const std::string q = string_or(item, "query", "");
    out.push_back(tool_call_event(id, "web_search", Ordered{{"query", q}}, q));
    out.push_back(tool_result_event(id, true, "done", ""));
  } else if (kind == "file_change") {
    const Ordered* changes = member(item, "changes");
    const std::string list = change_list(changes);
    out.push_back(tool_call_event(id, "file_change", changes ? *changes : Ordered(nullptr), cut(list, 200)));
    const bool ok = string_or(item, "status", "") != "failed";
    out.push_back(tool_result_event(id, ok, cut(list, 120), list));
    if (ok && changes && changes->is_array())
      for (const auto& c : *changes)
        if (const std::string* path = string_member(c, "path"); path && !path->empty())
          report_file_change(state, *path, string_or(c, "kind", "") == "add" ? "created" : "modified", out);
  } else if (kind == "mcp_tool_call") {
    const std::string name = string_or(item, "server", "mcp") + "." + string_or(item, "tool", "tool");
    const Ordered args = member_or_null(item, "arguments");
    out.push_back(tool_call_event(id, name, args, cut(value_text(args), 200)));
    const std::string result = value_text(member(item, "result"));
    out.push_back(
        tool_result_event(id, string_or(item, "status", "") != "failed", first_line(result), cut(result, 4000)));
  }
}

}  // namespace mv::cli
