/*
 * Turns the run records into JSON and back. Enumerations and event kinds rest on id tables whose
 * positions stand for enum values and variant indices, so tables and declarations must keep the
 * same order. Reading text parses it, decodes the tree through the type's from_json and hands back
 * failures as a Result. Events have two write paths, a tree in to_json and direct text in
 * write_event, which must agree on members and their order; the stored text also shortens long
 * strings inside tool arguments.
 */
#include "runs/records.hpp"

#include <array>
#include <utility>

#include "base/json_append.hpp"
#include "base/unicode.hpp"
#include "runs/internal/event_text.hpp"
#include "runs/internal/records.hpp"

namespace mv::runs {

namespace {

using json::DecodeError;
using json::Fields;
using json::Ordered;

// Indexed by the enum's value when writing and searched for it when reading, so the order must
// match AccessMode: auto_ is 2 and is written "auto".
constexpr std::array<const char*, 3> kAccessIds = {"read_only", "ask", "auto"};
// In the order of Harness. An enumerator added there without an id at the same position here would
// shift the names or index past the end.
constexpr std::array<const char*, 8> kHarnessIds = {"wren",   "claude",   "codex", "gemini",
                                                    "cursor", "opencode", "grok",  "antigravity"};
// A tag's position is the index of its alternative in AgentEvent::Variant: type() writes by it and
// from_json picks the reader by it. Swapping two entries would read one kind's members as
// another's.
constexpr std::array<const char*, 12> kEventTags = {
    "status",       "thinking", "assistant_text", "tool_call", "tool_result", "approval_request", "approval_resolved",
    "file_changed", "note",     "context",        "error",     "done"};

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

// The id's position in the table, which callers cast to the enum or use as a variant index. A
// value that is no string (null included) and an unknown id both throw, so a returned position is
// always below N.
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
  // Duplicates have to be refused while parsing: once the tree is built, a repeated member can no
  // longer be told from a single one.
  auto v = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!v) return fail(ErrorCode::invalid, v.error());
  auto r = json::try_decode<T>(*v);
  if (!r) return fail(ErrorCode::invalid, r.error());
  return r;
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

json::Ordered AgentLibrary::to_json() const { return json::write_record(*this); }
AgentLibrary AgentLibrary::from_json(const Ordered& v) { return json::read_record<AgentLibrary>(v); }

// ---- AgentConfig ----------------------------------------------------------------------------------

json::Ordered AgentConfig::to_json() const { return json::write_record(*this); }
std::string AgentConfig::serialize() const { return json::write(to_json()); }
AgentConfig AgentConfig::from_json(const Ordered& v) { return json::read_record<AgentConfig>(v); }
Result<AgentConfig> AgentConfig::deserialize(std::string_view text) { return read_text<AgentConfig>(text); }

// ---- events ---------------------------------------------------------------------------------------

json::Ordered ContextItem::to_json() const { return json::write_record(*this); }
ContextItem ContextItem::from_json(const Ordered& v) { return json::read_record<ContextItem>(v); }

const char* AgentEvent::type() const { return kEventTags[v.index()]; }

// Compares the text, not the pointers; an empty or unknown state counts as not final.
bool is_final_state(std::string_view s) { return s == kDone || s == kFailed || s == kStopped || s == kInterrupted; }

// The tag is the variant's index, no member of the event: it goes first, then the members.
json::Ordered AgentEvent::to_json() const {
  Ordered o = Ordered::object();
  o["type"] = type();
  std::visit([&](const auto& e) { json::write_members(o, e); }, v);
  return o;
}

namespace {

// Whether a stored copy of `v` would cut one of its strings.
bool has_long_string(const json::Value& v) {
  // Bytes are compared first because counting characters walks the string, and there are never
  // more characters than bytes. 2,000 three-byte characters take 6,000 bytes and pass the first
  // test, but the count of 2,000 keeps them whole.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.size() > kStoredArgChars && unicode::count(s) > kStoredArgChars;
  }
  if (v.is_array() || v.is_object())
    for (const auto& e : v)
      if (has_long_string(e)) return true;
  return false;
}

// Copies the arguments only when something will be cut, so the usual short ones are written
// straight from the event. The test in has_long_string must match the one in cap_json_strings, or
// long strings would slip through uncut.
void append_args(std::string& out, const json::Value& args, bool capped) {
  if (!capped || !has_long_string(args)) return json::append(out, args);
  // The cut works in place, and the event must keep its full arguments.
  json::Value copy = args;
  cap_json_strings(copy);
  json::append(out, copy);
}

// One overload per member type found in the events written directly. The flag is there so that
// write_event can call them all alike; only JSON arguments heed it, so a long tool output is
// written whole even in the stored form.
void append_member(std::string& out, const std::string& s, bool) { json::append_string(out, s); }
void append_member(std::string& out, bool b, bool) { out += b ? "true" : "false"; }
void append_member(std::string& out, std::uint32_t n, bool) { out += std::to_string(n); }
void append_member(std::string& out, const json::Value& args, bool capped) { append_args(out, args, capped); }

// The text of to_json(), written member by member without building the tree (events are
// written once per event stored, the hottest writer of a run).
void write_event(std::string& out, const AgentEvent& ev, bool capped) {
  // Context holds a list and an optional, which append_member has no overload for, so it goes
  // through the tree and is never cut.
  if (ev.as<event::Context>()) {
    out += json::write(ev.to_json());  // rare: one per run
    return;
  }
  out += "{\"type\":";
  json::append_string(out, ev.type());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The early return above is a run-time matter; the visitor is still compiled for Context,
        // and without this test its members would fail to compile.
        if constexpr (!std::is_same_v<E, event::Context>) {
          // Visits the members in the order of BOOST_DESCRIBE_STRUCT. A Done with summary "ok" and
          // 3 steps becomes {"type":"done","summary":"ok","steps":3}.
          boost::mp11::mp_for_each<boost::describe::describe_members<E, boost::describe::mod_public>>([&](auto d) {
            // The member names are this file's own plain ASCII: written as they are.
            out += ",\"";
            out += d.name;
            out += "\":";
            append_member(out, e.*d.pointer, capped);
          });
        }
      },
      ev.v);
  out.push_back('}');
}

}  // namespace

std::string AgentEvent::serialize() const {
  std::string out;
  write_event(out, *this, false);
  return out;
}

// Differs from serialize() only in the cut of long argument strings.
std::string stored_event_text(const AgentEvent& event) {
  std::string out;
  write_event(out, event, true);
  return out;
}

void append_stored_event_text(std::string& out, const AgentEvent& event) { write_event(out, event, true); }

namespace {

template <class E>
AgentEvent read_event(const Fields& f) {
  E e{};
  json::read_members(f, e);
  return e;
}

// Builds a table with one reader per alternative, in variant order, so a run-time index selects a
// compile-time type. There is no bounds check: i must come from index_of over kEventTags, which
// has as many entries as the variant.
template <std::size_t... I>
AgentEvent read_event_at(std::size_t i, const Fields& f, std::index_sequence<I...>) {
  using Reader = AgentEvent (*)(const Fields&);
  static constexpr Reader kReaders[] = {&read_event<std::variant_alternative_t<I, AgentEvent::Variant>>...};
  return kReaders[i](f);
}

}  // namespace

// The tag is read first, wherever it stands in the object, because it decides which members are
// expected.
AgentEvent AgentEvent::from_json(const Ordered& v) {
  Fields f(v);
  const Ordered* tag = f.find("type");
  if (!tag) throw DecodeError("missing field `type`");
  return read_event_at(index_of(*tag, "variant", kEventTags), f,
                       std::make_index_sequence<std::variant_size_v<Variant>>{});
}

Result<AgentEvent> AgentEvent::deserialize(std::string_view text) { return read_text<AgentEvent>(text); }

// ---- the summary ----------------------------------------------------------------------------------

json::Ordered AgentSessionSummary::to_json() const { return json::write_record(*this); }
std::string AgentSessionSummary::serialize() const { return json::write(to_json()); }
AgentSessionSummary AgentSessionSummary::from_json(const Ordered& v) {
  return json::read_record<AgentSessionSummary>(v);
}

Result<AgentSessionSummary> AgentSessionSummary::deserialize(std::string_view text) {
  return read_text<AgentSessionSummary>(text);
}

json::Ordered StoredEvent::to_json() const { return json::write_record(*this); }

// ---- the cut of stored arguments --------------------------------------------------------------------

void cap_json_strings(json::Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    // A string of at most 4096 bytes has at most 4096 characters: no count needed.
    if (s.size() > kStoredArgChars && unicode::count(s) > kStoredArgChars)
      s = unicode::truncate(s, kStoredArgChars) + "\u2026[truncated]";
  } else if (v.is_array() || v.is_object()) {
    // Reaches nested values at any depth; object keys are not visited and keep their length.
    for (auto& e : v) cap_json_strings(e);
  }
}

}  // namespace mv::runs
