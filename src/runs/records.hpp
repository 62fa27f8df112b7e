#pragma once
// The records of an agent run and their JSON forms: the configuration a run starts from
// (AgentConfig with its AccessMode, Harness and AgentLibrary), one step of a run (AgentEvent,
// twelve variants), the run's headline (AgentSessionSummary), a timed event as the run keeps and
// stores it (StoredEvent) and a file's state before the run changed it (Checkpoint).
//
// Writers put members out in each record's fixed field order (json::Ordered). Readers are
// strict: members in any order, unknown members skipped, a member given twice refused (when
// reading text), a required member missing refused, integers checked against their width.
// Failures throw json::DecodeError inside from_json; deserialize() turns them into a Result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace mv::runs {

// ---- access modes and harnesses -------------------------------------------------------------

// What a run may do to the project: only read it, write after asking, or write without asking.
enum class AccessMode { read_only, ask, auto_ };

const char* access_id(AccessMode m);  // "read_only", "ask", "auto"; a static text
// The mode named by an id string; nullopt for any other text (case counts).
std::optional<AccessMode> access_variant_id(std::string_view id);
// Reads an id string; throws json::DecodeError for another value (naming the variants).
AccessMode access_from_json(const json::Ordered& v);

// The agent that does the work: the built-in one (wren) or a command-line tool.
enum class Harness { wren, claude, codex, gemini, cursor, opencode, grok, antigravity };

const char* harness_id(Harness h);  // "wren", "claude", ...; a static text
// The harness named by an id string; nullopt for any other text (case counts).
std::optional<Harness> harness_variant_id(std::string_view id);
// Reads an id string; throws json::DecodeError for another value (naming the variants).
Harness harness_from_json(const json::Ordered& v);

// The ids above as record members read and write them.
inline const char* json_id(AccessMode m) { return access_id(m); }
inline AccessMode json_enum(const json::Ordered& v, AccessMode*) { return access_from_json(v); }
inline const char* json_id(Harness h) { return harness_id(h); }
inline Harness json_enum(const json::Ordered& v, Harness*) { return harness_from_json(v); }

// The document-library collections offered to a run, by id (by name in configs stored earlier);
// an empty list stands for every indexed one.
struct AgentLibrary {
  std::vector<std::string> collections;  // ids (names in older configs); empty: all indexed

  // The record's form; from_json throws json::DecodeError.
  json::Ordered to_json() const;
  static AgentLibrary from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(AgentLibrary, (), (collections))
constexpr json::Form json_form(const AgentLibrary*) { return {.defaulted = "collections"}; }

// ---- the run configuration ------------------------------------------------------------------

// What a run starts from, as the page asked for it and as it is stored with the run; fixed once
// the run starts (LiveRun::config). A continued run starts from a changed copy.
struct AgentConfig {
  std::string project_path;  // the folder as the user chose it (the run works in its canonical form)
  std::string model;         // the model id; empty for a harness's signed-in account
  std::string objective;     // the whole prompt, follow-up requests and continuation record included
  AccessMode access = AccessMode::read_only;
  bool think = false;                      // the built-in agent asks the model to think (where it can)
  std::uint32_t max_steps = 40;            // the built-in agent's step limit; 0 counts as 40
  std::optional<std::string> image_model;  // the model the built-in agent's image tool uses
  std::optional<AgentLibrary> library;     // absent: no document search offered
  Harness harness = Harness::wren;
  std::vector<std::string> skills;  // names of the skills offered to the built-in agent
  bool claude_setup = false;        // claude runs with the user's own setup (no restricted/safe mode)
  bool mcp = false;                 // the enabled tool servers are offered to the run
  bool own_branch = false;          // the run works in a branch copy of its own
  // The built-in agent's access, kept while a harness switch made "ask" into "auto", so a switch
  // back restores it.
  std::optional<AccessMode> access_before_switch;
  bool auto_free = false;  // on a rate limit the built-in agent switches to another free model
  bool web = false;        // the run may use web tools

  // The stored form: image_model, library and access_before_switch only when set, auto_free
  // only when true.
  json::Ordered to_json() const;
  std::string serialize() const;
  static AgentConfig from_json(const json::Ordered& v);
  static Result<AgentConfig> deserialize(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (),
                      (project_path, model, objective, access, think, max_steps, image_model, library, harness, skills,
                       claude_setup, mcp, own_branch, access_before_switch, auto_free, web))
// Files written before a member existed lack it: those members read as their defaults. A
// harness given as null is still refused.
constexpr json::Form json_form(const AgentConfig*) {
  return {.defaulted = "think max_steps skills claude_setup mcp own_branch auto_free web",
          .defaulted_if_absent = "harness",
          .omitted = "image_model library access_before_switch auto_free"};
}

// ---- events -----------------------------------------------------------------------------------

// One line of a context event.
struct ContextItem {
  std::string kind;          // what part of the prompt: e.g. "system", "objective", "skill", "flags"
  std::string name;          // what is shown for it
  std::string detail;        // a longer line, may be empty
  std::uint64_t tokens = 0;  // its estimated share of the prompt

  // The record's form; from_json throws json::DecodeError.
  json::Ordered to_json() const;
  static ContextItem from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(ContextItem, (), (kind, name, detail, tokens))

// The twelve kinds of event, each written as {"type": tag, members...}.
namespace event {
// The run's state changed to one of the six run states (kRunning ...).
struct Status {
  std::string state;
};
// The model's reasoning text, as it came.
struct Thinking {
  std::string text;
};
// The model's answer text, as it came.
struct AssistantText {
  std::string text;
};
// A tool call the agent makes; its result follows as a ToolResult with the same call_id.
struct ToolCall {
  std::string call_id;  // unique within the run
  std::string name;     // the tool's name as the agent knows it
  json::Value args;     // written with its object members sorted by name; the store cuts long strings
  std::string summary;  // one line for the timeline
};
// The outcome of a tool call.
struct ToolResult {
  std::string call_id;  // the call's
  bool ok = false;      // the tool did what was asked
  std::string summary;  // one line for the timeline
  std::string output;   // what the agent was given back
};
// The run asks the user's leave for a tool call (request_approval).
struct ApprovalRequest {
  std::string approval_id;  // answered by ApprovalResolved with the same id
  std::string tool;
  json::Value args;
  std::string preview;  // what the user is shown
};
// The user's answer to an approval (or "no" at a stop).
struct ApprovalResolved {
  std::string approval_id;
  bool allowed = false;
};
// A file the run changed.
struct FileChanged {
  std::string path;  // as the agent or git named it, project-relative where the run could tell
  std::string kind;  // e.g. "modified", "created"
};
// A line for the user that is not the model's (an undo's, a start-up repair's, a launch note).
struct Note {
  std::string text;
};
// What the model's prompt holds, by part.
struct Context {
  std::vector<ContextItem> items;
  std::uint64_t total = 0;              // estimated tokens of the whole prompt
  std::optional<std::uint64_t> window;  // the model's context window, when known
  std::string note;                     // a line about the estimate, may be empty
};
// A failure the run shows; a Status "failed" usually follows.
struct Error {
  std::string message;  // a sentence for the user, redacted
};
// The agent finished its work.
struct Done {
  std::string summary;      // its report
  std::uint32_t steps = 0;  // the steps it took
};
BOOST_DESCRIBE_STRUCT(Status, (), (state))
BOOST_DESCRIBE_STRUCT(Thinking, (), (text))
BOOST_DESCRIBE_STRUCT(AssistantText, (), (text))
BOOST_DESCRIBE_STRUCT(ToolCall, (), (call_id, name, args, summary))
BOOST_DESCRIBE_STRUCT(ToolResult, (), (call_id, ok, summary, output))
BOOST_DESCRIBE_STRUCT(ApprovalRequest, (), (approval_id, tool, args, preview))
BOOST_DESCRIBE_STRUCT(ApprovalResolved, (), (approval_id, allowed))
BOOST_DESCRIBE_STRUCT(FileChanged, (), (path, kind))
BOOST_DESCRIBE_STRUCT(Note, (), (text))
BOOST_DESCRIBE_STRUCT(Context, (), (items, total, window, note))
BOOST_DESCRIBE_STRUCT(Error, (), (message))
BOOST_DESCRIBE_STRUCT(Done, (), (summary, steps))
}  // namespace event

// One step of a run: one of the twelve event kinds.
struct AgentEvent {
  // The kinds, in the order of their tags.
  using Variant = std::variant<event::Status, event::Thinking, event::AssistantText, event::ToolCall, event::ToolResult,
                               event::ApprovalRequest, event::ApprovalResolved, event::FileChanged, event::Note,
                               event::Context, event::Error, event::Done>;
  Variant v;

  // A default event is a Status with an empty state.
  AgentEvent() = default;
  template <class E>
  requires(!std::is_same_v<std::decay_t<E>, AgentEvent>) AgentEvent(E e)
      : v(std::move(e)) {}  // NOLINT: an event is made from its variant

  // The tag: "status", "thinking", ... "done"; a static text.
  const char* type() const;
  // The event as kind E, or null when it is another kind; owned by the event.
  template <class E>
  const E* as() const {
    return std::get_if<E>(&v);
  }
  template <class E>
  E* as() {
    return std::get_if<E>(&v);
  }

  // The JSON form; from_json throws json::DecodeError, deserialize gives its sentence (invalid).
  json::Ordered to_json() const;
  std::string serialize() const;
  static AgentEvent from_json(const json::Ordered& v);
  static Result<AgentEvent> deserialize(std::string_view text);
};

// The six run states and which of them end a run.
inline constexpr const char* kRunning = "running";
inline constexpr const char* kWaitingApproval = "waiting_approval";
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kInterrupted = "interrupted";
// Done, failed, stopped and interrupted are final: a status after one is dropped.
bool is_final_state(std::string_view state);

// ---- the summary ------------------------------------------------------------------------------

// A run's headline, as the run list shows it and the store keeps it beside the configuration.
struct AgentSessionSummary {
  std::string id;  // the run's id
  // Copied from the configuration at the start.
  std::string objective;
  std::string model;
  std::string project_path;
  AccessMode access = AccessMode::read_only;
  std::string state;                       // one of the six run states
  std::uint32_t steps = 0;                 // as the last Done said
  std::uint32_t tool_calls = 0;            // saturating
  std::string started_at;                  // RFC 3339
  std::optional<std::string> last_action;  // the newest tool call: "{name} {summary}"
  Harness harness = Harness::wren;
  std::optional<std::string> resumed_from;  // the run this one continues
  std::optional<std::string> resumed_into;  // the run that continues this one
  std::string stage;                        // the meter's stage

  // The JSON form; from_json throws json::DecodeError, deserialize gives its sentence (invalid).
  json::Ordered to_json() const;
  std::string serialize() const;
  static AgentSessionSummary from_json(const json::Ordered& v);
  static Result<AgentSessionSummary> deserialize(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(AgentSessionSummary, (),
                      (id, objective, model, project_path, access, state, steps, tool_calls, started_at, last_action,
                       harness, resumed_from, resumed_into, stage))
constexpr json::Form json_form(const AgentSessionSummary*) {
  return {.defaulted = "stage", .defaulted_if_absent = "harness"};
}

// Adds one to a 32-bit counter, staying at its maximum instead of wrapping to 0.
inline std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// ---- stored forms -----------------------------------------------------------------------------

// One event of a run with the time it was recorded (RFC 3339).
struct StoredEvent {
  std::string at;  // RFC 3339
  AgentEvent event;

  json::Ordered to_json() const;  // {"at", "event"}
};
BOOST_DESCRIBE_STRUCT(StoredEvent, (), (at, event))

// A file's state before a run first changed it.
struct Checkpoint {
  std::string rel;                                  // the path inside the project
  std::filesystem::path abs;                        // the full path
  std::optional<std::string> original;              // the bytes; absent when the file did not exist
  bool too_large = false;                           // the original was too large to keep
  std::vector<std::filesystem::path> created_dirs;  // folders the first write made, outermost first
};

}  // namespace mv::runs
