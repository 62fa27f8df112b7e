#pragma once
// The reader of an agent command-line tool's output: one JSON document per line, in the dialect
// of the tool that runs, turned into the run's events, usage reports and the little state that
// spans lines (streamed text not yet shown, the final answer, the turn count, file-changing calls
// still open, the last error).
//
// The run makes one CliStreamState, hands every line to parse_stream in output order, takes the
// usage reports out of the state after each line, and calls finish_stream once the output has
// ended. Redaction (redact::secrets) is applied to what a line says, once it has been read as
// JSON: to every string value (before any of it is cut), to streamed text as it is shown, and to
// plain lines; so a secret-looking piece never breaks a line's JSON, and a key written with JSON
// escapes is still found.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.hpp"
#include "cli/harness.hpp"
#include "runs/records.hpp"

namespace mv::cli {

// The events of one output line, in order.
using Events = std::vector<runs::AgentEvent>;

// One usage report of a tool, in the order the tool made them. A report with neither flag and no
// label is a Codex one.
struct CliUsage {
  std::optional<double> cost_usd;
  std::optional<std::string> label;  // "OpenCode", "Grok", "Antigravity": tools naming their own provider
  std::uint64_t input_tokens = 0;    // cache reads and writes added in where a tool reports them
  std::uint64_t output_tokens = 0;   // reasoning tokens added in where a tool reports them
  bool from_claude = false;          // Claude Code's (and Cursor's) result line
  bool from_gemini = false;
  bool operator==(const CliUsage&) const = default;
};

// A file-changing tool call that started and has not ended.
struct PendingFileChange {
  std::string name;  // the tool's name as the tool wrote it
  std::string path;
  bool flag = false;  // the file existed at the start (Gemini: the path lies inside the project)
};

// What a run's reader carries from line to line; one per run, used by the run's reading thread
// alone.
struct CliStreamState {
  std::string last_text;                  // the final answer so far
  std::string last_error;                 // the message of the last error shown
  std::vector<std::string> recent_lines;  // the last 8 plain lines, 300 characters each, oldest first
  std::vector<CliUsage> usage;            // reports not yet taken by the run
  std::string model;                      // named by the tool's start line
  std::string text_buffer;                // streamed answer text not yet shown
  std::string project_root;               // the run's work folder
  // Whether a file (as the tool names it) was there before the run; unset: whether it is there
  // when the tool's call is read, which a write that landed first makes "modified".
  std::function<bool(const std::string& path)> existed_before;
  std::set<std::string> seen_calls;
  std::map<std::string, PendingFileChange> pending_files;
  std::uint32_t turns = 0;
  bool local_model = false;     // claude or codex routed to the local runtime
  bool error_reported = false;  // an error was reported (also when a repeat was not shown)
  Harness harness = Harness::claude;
  // Codex error items of the turn under way: shown as notes; the run fails on them only when
  // the output ends before the turn completes.
  std::vector<std::string> turn_errors;
  // The last of Codex's top-level error lines ("Reconnecting… 1/5"): retries it goes on after,
  // so notes; the run fails on it only when the output ends without an answer.
  std::string retry_error;
  // Inside Codex's notice on approvals, whose advice lines follow it.
  bool in_codex_notice = false;
  // The plain lines' redaction, which carries a private key printed over several lines.
  redact::Lines plain_lines;
};

// How many plain lines recent_lines keeps.
inline constexpr std::size_t kRecentLines = 8;

// The events of one output line (bytes that are not UTF-8 read as U+FFFD); never fails.
Events parse_stream(CliStreamState& state, std::string_view line);
// The same, the events added after those out holds.
void parse_stream(CliStreamState& state, std::string_view line, Events& out);
// After the last line: the buffered text, and an error for a Codex error item whose turn never
// completed or for a Codex error line when no answer came.
Events finish_stream(CliStreamState& state);

// Shared by the dialect readers.
void flush_text(CliStreamState& state, Events& out);
void report_error(CliStreamState& state, std::string message, Events& out);
void report_file_change(CliStreamState& state, std::string_view path, std::string_view kind, Events& out);
// The first line of a text that is not blank, trimmed and cut to 120 characters; "" when none.
std::string first_line(std::string_view text);

}  // namespace mv::cli
