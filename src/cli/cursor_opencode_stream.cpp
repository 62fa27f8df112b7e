// Cursor's lines (Claude Code's messages and results, its own tool calls) and OpenCode's (every
// event wrapped in the member `part`).
#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace {

// Decides which started calls are remembered in pending_files. The match is exact and on the
// stripped name, so a key "editToolCall" counts through "edit".
bool cursor_changes_files(const std::string& name) {
  return name == "edit" || name == "write" || name == "delete" || name == "strReplace";
}

// A call comes as two lines with the same call_id: "started" announces it and may remember the
// file it is about to change, "completed" gives the result and settles that file. A line of
// another subtype adds no event.
void cursor_tool_call(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string id = string_or(line, "call_id", "");
  const Ordered* call = member(line, "tool_call");
  // The search below dereferences begin(), so an object without members has to be turned away
  // first.
  if (!is_object(call) || call->empty()) return;
  // The member whose name sorts first.
  auto chosen = call->begin();
  for (auto it = call->begin(); it != call->end(); ++it)
    if (it.key() < chosen.key()) chosen = it;
  const std::string key = chosen.key();
  const Ordered& value = chosen.value();
  std::string name;
  Ordered args;
  // Two shapes are read: under "function" the tool's name is a member beside `arguments`;
  // otherwise the key itself is the name and the arguments are in `args`.
  if (key == "function") {
    name = string_or(value, "name", "Tool");
    args = member_or_null(value, "arguments");
  } else {
    // The suffix has 8 characters: "editToolCall" has 12 and is cut to "edit".
    name = key;
    while (name.ends_with("ToolCall")) name.resize(name.size() - 8);
    args = member_or_null(value, "args");
  }
  const std::string* path = string_member(args, "path");
  const std::string subtype = string_or(line, "subtype", "");
  if (subtype == "started") {
    std::string summary;
    if (path) {
      summary = *path;
    } else if (const std::string* command = string_member(args, "command")) {
      summary = "$ " + *command;
    } else {
      summary = cut(value_text(args), 200);
    }
    // Once a write is done the file exists either way, so whether it was there before has to be
    // asked now, not at "completed".
    if (cursor_changes_files(name) && path) state.pending_files[id] = {name, *path, exists_now(state, *path)};
    // A write is shown by its path alone, null if it has none; its other arguments stay out of the
    // event.
    const Ordered shown = name == "write" ? Ordered{{"path", path ? Ordered(*path) : Ordered(nullptr)}} : args;
    out.push_back(tool_call_event(id, name, shown, std::move(summary)));
  } else if (subtype == "completed") {
    const Ordered outcome = member_or_null(value, "result");
    const Ordered* success = member(outcome, "success");
    std::string output;
    std::string summary;
    if (success) {
      output = first_line(string_or(*success, "content", ""));
      summary = output.empty() ? "done" : output;
    } else {
      const Ordered* error = member(outcome, "error");
      // Without an `error` member the whole outcome is shown, so a failure of another shape still
      // says something.
      output = cut(error ? value_text(error) : value_text(outcome), 300);
      summary = output.empty() ? "failed" : output;
    }
    // Having the member is what counts, not its content: a `success` without text is ok and reads
    // "done".
    const bool ok = success != nullptr;
    out.push_back(tool_result_event(id, ok, std::move(summary), std::move(output)));
    end_pending(state, id, ok, out);
  }
}

// One line carries both the call and its outcome, so both events are pushed here and nothing goes
// through pending_files.
void opencode_tool(CliStreamState& state, const Ordered& part, Events& out) {
  const std::string id = string_or(part, "callID", "");
  const std::string name = string_or(part, "tool", "Tool");
  const Ordered st = member_or_null(part, "state");
  const Ordered input = member_or_null(st, "input");
  const std::string* path = string_member(input, "filePath");
  // The first spelling that holds a string wins; the later ones are only tried when it is missing.
  if (!path) path = string_member(input, "file_path");
  if (!path) path = string_member(input, "path");
  std::string summary;
  if (path) {
    summary = *path;
  } else if (const std::string* command = string_member(input, "command")) {
    summary = "$ " + *command;
  } else if (const std::string* pattern = string_member(input, "pattern")) {
    summary = *pattern;
  } else {
    summary = cut(value_text(input), 200);
  }
  const Ordered shown = name == "write" ? Ordered{{"filePath", path ? Ordered(*path) : Ordered(nullptr)}} : input;
  out.push_back(tool_call_event(id, name, shown, std::move(summary)));
  const Ordered* status = member(st, "status");
  // A missing status, or one that is not a string, counts as success; a string other than
  // "completed" is a failure.
  const bool ok = !status || !status->is_string() || status->get<std::string>() == "completed";
  const std::string text = ok ? string_or(st, "output", "") : value_text(member(st, "error"));
  out.push_back(tool_result_event(id, ok, result_summary(text, ok), cut(text, 4000)));
  // Only these tools name their file here. What another tool changed, such as a shell command, is
  // left to run_cli_agent's comparison with git after the output ends.
  if (ok && path && (name == "edit" || name == "write" || name == "patch" || name == "multiedit"))
    report_file_change(state, *path, "modified", out);
}

void opencode_step_finish(CliStreamState& state, const Ordered& part) {
  // Counted before the tokens are looked at, so a step without token counts is still a turn.
  state.turns = runs::saturating_inc(state.turns);
  const Ordered* tokens = member(part, "tokens");
  if (!is_object(tokens)) return;
  CliUsage u;
  u.label = "OpenCode";
  const Ordered cache = member_or_null(*tokens, "cache");
  // Cached tokens are counted as input: input 100, read 900 and write 50 give 1050.
  u.input_tokens = count_member(*tokens, "input") + count_member(cache, "read") + count_member(cache, "write");
  u.output_tokens = count_member(*tokens, "output") + count_member(*tokens, "reasoning");
  // A cost of zero is treated as no cost given, and cost_usd stays unset.
  if (auto cost = number_member(part, "cost"); cost && *cost > 0) u.cost_usd = cost;
  state.usage.push_back(std::move(u));
}

}  // namespace

void parse_cursor(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string type = string_or(line, "type", "");
  if (type == "assistant") {
    parse_message(state, line, out);
  } else if (type == "system") {
    // Only the init line names the model; other system lines are dropped.
    if (string_or(line, "subtype", "") != "init") return;
    state.model = string_or(line, "model", "");
    out.push_back(note_event(session_note(state.model)));
  } else if (type == "result") {
    parse_result(state, line, out);
  } else if (type == "tool_call") {
    cursor_tool_call(state, line, out);
  }
}

void parse_opencode(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string type = string_or(line, "type", "");
  const Ordered part = member_or_null(line, "part");
  if (type == "text") {
    const std::string* text = string_member(part, "text");
    if (!text || blank(*text)) return;
    // Each text line replaces the one before, and blank ones have already returned, so this holds
    // the latest text with content.
    state.last_text = *text;
    out.push_back(runs::event::AssistantText{*text});
  } else if (type == "error") {
    const Ordered error = member_or_null(line, "error");
    const Ordered data = member_or_null(error, "data");
    // From most to least specific: the message in `data`, the error's own message, its name, and
    // at last the whole error as text.
    const std::string* m = string_member(data, "message");
    if (!m) m = string_member(error, "message");
    if (!m) m = string_member(error, "name");
    report_error(state, cut(m ? *m : value_text(error), 1500), out);
  } else if (type == "tool_use") {
    opencode_tool(state, part, out);
  } else if (type == "step_finish") {
    opencode_step_finish(state, part);
  }
}

}  // namespace mv::cli
