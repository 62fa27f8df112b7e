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

enum class AccessMode { read_only, ask, auto_ };

const char* access_id(AccessMode m);  // "read_only", "ask", "auto"
// The mode named by an id string; nullopt for any other text (case counts).
std::optional<AccessMode> access_variant_id(std::string_view id);
AccessMode access_from_json(const json::Ordered& v);  // throws json::DecodeError

enum class Harness { wren, claude, codex, gemini, cursor, opencode, grok, antigravity };

const char* harness_id(Harness h);  // "wren", "claude", ...
std::optional<Harness> harness_variant_id(std::string_view id);
Harness harness_from_json(const json::Ordered& v);  // throws json::DecodeError

// The ids above as record members read and write them.
inline const char* json_id(AccessMode m) { return access_id(m); }
inline AccessMode json_enum(const json::Ordered& v, AccessMode*) { return access_from_json(v); }
inline const char* json_id(Harness h) { return harness_id(h); }
inline Harness json_enum(const json::Ordered& v, Harness*) { return harness_from_json(v); }

// The document-library collections offered to a run, by id (by name in configs stored earlier);
// an empty list stands for every indexed one.
struct AgentLibrary {
  std::vector<std::string> collections;

  json::Ordered to_json() const;
  static AgentLibrary from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(AgentLibrary, (), (collections))
constexpr json::Form json_form(const AgentLibrary*) { return {.defaulted = "collections"}; }

// ---- the run configuration ------------------------------------------------------------------

struct AgentConfig {
  std::string project_path;
  std::string model;
  std::string objective;
  AccessMode access = AccessMode::read_only;
  bool think = false;
  std::uint32_t max_steps = 40;
  std::optional<std::string> image_model;
  std::optional<AgentLibrary> library;
  Harness harness = Harness::wren;
  std::vector<std::string> skills;
  bool claude_setup = false;
  bool mcp = false;
  bool own_branch = false;
  std::optional<AccessMode> access_before_switch;
  bool auto_free = false;
  bool web = false;

  // The stored form: image_model, library and access_before_switch only when set, auto_free
  // only when true.
  json::Ordered to_json() const;
  std::string serialize() const;
  static AgentConfig from_json(const json::Ordered& v);
  static Result<AgentConfig> deserialize(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (),
                      (project_path, model, objective, access, think, max_steps, image_model, library, harness,
                       skills, claude_setup, mcp, own_branch, access_before_switch, auto_free, web))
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
  std::string kind;
  std::string name;
  std::string detail;
  std::uint64_t tokens = 0;

  json::Ordered to_json() const;
  static ContextItem from_json(const json::Ordered& v);
};
BOOST_DESCRIBE_STRUCT(ContextItem, (), (kind, name, detail, tokens))

namespace event {
struct Status {
  std::string state;
};
struct Thinking {
  std::string text;
};
struct AssistantText {
  std::string text;
};
struct ToolCall {
  std::string call_id;
  std::string name;
  json::Value args;  // written with its object members sorted by name
  std::string summary;
};
struct ToolResult {
  std::string call_id;
  bool ok = false;
  std::string summary;
  std::string output;
};
struct ApprovalRequest {
  std::string approval_id;
  std::string tool;
  json::Value args;
  std::string preview;
};
struct ApprovalResolved {
  std::string approval_id;
  bool allowed = false;
};
struct FileChanged {
  std::string path;
  std::string kind;
};
struct Note {
  std::string text;
};
struct Context {
  std::vector<ContextItem> items;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> window;
  std::string note;
};
struct Error {
  std::string message;
};
struct Done {
  std::string summary;
  std::uint32_t steps = 0;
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

struct AgentEvent {
  using Variant = std::variant<event::Status, event::Thinking, event::AssistantText, event::ToolCall,
                               event::ToolResult, event::ApprovalRequest, event::ApprovalResolved,
                               event::FileChanged, event::Note, event::Context, event::Error, event::Done>;
  Variant v;

  AgentEvent() = default;
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, AgentEvent>)
  AgentEvent(E e) : v(std::move(e)) {}  // NOLINT: an event is made from its variant

  // The tag: "status", "thinking", ... "done".
  const char* type() const;
  template <class E>
  const E* as() const {
    return std::get_if<E>(&v);
  }
  template <class E>
  E* as() {
    return std::get_if<E>(&v);
  }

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
bool is_final_state(std::string_view state);

// ---- the summary ------------------------------------------------------------------------------

struct AgentSessionSummary {
  std::string id;
  std::string objective;
  std::string model;
  std::string project_path;
  AccessMode access = AccessMode::read_only;
  std::string state;
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::string started_at;
  std::optional<std::string> last_action;
  Harness harness = Harness::wren;
  std::optional<std::string> resumed_from;
  std::optional<std::string> resumed_into;
  std::string stage;

  json::Ordered to_json() const;
  std::string serialize() const;
  static AgentSessionSummary from_json(const json::Ordered& v);
  static Result<AgentSessionSummary> deserialize(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(AgentSessionSummary, (),
                      (id, objective, model, project_path, access, state, steps, tool_calls, started_at,
                       last_action, harness, resumed_from, resumed_into, stage))
constexpr json::Form json_form(const AgentSessionSummary*) {
  return {.defaulted = "stage", .defaulted_if_absent = "harness"};
}

// Adds one to a 32-bit counter, staying at its maximum instead of wrapping to 0.
inline std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// ---- stored forms -----------------------------------------------------------------------------

// One event of a run with the time it was recorded (RFC 3339).
struct StoredEvent {
  std::string at;
  AgentEvent event;

  json::Ordered to_json() const;  // {"at", "event"}
};
BOOST_DESCRIBE_STRUCT(StoredEvent, (), (at, event))

// A file's state before a run first changed it.
struct Checkpoint {
  std::string rel;                      // the path inside the project
  std::filesystem::path abs;            // the full path
  std::optional<std::string> original;  // the bytes; absent when the file did not exist
  bool too_large = false;               // the original was too large to keep
  std::vector<std::filesystem::path> created_dirs;
};

// The longest string kept in stored tool arguments, in characters.
inline constexpr std::size_t kStoredArgChars = 4096;

// Cuts every string inside v (at any depth, object keys left alone) that is longer than 4096
// characters to its first 4096 followed by "…[truncated]".
void cap_json_strings(json::Value& v);

}  // namespace mv::runs
