#include "runs/records.hpp"

#include <array>
#include <utility>

#include "base/json_append.hpp"
#include "base/unicode.hpp"
#include "runs/event_text.hpp"

namespace mv::runs {

namespace {

using json::DecodeError;
using json::Fields;
using json::Ordered;

constexpr std::array<const char*, 3> kAccessIds = {"read_only", "ask", "auto"};
constexpr std::array<const char*, 8> kHarnessIds = {"wren",     "claude",   "codex", "gemini",
                                                    "cursor",   "opencode", "grok",  "antigravity"};
constexpr std::array<const char*, 12> kEventTags = {
    "status", "thinking", "assistant_text", "tool_call", "tool_result", "approval_request",
    "approval_resolved", "file_changed", "note", "context", "error", "done"};

template <std::size_t N>
std::string one_of(const std::array<const char*, N>& ids) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(ids[i]) + "`";
  }
  return out;
}

// "unknown variant `x`, expected one of `a`, `b`": the failure for an id that names nothing.
template <std::size_t N>
[[noreturn]] void throw_unknown(std::string_view what, std::string_view got, const std::array<const char*, N>& ids) {
  throw DecodeError("unknown " + std::string(what) + " `" + std::string(got) + "`, expected one of " + one_of(ids));
}

template <std::size_t N>
std::size_t index_of(const Ordered& v, std::string_view what, const std::array<const char*, N>& ids) {
  if (!v.is_string()) json::throw_invalid_type(v, "a string");
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == ids[i]) return i;
  throw_unknown(what, s, ids);
}

// Parses a whole record text, refusing a member given twice.
template <class T>
Result<T> read_text(std::string_view text) {
  auto v = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!v) return fail(ErrorCode::invalid, v.error());
  auto r = json::try_decode<T>(*v);
  if (!r) return fail(ErrorCode::invalid, r.error());
  return r;
}

std::vector<std::string> string_list(const Fields& f, std::string_view key) {
  return f.opt_or<std::vector<std::string>>(key, {});
}

}  // namespace

// ---- enumerations -------------------------------------------------------------------------------

const char* access_id(AccessMode m) { return kAccessIds[static_cast<std::size_t>(m)]; }

std::optional<AccessMode> access_variant_id(std::string_view id) {
  for (std::size_t i = 0; i < kAccessIds.size(); ++i)
    if (id == kAccessIds[i]) return static_cast<AccessMode>(i);
  return std::nullopt;
}

AccessMode access_from_json(const Ordered& v) { return static_cast<AccessMode>(index_of(v, "variant", kAccessIds)); }

const char* harness_id(Harness h) { return kHarnessIds[static_cast<std::size_t>(h)]; }

std::optional<Harness> harness_variant_id(std::string_view id) {
  for (std::size_t i = 0; i < kHarnessIds.size(); ++i)
    if (id == kHarnessIds[i]) return static_cast<Harness>(i);
  return std::nullopt;
}

Harness harness_from_json(const Ordered& v) { return static_cast<Harness>(index_of(v, "variant", kHarnessIds)); }

namespace {
AccessMode req_access(const Fields& f, std::string_view key) {
  const Ordered* m = f.find(key);
  if (!m) throw DecodeError("missing field `" + std::string(key) + "`");
  return access_from_json(*m);
}
std::optional<AccessMode> opt_access(const Fields& f, std::string_view key) {
  const Ordered* m = f.find(key);
  if (!m || m->is_null()) return std::nullopt;
  return access_from_json(*m);
}
Harness harness_or_wren(const Fields& f) {
  const Ordered* m = f.find("harness");
  if (!m) return Harness::wren;
  return harness_from_json(*m);
}
}  // namespace

json::Ordered AgentLibrary::to_json() const {
  Ordered o = Ordered::object();
  o["collections"] = collections;
  return o;
}

AgentLibrary AgentLibrary::from_json(const Ordered& v) {
  Fields f(v);
  return AgentLibrary{string_list(f, "collections")};
}

// ---- AgentConfig ----------------------------------------------------------------------------------

json::Ordered AgentConfig::to_json() const {
  Ordered o = Ordered::object();
  o["project_path"] = project_path;
  o["model"] = model;
  o["objective"] = objective;
  o["access"] = access_id(access);
  o["think"] = think;
  o["max_steps"] = max_steps;
  if (image_model) o["image_model"] = *image_model;
  if (library) o["library"] = library->to_json();
  o["harness"] = harness_id(harness);
  o["skills"] = skills;
  o["claude_setup"] = claude_setup;
  o["mcp"] = mcp;
  o["own_branch"] = own_branch;
  if (access_before_switch) o["access_before_switch"] = access_id(*access_before_switch);
  if (auto_free) o["auto_free"] = true;
  o["web"] = web;
  return o;
}

std::string AgentConfig::serialize() const { return json::write(to_json()); }

AgentConfig AgentConfig::from_json(const Ordered& v) {
  Fields f(v);
  AgentConfig c;
  c.project_path = f.req<std::string>("project_path");
  c.model = f.req<std::string>("model");
  c.objective = f.req<std::string>("objective");
  c.access = req_access(f, "access");
  c.think = f.opt_or<bool>("think", false);
  c.max_steps = f.opt_or<std::uint32_t>("max_steps", 40);
  c.image_model = f.opt<std::string>("image_model");
  c.library = f.opt<AgentLibrary>("library");
  c.harness = harness_or_wren(f);
  c.skills = string_list(f, "skills");
  c.claude_setup = f.opt_or<bool>("claude_setup", false);
  c.mcp = f.opt_or<bool>("mcp", false);
  c.own_branch = f.opt_or<bool>("own_branch", false);
  c.access_before_switch = opt_access(f, "access_before_switch");
  c.auto_free = f.opt_or<bool>("auto_free", false);
  c.web = f.opt_or<bool>("web", false);
  return c;
}

Result<AgentConfig> AgentConfig::deserialize(std::string_view text) { return read_text<AgentConfig>(text); }

// ---- events ---------------------------------------------------------------------------------------

json::Ordered ContextItem::to_json() const {
  Ordered o = Ordered::object();
  o["kind"] = kind;
  o["name"] = name;
  o["detail"] = detail;
  o["tokens"] = tokens;
  return o;
}

ContextItem ContextItem::from_json(const Ordered& v) {
  Fields f(v);
  return ContextItem{f.req<std::string>("kind"), f.req<std::string>("name"), f.req<std::string>("detail"),
                     f.req<std::uint64_t>("tokens")};
}

const char* AgentEvent::type() const { return kEventTags[v.index()]; }

bool is_final_state(std::string_view s) {
  return s == kDone || s == kFailed || s == kStopped || s == kInterrupted;
}

json::Ordered AgentEvent::to_json() const {
  Ordered o = Ordered::object();
  o["type"] = type();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Status>) {
          o["state"] = e.state;
        } else if constexpr (std::is_same_v<E, event::Thinking> || std::is_same_v<E, event::AssistantText> ||
                             std::is_same_v<E, event::Note>) {
          o["text"] = e.text;
        } else if constexpr (std::is_same_v<E, event::ToolCall>) {
          o["call_id"] = e.call_id;
          o["name"] = e.name;
          o["args"] = json::to_ordered(e.args);
          o["summary"] = e.summary;
        } else if constexpr (std::is_same_v<E, event::ToolResult>) {
          o["call_id"] = e.call_id;
          o["ok"] = e.ok;
          o["summary"] = e.summary;
          o["output"] = e.output;
        } else if constexpr (std::is_same_v<E, event::ApprovalRequest>) {
          o["approval_id"] = e.approval_id;
          o["tool"] = e.tool;
          o["args"] = json::to_ordered(e.args);
          o["preview"] = e.preview;
        } else if constexpr (std::is_same_v<E, event::ApprovalResolved>) {
          o["approval_id"] = e.approval_id;
          o["allowed"] = e.allowed;
        } else if constexpr (std::is_same_v<E, event::FileChanged>) {
          o["path"] = e.path;
          o["kind"] = e.kind;
        } else if constexpr (std::is_same_v<E, event::Context>) {
          Ordered items = Ordered::array();
          for (const auto& i : e.items) items.push_back(i.to_json());
          o["items"] = std::move(items);
          o["total"] = e.total;
          o["window"] = json::or_null(e.window);
          o["note"] = e.note;
        } else if constexpr (std::is_same_v<E, event::Error>) {
          o["message"] = e.message;
        } else if constexpr (std::is_same_v<E, event::Done>) {
          o["summary"] = e.summary;
          o["steps"] = e.steps;
        }
      },
      v);
  return o;
}

namespace {

// Whether a stored copy of `v` would cut one of its strings.
bool has_long_string(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.size() > kStoredArgChars && unicode::count(s) > kStoredArgChars;
  }
  if (v.is_array() || v.is_object())
    for (const auto& e : v)
      if (has_long_string(e)) return true;
  return false;
}

void append_args(std::string& out, const json::Value& args, bool capped) {
  if (!capped || !has_long_string(args)) return json::append(out, args);
  json::Value copy = args;
  cap_json_strings(copy);
  json::append(out, copy);
}

// The text of to_json(), written member by member without building the tree (events are
// written once per event stored, the hottest writer of a run).
void write_event(std::string& out, const AgentEvent& ev, bool capped) {
  const std::size_t start = out.size();
  // The member names are this file's own plain ASCII: written as they are.
  const auto key = [&](std::string_view k) {
    out += ",\"";
    out += k;
    out += "\":";
  };
  const auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    json::append_string(out, v);
  };
  const auto flag = [&](std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  out += "{\"type\":";
  json::append_string(out, ev.type());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Status>) {
          text("state", e.state);
        } else if constexpr (std::is_same_v<E, event::Thinking> || std::is_same_v<E, event::AssistantText> ||
                             std::is_same_v<E, event::Note>) {
          text("text", e.text);
        } else if constexpr (std::is_same_v<E, event::ToolCall>) {
          text("call_id", e.call_id);
          text("name", e.name);
          key("args");
          append_args(out, e.args, capped);
          text("summary", e.summary);
        } else if constexpr (std::is_same_v<E, event::ToolResult>) {
          text("call_id", e.call_id);
          flag("ok", e.ok);
          text("summary", e.summary);
          text("output", e.output);
        } else if constexpr (std::is_same_v<E, event::ApprovalRequest>) {
          text("approval_id", e.approval_id);
          text("tool", e.tool);
          key("args");
          append_args(out, e.args, capped);
          text("preview", e.preview);
        } else if constexpr (std::is_same_v<E, event::ApprovalResolved>) {
          text("approval_id", e.approval_id);
          flag("allowed", e.allowed);
        } else if constexpr (std::is_same_v<E, event::FileChanged>) {
          text("path", e.path);
          text("kind", e.kind);
        } else if constexpr (std::is_same_v<E, event::Context>) {
          out.resize(start);  // rare: one per run
          out += json::write(ev.to_json());
        } else if constexpr (std::is_same_v<E, event::Error>) {
          text("message", e.message);
        } else if constexpr (std::is_same_v<E, event::Done>) {
          text("summary", e.summary);
          key("steps");
          out += std::to_string(e.steps);
        }
      },
      ev.v);
  if (!ev.as<event::Context>()) out.push_back('}');
}

}  // namespace

std::string AgentEvent::serialize() const {
  std::string out;
  write_event(out, *this, false);
  return out;
}

std::string stored_event_text(const AgentEvent& event) {
  std::string out;
  write_event(out, event, true);
  return out;
}

void append_stored_event_text(std::string& out, const AgentEvent& event) { write_event(out, event, true); }

AgentEvent AgentEvent::from_json(const Ordered& v) {
  Fields f(v);
  const Ordered* tag = f.find("type");
  if (!tag) throw DecodeError("missing field `type`");
  switch (index_of(*tag, "variant", kEventTags)) {
    case 0:
      return event::Status{f.req<std::string>("state")};
    case 1:
      return event::Thinking{f.req<std::string>("text")};
    case 2:
      return event::AssistantText{f.req<std::string>("text")};
    case 3:
      return event::ToolCall{f.req<std::string>("call_id"), f.req<std::string>("name"), f.req<json::Value>("args"),
                             f.req<std::string>("summary")};
    case 4:
      return event::ToolResult{f.req<std::string>("call_id"), f.req<bool>("ok"), f.req<std::string>("summary"),
                               f.req<std::string>("output")};
    case 5:
      return event::ApprovalRequest{f.req<std::string>("approval_id"), f.req<std::string>("tool"),
                                    f.req<json::Value>("args"), f.req<std::string>("preview")};
    case 6:
      return event::ApprovalResolved{f.req<std::string>("approval_id"), f.req<bool>("allowed")};
    case 7:
      return event::FileChanged{f.req<std::string>("path"), f.req<std::string>("kind")};
    case 8:
      return event::Note{f.req<std::string>("text")};
    case 9:
      return event::Context{f.req<std::vector<ContextItem>>("items"), f.req<std::uint64_t>("total"),
                            f.opt<std::uint64_t>("window"), f.req<std::string>("note")};
    case 10:
      return event::Error{f.req<std::string>("message")};
    default:
      return event::Done{f.req<std::string>("summary"), f.req<std::uint32_t>("steps")};
  }
}

Result<AgentEvent> AgentEvent::deserialize(std::string_view text) { return read_text<AgentEvent>(text); }

// ---- the summary ----------------------------------------------------------------------------------

json::Ordered AgentSessionSummary::to_json() const {
  Ordered o = Ordered::object();
  o["id"] = id;
  o["objective"] = objective;
  o["model"] = model;
  o["project_path"] = project_path;
  o["access"] = access_id(access);
  o["state"] = state;
  o["steps"] = steps;
  o["tool_calls"] = tool_calls;
  o["started_at"] = started_at;
  o["last_action"] = json::or_null(last_action);
  o["harness"] = harness_id(harness);
  o["resumed_from"] = json::or_null(resumed_from);
  o["resumed_into"] = json::or_null(resumed_into);
  o["stage"] = stage;
  return o;
}

std::string AgentSessionSummary::serialize() const { return json::write(to_json()); }

AgentSessionSummary AgentSessionSummary::from_json(const Ordered& v) {
  Fields f(v);
  AgentSessionSummary s;
  s.id = f.req<std::string>("id");
  s.objective = f.req<std::string>("objective");
  s.model = f.req<std::string>("model");
  s.project_path = f.req<std::string>("project_path");
  s.access = req_access(f, "access");
  s.state = f.req<std::string>("state");
  s.steps = f.req<std::uint32_t>("steps");
  s.tool_calls = f.req<std::uint32_t>("tool_calls");
  s.started_at = f.req<std::string>("started_at");
  s.last_action = f.opt<std::string>("last_action");
  s.harness = harness_or_wren(f);
  s.resumed_from = f.opt<std::string>("resumed_from");
  s.resumed_into = f.opt<std::string>("resumed_into");
  s.stage = f.opt_or<std::string>("stage", "");
  return s;
}

Result<AgentSessionSummary> AgentSessionSummary::deserialize(std::string_view text) {
  return read_text<AgentSessionSummary>(text);
}

json::Ordered StoredEvent::to_json() const {
  Ordered o = Ordered::object();
  o["at"] = at;
  o["event"] = event.to_json();
  return o;
}

// ---- the cut of stored arguments --------------------------------------------------------------------

void cap_json_strings(json::Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    // A string of at most 4096 bytes has at most 4096 characters: no count needed.
    if (s.size() > kStoredArgChars && unicode::count(s) > kStoredArgChars)
      s = unicode::truncate(s, kStoredArgChars) + "\u2026[truncated]";
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) cap_json_strings(e);
  }
}

}  // namespace mv::runs
