// Gemini CLI's lines: "init", "message" (the answer in pieces), "tool_use", "tool_result" and
// "result"; its "error" lines go to the shared rule. A file written outside the project gets a
// note of Gemini's own.
#include "base/unicode.hpp"
#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace event = runs::event;

void parse_gemini_init(CliStreamState& state, const Ordered& line, Events& out) {
  state.model = string_or(line, "model", "");
  out.push_back(note_event(session_note(state.model)));
}

// Only gathers: the pieces "Hel" and "lo" wait in the buffer as "Hello" until a tool call or the
// result flushes them. Lines of other roles are left out of the answer.
void append_gemini_text(CliStreamState& state, const Ordered& line) {
  if (string_or(line, "role", "") != "assistant") return;
  if (const std::string* c = string_member(line, "content")) state.text_buffer += *c;
}

void parse_gemini_tool(CliStreamState& state, const Ordered& line, Events& out) {
  // Text that came before the call has to be shown before it.
  flush_text(state, out);
  const std::string id = string_or(line, "tool_id", "");
  const std::string name = string_or(line, "tool_name", "Tool");
  const Ordered params = member_or_null(line, "parameters");
  if (name == "replace" || name == "write_file") {
    if (const std::string* path = string_member(params, "file_path")) {
      // Here the flag says that the file belongs to the project, while the Cursor and Grok parsers
      // keep in the same place whether the file existed. It starts true and is cleared for an
      // absolute path that inside_root does not place below the root; a relative path stays as
      // given.
      PendingFileChange p{name, *path, true};
      if (auto rest = inside_root(state.project_root, *path); rest && !rest->empty()) p.path = *rest;
      else p.flag = path->empty() || path->front() != '/';
      state.pending_files[id] = std::move(p);
    }
  }
  std::string summary;
  // The order decides: a search with both `path` and `pattern` is summed up by its path. Empty
  // strings are passed over.
  for (const char* key : {"file_path", "absolute_path", "dir_path", "path", "pattern", "query", "url"}) {
    const std::string* v = string_member(params, key);
    if (v && !v->empty()) {
      summary = cut(*v, 200);
      break;
    }
  }
  if (summary.empty()) {
    const std::string* command = string_member(params, "command");
    summary = name == "run_shell_command" && command ? "$ " + *command : cut(value_text(params), 200);
  }
  out.push_back(tool_call_event(id, name, params, std::move(summary)));
}

void parse_gemini_tool_result(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string id = string_or(line, "tool_id", "");
  // A missing status counts as a failure.
  const bool ok = string_or(line, "status", "") == "success";
  std::string text;
  // An empty output does not hide the error's message.
  if (const std::string* o = string_member(line, "output"); o && !o->empty()) {
    text = *o;
  } else if (const Ordered* err = member(line, "error")) {
    text = string_or(*err, "message", "");
  }
  out.push_back(tool_result_event(id, ok, result_summary(text, ok), cut(text, 4000)));
  // Asked for on failure too, but only a successful call goes on to report a file.
  const auto p = take_pending(state, id);
  if (!p || !ok) return;
  if (!p->flag) {
    out.push_back(note_event("Gemini wrote a file outside the project: " + p->path));
    return;
  }
  // The result has no field for this, so the reply's wording decides: "Created" is lowered to
  // "created" and contains "creat". A `replace` is always a modification.
  const bool created = p->name == "write_file" && unicode::to_lower(text).find("creat") != std::string::npos;
  out.push_back(event::FileChanged{p->path, created ? "created" : "modified"});
}

void parse_gemini_result(CliStreamState& state, const Ordered& line, Events& out) {
  flush_text(state, out);
  // The general message is left out when an error was already reported, so it does not follow a
  // more exact one.
  if (string_or(line, "status", "") != "success" && !state.error_reported)
    report_error(state, "Gemini CLI stopped with an error.", out);
  const Ordered* stats = member(line, "stats");
  if (!is_object(stats)) return;
  // The number of tool calls stands for the turns.
  set_turns(state, *stats, "tool_calls");
  CliUsage u;
  u.input_tokens = count_member(*stats, "input_tokens");
  u.output_tokens = count_member(*stats, "output_tokens");
  u.from_gemini = true;
  state.usage.push_back(u);
  out.push_back(note_event("Usage: " + std::to_string(u.input_tokens) + " tokens in, " +
                           std::to_string(u.output_tokens) + " out"));
}

}  // namespace mv::cli
