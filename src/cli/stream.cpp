/*
 * Turns the output lines of an agent tool into run events. parse_stream repairs the encoding,
 * drops blank lines and, for harnesses on the shared table, lets quick_message_line try the text
 * first; then it parses JSON. Text that is not a JSON object goes to plain_line, while an object
 * is redacted in place before its dialect's reader sees it. What spans lines lives in one
 * CliStreamState, so lines must arrive in output order. finish_stream comes last and releases the
 * buffered text and the errors that were held back until the outcome was known.
 */
#include "cli/stream.hpp"

#include <filesystem>

#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace fs = std::filesystem;
namespace event = runs::event;

// ---- JSON conventions ------------------------------------------------------------------------

const Ordered* member(const Ordered& o, std::string_view key) {
  // A value that is not an object simply has no members, so callers may pass JSON of unknown
  // shape. The returned pointer points into o and is good only while o stays alive and unchanged.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Null both for an absent key and for a value of another type, so callers need one test.
const std::string* string_member(const Ordered& o, std::string_view key) {
  const Ordered* v = member(o, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string string_or(const Ordered& o, std::string_view key, std::string_view fallback) {
  const std::string* s = string_member(o, key);
  return s ? *s : std::string(fallback);
}

std::optional<std::uint64_t> count_if_any(const Ordered& o, std::string_view key) {
  return json::count_of(member(o, key));
}

// Folds "no count" into 0; code that must tell the two apart uses count_if_any, as set_turns does.
std::uint64_t count_member(const Ordered& o, std::string_view key) { return count_if_any(o, key).value_or(0); }

std::optional<double> number_member(const Ordered& o, std::string_view key) {
  const Ordered* v = member(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Ordered member_or_null(const Ordered& o, std::string_view key) {
  const Ordered* v = member(o, key);
  return v ? *v : Ordered(nullptr);
}

bool is_object(const Ordered* v) { return v && v->is_object(); }

// A string comes back without its JSON quotes, anything else as JSON text: "a" gives a, [1] gives
// [1]. Missing and null both give the empty string.
std::string value_text(const Ordered* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return json::write(*v);
}

std::string cut(std::string_view text, std::size_t n) { return unicode::truncate(text, n); }

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

std::string first_line(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    // Without a further newline nl is npos and substr takes all the rest, so the last line needs
    // no case of its own.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) return cut(unicode::trim(line), 120);
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
}

std::string result_summary(std::string_view text, bool ok) {
  std::string s = first_line(text);
  if (s.empty()) s = ok ? "done" : "failed";
  return s;
}

runs::AgentEvent tool_call_event(std::string call_id, std::string name, const Ordered& args, std::string summary) {
  return event::ToolCall{std::move(call_id), std::move(name), json::to_sorted(args), std::move(summary)};
}

runs::AgentEvent tool_result_event(std::string call_id, bool ok, std::string summary, std::string output) {
  return event::ToolResult{std::move(call_id), ok, std::move(summary), std::move(output)};
}

runs::AgentEvent note_event(std::string text) { return event::Note{std::move(text)}; }

std::string session_note(std::string_view model) {
  return "Session ready · model " + std::string(model.empty() ? std::string_view("default") : model);
}

void set_turns(CliStreamState& state, const Ordered& o, std::string_view key) {
  // A line without a count keeps the earlier number. A count too large is held at UINT32_MAX, as a
  // bare cast would wrap 4294967296 to 0.
  if (auto n = count_if_any(o, key)) state.turns = *n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*n);
}

// ---- paths -------------------------------------------------------------------------------------

namespace {

// The components of a path, without the empty one a trailing "/" leaves.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : fs::path(path)) {
    std::string s = c.string();
    // "./src/" yields just "src". An absolute path keeps "/" as its first component, so "/a" and
    // "a" stay different, and ".." is kept for has_dot_dot to find.
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

bool has_dot_dot(std::string_view path) {
  for (const auto& c : components(path))
    if (c == "..") return true;
  return false;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing entry. An error
  // while looking counts as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Compares whole components, so "/work/app2" is not inside "/work/app", which a plain prefix test
// would claim. "/work/app/src/a.c" gives "src/a.c", and the root itself gives "". Nothing is
// resolved on disk and ".." is not folded, so report_file_change rules out ".." before it calls
// this.
std::optional<std::string> inside_root(std::string_view root, std::string_view path) {
  if (root.empty()) return std::nullopt;
  const auto r = components(root);
  const auto p = components(path);
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

bool exists_under_root(const CliStreamState& state, std::string_view path) {
  // The "/" operator lets an absolute right-hand path replace the left one, so an absolute path is
  // looked up as it stands.
  return !path.empty() && entry_exists(fs::path(state.project_root) / fs::path(path));
}

bool exists_now(const CliStreamState& state, std::string_view path) {
  // The second lookup takes a relative path from the process's own working directory.
  return exists_under_root(state, path) || (!path.empty() && entry_exists(fs::path(path)));
}

void report_file_change(CliStreamState& state, std::string_view path, std::string_view kind, Events& out) {
  const auto outside = [&] {
    out.push_back(note_event(std::string(display_name(state.harness)) +
                             " wrote a file outside the project: " + std::string(path)));
  };
  // Any ".." component makes the path count as outside, even if it would lead back in, because
  // inside_root compares text only.
  if (has_dot_dot(path)) return outside();
  if (is_absolute(path)) {
    auto rest = inside_root(state.project_root, path);
    // An empty rest means the path is the root itself, which is no file of the project. With root
    // "/w", "/w/a.c" is reported as "a.c" and "/w" as outside.
    if (!rest || rest->empty()) return outside();
    out.push_back(event::FileChanged{unicode::lossy(*rest), std::string(kind)});
    return;
  }
  out.push_back(event::FileChanged{std::string(path), std::string(kind)});
}

std::optional<PendingFileChange> take_pending(CliStreamState& state, const std::string& id) {
  auto it = state.pending_files.find(id);
  if (it == state.pending_files.end()) return std::nullopt;
  // Moved out before the erase destroys the entry. Since the entry is gone afterwards, a second
  // end for the same id reports nothing.
  PendingFileChange p = std::move(it->second);
  state.pending_files.erase(it);
  return p;
}

void end_pending(CliStreamState& state, const std::string& id, bool ok, Events& out, bool must_exist) {
  // Taken before ok is looked at, so a failed call leaves no open entry behind either. An unknown
  // id ends quietly here.
  const auto p = take_pending(state, id);
  if (!p || !ok) return;
  if (must_exist && !exists_under_root(state, p->path)) return;
  report_file_change(state, p->path, p->flag ? "modified" : "created", out);
}

// ---- shared state rules ------------------------------------------------------------------------

void flush_text(CliStreamState& state, Events& out) {
  // The pieces were redacted one by one; a secret split across pieces is caught here.
  std::string text = redact::secrets(state.text_buffer);
  // Emptied before the blank test, so whitespace alone is dropped instead of leading the next
  // text, and last_text keeps the earlier answer.
  state.text_buffer.clear();
  if (blank(text)) return;
  state.last_text = text;
  out.push_back(event::AssistantText{std::move(text)});
}

void report_error(CliStreamState& state, std::string message, Events& out) {
  // Set before the repeat test, because finish_stream relies on it even when nothing new is shown.
  // Only a repeat of the latest message is held back: A, A, B, A shows A, B, A.
  state.error_reported = true;
  if (message == state.last_error) return;
  state.last_error = message;
  out.push_back(event::Error{std::move(message)});
}

// ---- redaction -----------------------------------------------------------------------------------

// Every string value: the readers then cut, join and show only redacted text, and a secret is
// never cut short before it could be recognised.
namespace {
template <class J>
void redact_tree(J& v) {
  // One template serves both JSON types. Iterating an object visits its values, so keys stay as
  // they are and numbers, booleans and null pass through untouched.
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    s = redact::secrets(s);
  } else if (v.is_structured()) {
    for (auto& child : v) redact_tree(child);
  }
}
}  // namespace

void redact_strings(Ordered& v) { redact_tree(v); }
void redact_strings(json::Value& v) { redact_tree(v); }

// ---- the line reader ---------------------------------------------------------------------------

namespace {

// Codex's own stderr chatter about how it was started: that it reads standard input (the null
// device, so nothing), and that `codex exec` refuses approval requests, with its advice on codex's
// own terminal commands. Neither says anything about the run.
bool codex_chatter(CliStreamState& state, std::string_view line) {
  if (line.starts_with("Reading additional input from stdin")) return true;
  if (line.starts_with("WARNING: This thread is configured to ask a human for approval")) {
    state.in_codex_notice = true;
    return true;
  }
  // Advice lines are swallowed only while they follow the notice directly; the first other line
  // ends it, so a later "- To " line from the run is shown.
  if (state.in_codex_notice && line.starts_with("- To ")) return true;
  state.in_codex_notice = false;
  return false;
}

void plain_line(CliStreamState& state, std::string_view raw, Events& out) {
  if (state.harness == Harness::codex && codex_chatter(state, raw)) return;
  // The redactor carries state from line to line, so lines have to pass through it in order,
  // including those that yield nothing to show.
  auto redacted = state.plain_lines.line(raw);
  if (!redacted) return;  // inside a key whose first line stood for it
  const std::string line = std::move(*redacted);
  state.recent_lines.push_back(cut(line, 300));
  // One line is added per call, so removing one from the front is enough to hold the limit.
  if (state.recent_lines.size() > kRecentLines) state.recent_lines.erase(state.recent_lines.begin());
  const std::string lower = unicode::to_lower(line);
  if (state.harness == Harness::antigravity &&
      (lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos)) {
    out.push_back(note_event("Antigravity refused an action: " + cut(line, 480)));
  } else {
    out.push_back(note_event(cut(line, 500)));
  }
}

void shared_error(CliStreamState& state, const Ordered& o, Events& out) {
  // Only "info" and "warning" become notes and leave error_reported alone; a missing or unknown
  // severity counts as an error.
  const std::string* severity = string_member(o, "severity");
  if (severity && (*severity == "info" || *severity == "warning")) {
    out.push_back(note_event(cut(value_text(member(o, "message")), 500)));
    return;
  }
  const Ordered* m = member(o, "message");
  if (!m || m->is_null()) m = member(o, "error");
  report_error(state, cut(value_text(m), 1500), out);
}

// The table Claude Code, Codex and Gemini CLI share: whichever of them runs, every row applies.
void combined(CliStreamState& state, const Ordered& o, Events& out) {
  // An object without a string "type", or with one that no branch names, produces no events.
  const std::string* type_p = string_member(o, "type");
  if (!type_p) return;
  const std::string& type = *type_p;
  if (type == "system") {
    if (string_or(o, "subtype", "") == "init") parse_claude_init(state, o, out);
  } else if (type == "assistant") {
    parse_message(state, o, out);
  } else if (type == "user") {
    parse_tool_results(state, o, out);
  } else if (type == "result") {
    // Two dialects use "result". A subtype that is present and not null decides for parse_result;
    // without one, a string status, as in {"type":"result","status":"ok"}, selects the Gemini
    // reader.
    const Ordered* sub = member(o, "subtype");
    if ((!sub || sub->is_null()) && string_member(o, "status")) parse_gemini_result(state, o, out);
    else parse_result(state, o, out);
  } else if (type == "init") {
    parse_gemini_init(state, o, out);
  } else if (type == "message") {
    append_gemini_text(state, o);
  } else if (type == "tool_use") {
    parse_gemini_tool(state, o, out);
  } else if (type == "tool_result") {
    parse_gemini_tool_result(state, o, out);
  } else if (type == "error" && state.harness == Harness::codex) {
    // Tested ahead of the general "error" branch, which would otherwise take Codex's lines to
    // shared_error.
    parse_codex_error(state, o, out);
  } else if (type == "error") {
    shared_error(state, o, out);
  } else if (type == "turn.completed" || type == "turn.failed") {
    parse_codex_turn(state, type, o, out);
  } else if (type.starts_with("item.")) {
    const Ordered* item = member(o, "item");
    if (is_object(item)) parse_codex_item(state, type, *item, out);
  }
}

}  // namespace

Events parse_stream(CliStreamState& state, std::string_view raw) {
  Events out;
  parse_stream(state, raw, out);
  return out;
}

void parse_stream(CliStreamState& state, std::string_view raw, Events& out) {
  // A tool may print bytes that are not UTF-8: they are read as U+FFFD, never passed on.
  std::string decoded;
  // line may come to view decoded, which is therefore declared outside the if so that it outlives
  // the view.
  std::string_view line = raw;
  if (!unicode::is_valid(raw)) {
    decoded = unicode::lossy(raw);
    line = decoded;
  }
  const std::string_view trimmed = unicode::trim(line);
  if (trimmed.empty()) return;
  // The harnesses named here have readers of their own. The list must match the cases of the
  // switch below, whose default is the shared table.
  const bool combined_table = state.harness != Harness::cursor && state.harness != Harness::opencode &&
                              state.harness != Harness::grok && state.harness != Harness::antigravity;
  if (combined_table)
    if (quick_message_line(state, trimmed, out)) return;
  auto parsed = json::parse(trimmed);
  // Valid JSON that is no object, such as a bare 42 or an array, is handled as a plain line too.
  if (!parsed || !parsed->is_object()) {
    plain_line(state, trimmed, out);
    return;
  }
  Ordered& o = *parsed;
  redact_strings(o);
  switch (state.harness) {
    case Harness::cursor: parse_cursor(state, o, out); break;
    case Harness::opencode: parse_opencode(state, o, out); break;
    case Harness::grok: parse_grok(state, o, out); break;
    case Harness::antigravity: parse_antigravity(state, o, out); break;
    default: combined(state, o, out); break;
  }
}

Events finish_stream(CliStreamState& state) {
  Events out;
  // The order matters: this flush may set last_text, and a turn error reported next sets
  // error_reported; the retry test below reads both.
  flush_text(state, out);
  if (!state.turn_errors.empty()) {
    // Only the latest turn error is reported as the run's error. It is copied out before the clear
    // destroys it.
    std::string last = state.turn_errors.back();
    state.turn_errors.clear();
    report_error(state, std::move(last), out);
  }
  if (!state.retry_error.empty() && state.last_text.empty() && !state.error_reported)
    report_error(state, std::move(state.retry_error), out);
  // Leaves the string empty in either case: the test may have failed, and a moved-from string has
  // no promised content.
  state.retry_error.clear();
  return out;
}

}  // namespace mv::cli
