// Grok's lines (`type`: "text", "error", "end", "tool_call", "tool_call_update") and
// Antigravity's (`event`: "init", "result", "step_update"). Both stream the answer in pieces and
// describe a call on several lines, announced once.
#include "base/unicode.hpp"
#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace {

// The ending of a call: its result, then the change of a file it was about to change.
void end_call(CliStreamState& state, const std::string& id, bool ok, std::string summary, std::string output,
              Events& out, bool must_exist) {
  out.push_back(tool_result_event(id, ok, std::move(summary), std::move(output)));
  end_pending(state, id, ok, out, must_exist);
}

// Announces a call the first time its toolCallId is seen and remembers the file it may change;
// grok_tool_update later ends it under the same id.
void grok_tool_call(CliStreamState& state, const Ordered& line, Events& out) {
  flush_text(state, out);
  const std::string id = string_or(line, "toolCallId", "");
  // insert() reports false for an id already in the set, so a repeated line adds no second call
  // and leaves the pending entry as it was.
  if (!state.seen_calls.insert(id).second) return;
  const std::string* title = string_member(line, "title");
  // The name falls back from toolName to the title, then to "Tool".
  std::string name = string_or(line, "toolName", title ? *title : std::string("Tool"));
  const Ordered args = member_or_null(line, "rawInput");
  const std::string* path = string_member(args, "path");
  if (!path) path = string_member(args, "file_path");
  if (!path) path = string_member(args, "filePath");
  if (!path) {
    // Only when the arguments name no file is the first listed location used.
    const Ordered* locations = member(line, "locations");
    if (locations && locations->is_array() && !locations->empty()) path = string_member((*locations)[0], "path");
  }
  const std::string summary = cut(title ? *title : path ? *path : value_text(args), 200);
  const std::string kind = string_or(line, "kind", "");
  // The kind decides, not the tool's name. exists_now is asked here because after the change the
  // answer would no longer tell a new file from an old one.
  if ((kind == "delete" || kind == "edit" || kind == "move") && path)
    state.pending_files[id] = {name, *path, exists_now(state, *path)};
  // The name is moved away here, so this has to stay after the pending entry that copies it.
  out.push_back(tool_call_event(id, std::move(name), args, summary));
}

void grok_tool_update(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string id = string_or(line, "toolCallId", "");
  const std::string status = string_or(line, "status", "");
  // Progress updates are passed over; only a final status ends the call.
  if (status != "completed" && status != "failed") return;
  const std::string text = value_text(member(line, "rawOutput"));
  // A call without output shows its status word, "completed" or "failed", as the summary.
  std::string summary = blank(text) ? status : first_line(text);
  end_call(state, id, status == "completed", std::move(summary), cut(text, 4000), out, false);
}

void grok_end(CliStreamState& state, const Ordered& line, Events& out) {
  flush_text(state, out);
  set_turns(state, line, "num_turns");
  if (const Ordered* usage = member(line, "usage"); is_object(usage)) {
    CliUsage u;
    u.label = "Grok";
    // Cached tokens count as input: 200 fresh, 1000 read and 50 created give 1250.
    u.input_tokens = count_member(*usage, "input_tokens") + count_member(*usage, "cache_read_input_tokens") +
                     count_member(*usage, "cache_creation_input_tokens");
    u.output_tokens = count_member(*usage, "output_tokens") + count_member(*usage, "reasoning_tokens");
    // The cost is a member of the line itself, not of `usage`.
    u.cost_usd = number_member(line, "total_cost_usd");
    state.usage.push_back(std::move(u));
  }
  const std::string reason = string_or(line, "stopReason", "");
  // "end_turn" is the normal end and, like a missing reason, gets no note.
  if (!reason.empty() && reason != "end_turn") out.push_back(note_event("Grok stopped: " + reason));
}

void agy_result(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* r_p = member(line, "result");
  // The fields may be wrapped in `result` or stand on the line itself; agy_step does the same with
  // `step_update`.
  const Ordered& r = is_object(r_p) ? *r_p : line;
  // The full response is used only while the buffer is blank; pieces still waiting there win, so
  // the answer is not added to them a second time.
  if (const std::string* response = string_member(r, "response");
      response && blank(state.text_buffer) && !blank(*response))
    state.text_buffer = *response;
  // Comes before the status check, so the answer is shown ahead of an error.
  flush_text(state, out);
  set_turns(state, r, "num_turns");
  if (const Ordered* usage = member(r, "usage"); is_object(usage)) {
    CliUsage u;
    u.label = "Antigravity";
    u.input_tokens = count_member(*usage, "input_tokens");
    u.output_tokens = count_member(*usage, "output_tokens");
    state.usage.push_back(std::move(u));
  }
  const std::string* status = string_member(r, "status");
  // Only a status that is present and differs from "SUCCESS" is an error.
  if (status && *status != "SUCCESS") {
    const std::string* error = string_member(r, "error");
    report_error(state, cut(error && !error->empty() ? *error : "Antigravity ended with status " + *status + ".", 1500),
                 out);
  }
}

// A step may carry text, a tool call or both. The first line with a call's id announces it and the
// line with state "DONE" ends it; one line can do both.
void agy_step(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* s_p = member(line, "step_update");
  const Ordered& s = is_object(s_p) ? *s_p : line;
  const Ordered tool = member_or_null(s, "tool_info");
  // Added before the flush below, so text on the line that opens a call is shown ahead of that
  // call.
  if (const std::string* delta = string_member(s, "text_delta")) state.text_buffer += *delta;
  const std::string* name_p = string_member(tool, "name");
  if (!name_p) name_p = string_member(s, "tool_name");
  std::string name;
  if (name_p) {
    // Without a name in either place, a step of type "tool" is still a call; any other step was
    // only text and ends here.
    name = *name_p;
  } else if (string_or(s, "step_type", "") == "tool") {
    name = "Tool";
  } else {
    return;
  }
  const std::string* conversation = string_member(s, "conversation_id");
  if (!conversation) conversation = string_member(line, "conversation_id");
  // Conversation "c1" at step 3 gives "c1:3". The conversation is part of the id because another
  // one can have the same step number.
  const std::string id =
      (conversation ? *conversation : std::string()) + ":" + json::write(member_or_null(s, "step_index"));
  const Ordered args = member_or_null(tool, "parameters");
  const std::string* path = nullptr;
  for (const char* key : {"TargetFile", "AbsolutePath", "FilePath", "file_path", "filePath", "path", "Path"}) {
    // The assignment is intended: the loop stops at the first key that holds a string, and `path`
    // is null after it if none does.
    if ((path = string_member(args, key))) break;
  }
  const std::string lower = unicode::to_lower(name);
  // Only the first line's arguments count for the summary and the pending file; later lines of the
  // step go straight to the "DONE" check.
  if (state.seen_calls.insert(id).second) {
    flush_text(state, out);
    std::string summary;
    if (path) {
      summary = *path;
    } else if (const std::string* command = string_member(args, "CommandLine")) {
      summary = "$ " + *command;
    } else {
      summary = value_text(args);
    }
    // The name is matched by part and in lower case, so "WriteFile" counts as a write.
    const bool writes = lower.find("write") != std::string::npos;
    if ((writes || lower.find("edit") != std::string::npos || lower.find("replace") != std::string::npos) && path)
      state.pending_files[id] = {name, *path, exists_now(state, *path)};
    // A write with a known path is shown by that path alone, without its other arguments.
    const Ordered shown = writes && path ? Ordered{{"path", *path}} : args;
    out.push_back(tool_call_event(id, name, shown, cut(summary, 200)));
  }
  if (string_or(s, "state", "") != "DONE") return;
  const Ordered* error = member(tool, "error");
  // An `error` that is present but null means that there was none.
  const bool ok = !error || error->is_null();
  std::string text;
  if (ok) {
    text = string_or(tool, "output", "");
  } else if (const std::string* m = string_member(*error, "message")) {
    text = *m;
  } else {
    text = value_text(error);
  }
  end_call(state, id, ok, result_summary(text, ok), cut(text, 4000), out, true);
}

}  // namespace

void parse_grok(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string type = string_or(line, "type", "");
  if (type == "text") {
    // Pieces are only collected here; a tool call, an error or the end flushes them.
    if (const std::string* data = string_member(line, "data")) state.text_buffer += *data;
  } else if (type == "error") {
    // The answer so far is shown before the error that cut it off.
    flush_text(state, out);
    report_error(state, cut(value_text(member(line, "message")), 1500), out);
  } else if (type == "end") {
    grok_end(state, line, out);
  } else if (type == "tool_call") {
    grok_tool_call(state, line, out);
  } else if (type == "tool_call_update") {
    grok_tool_update(state, line, out);
  }
}

void parse_antigravity(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string type = string_or(line, "event", "");
  if (type == "init") {
    // The model sits one level down, in the member `init`.
    state.model = string_or(member_or_null(line, "init"), "model", "");
    out.push_back(note_event(session_note(state.model)));
  } else if (type == "result") {
    agy_result(state, line, out);
  } else if (type == "step_update") {
    agy_step(state, line, out);
  }
}

}  // namespace mv::cli
