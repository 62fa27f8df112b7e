/*
 * Turns chat options and stream events into JSON and back, and builds the string keys under which
 * running model jobs can be cancelled. Options come in as text or as a parsed tree, and go out as
 * an object holding just the fields that are set. Events leave either as a tree or appended
 * straight to an output string. The key builders are plain concatenation, so the code that
 * registers a job and the code that cancels it must pass the same parts to meet at the same entry.
 */
#include "ollama/stream_events.hpp"

#include "app/app_state.hpp"
#include "base/json_append.hpp"

namespace mv::ollama {

ChatOptions ChatOptions::from_json(const json::Ordered& v) {
  ChatOptions o;
  // The positional form has no names to go by, so the length must be exactly three: [0.7, null,
  // true] sets temperature and think and leaves num_ctx absent.
  if (v.is_array()) {
    if (v.size() != 3)
      throw json::DecodeError("invalid length " + std::to_string(v.size()) +
                              ", expected 3 elements (temperature, num_ctx, think)");
    o.temperature = json::decode<std::optional<double>>(v[0]);
    o.num_ctx = json::decode<std::optional<std::uint64_t>>(v[1]);
    o.think = json::decode<std::optional<bool>>(v[2]);
    return o;
  }
  json::Fields f(v, "struct ChatOptions");
  o.temperature = f.opt<double>("temperature");
  o.num_ctx = f.opt<std::uint64_t>("num_ctx");
  o.think = f.opt<bool>("think");
  return o;
}

json::Ordered ChatOptions::to_json() const {
  json::Ordered o = json::Ordered::object();
  if (temperature) o["temperature"] = *temperature;
  if (num_ctx) o["num_ctx"] = *num_ctx;
  if (think) o["think"] = *think;
  return o;
}

Result<ChatOptions> parse_chat_options(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::move(parsed).take_error();
  // A value of the wrong shape comes back as a failed Result here, whereas from_json itself
  // throws.
  return json::try_decode<ChatOptions>(*parsed);
}

json::Ordered StreamEvent::to_json() const {
  json::Ordered o = json::Ordered::object();
  switch (kind) {
    case Kind::token:
      o["type"] = "token";
      o["text"] = text;
      break;
    case Kind::thinking:
      o["type"] = "thinking";
      o["text"] = text;
      break;
    case Kind::done:
      o["type"] = "done";
      o["metrics"] = metrics.to_json();
      break;
    case Kind::error:
      o["type"] = "error";
      o["message"] = text;
      break;
  }
  return o;
}

// Must produce the same text as to_json, including the member order, so a change to one has to be
// made in both. Pieces and errors differ just in their opening text; done carries nested figures
// and goes through the tree.
void StreamEvent::append_json(std::string& out) const {
  const auto member = [&](std::string_view head) {
    out += head;
    json::append_string(out, text);
    out += '}';
  };
  switch (kind) {
    case Kind::token: return member(R"({"type":"token","text":)");
    case Kind::thinking: return member(R"({"type":"thinking","text":)");
    case Kind::error: return member(R"({"type":"error","message":)");
    case Kind::done: out += json::write(to_json()); return;
  }
}

std::string remote_cancel_key(std::string_view device_id, std::string_view chat_id) {
  return "remote:" + std::string(device_id) + ":" + std::string(chat_id);
}
std::string idea_cancel_key(std::string_view id) { return "idea:" + std::string(id); }
// Run "r1" with contender 0 gives "arena:r1:0", so contenders of one run are cancelled separately.
std::string arena_cancel_key(std::string_view run_id, std::size_t contender) {
  return "arena:" + std::string(run_id) + ":" + std::to_string(contender);
}
std::string lab_cancel_key(std::string_view id) { return "lab:" + std::string(id); }
std::string library_cancel_key(std::string_view question_key) { return "library:" + std::string(question_key); }
std::string library_index_cancel_key(std::string_view collection) { return "library:index:" + std::string(collection); }
std::string pull_cancel_key(std::string_view model) { return "pull:" + std::string(model); }

app::CancelGuard register_cancel_key(app::AppState& state, const std::string& key) {
  return state.cancels.register_key(key);
}

}  // namespace mv::ollama
