#pragma once
// The dialect readers behind parse_stream, and the small JSON and text rules they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cli/stream.hpp"

namespace mv::cli {

using json::Ordered;

// ---- JSON conventions: members matched exactly; a missing or mistyped member falls back ----

const Ordered* member(const Ordered& o, std::string_view key);
// The member when it holds a string.
const std::string* string_member(const Ordered& o, std::string_view key);
std::string string_or(const Ordered& o, std::string_view key, std::string_view fallback);
// A non-negative integer, else 0.
std::uint64_t count_member(const Ordered& o, std::string_view key);
// A non-negative integer, or nothing.
std::optional<std::uint64_t> count_if_any(const Ordered& o, std::string_view key);
std::optional<double> number_member(const Ordered& o, std::string_view key);
// The member, or null.
Ordered member_or_null(const Ordered& o, std::string_view key);
bool is_object(const Ordered* v);

// "" for null or missing, the string itself, otherwise compact JSON.
std::string value_text(const Ordered* v);
inline std::string value_text(const Ordered& v) { return value_text(&v); }

// The first n characters.
std::string cut(std::string_view text, std::size_t n);
bool blank(std::string_view text);

// First line of the text, else "done" or "failed".
std::string result_summary(std::string_view text, bool ok);

runs::AgentEvent tool_call_event(std::string call_id, std::string name, const Ordered& args, std::string summary);
runs::AgentEvent tool_result_event(std::string call_id, bool ok, std::string summary, std::string output);
runs::AgentEvent note_event(std::string text);

// Whether project_root joined with the path (or the path on its own) names an existing entry.
bool exists_now(const CliStreamState& state, std::string_view path);
// Whether project_root joined with the path names an existing entry.
bool exists_under_root(const CliStreamState& state, std::string_view path);
// The path relative to the root when it lies under it (compared component by component).
std::optional<std::string> inside_root(std::string_view root, std::string_view path);
// Removes and returns the pending file change of a call id.
std::optional<PendingFileChange> take_pending(CliStreamState& state, const std::string& id);
// After a call's result: removes its pending entry and, on success, reports the change ("modified"
// when the file existed at the start, else "created"); with `must_exist` only when the file is
// there now.
void end_pending(CliStreamState& state, const std::string& id, bool ok, Events& out, bool must_exist = false);
void set_turns(CliStreamState& state, const Ordered& o, std::string_view key);

// "Session ready · model {model or default}"
std::string session_note(std::string_view model);

// ---- readers ----

// Every string value of a parsed line redacted (member names stay).
void redact_strings(Ordered& v);
void redact_strings(json::Value& v);

// Claude Code's assistant lines of text, thinking and tool-call blocks and its user lines of
// tool results with text content, read in one scan without building the line's tree (only a
// call's input is parsed): the same events as the readers below. Nothing when the line needs
// the full reader (another type, a call whose input is not an object, a result of parts, ten
// blocks or more, not JSON). Adds the events to out; false (and out as it was) when the line
// needs the full reader.
bool quick_message_line(CliStreamState& state, std::string_view line, Events& out);

void parse_claude_init(CliStreamState& state, const Ordered& line, Events& out);
void parse_message(CliStreamState& state, const Ordered& line, Events& out);
// A successful result of a file tool remembered by parse_message reports its file.
void parse_tool_results(CliStreamState& state, const Ordered& line, Events& out);
void parse_result(CliStreamState& state, const Ordered& line, Events& out);

void parse_codex_turn(CliStreamState& state, std::string_view type, const Ordered& line, Events& out);
void parse_codex_item(CliStreamState& state, std::string_view type, const Ordered& item, Events& out);
// A top-level {"type":"error"} line of Codex.
void parse_codex_error(CliStreamState& state, const Ordered& line, Events& out);

void parse_gemini_init(CliStreamState& state, const Ordered& line, Events& out);
void append_gemini_text(CliStreamState& state, const Ordered& line);
void parse_gemini_tool(CliStreamState& state, const Ordered& line, Events& out);
void parse_gemini_tool_result(CliStreamState& state, const Ordered& line, Events& out);
void parse_gemini_result(CliStreamState& state, const Ordered& line, Events& out);

void parse_cursor(CliStreamState& state, const Ordered& line, Events& out);
void parse_opencode(CliStreamState& state, const Ordered& line, Events& out);
void parse_grok(CliStreamState& state, const Ordered& line, Events& out);
void parse_antigravity(CliStreamState& state, const Ordered& line, Events& out);

}  // namespace mv::cli
