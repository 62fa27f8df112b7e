#pragma once
// The vocabulary of streamed model answers: the options of a chat call, the event sent for each
// piece of an answer, and the cancel keys under which cancellable model jobs are registered.
//
// Every stream ends with exactly one Done (also when cancelled: the figures so far) or one
// Error (one sentence for the user).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/cancel_registry.hpp"
#include "app/chats.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::ollama {

// The figures a finished chat reports, the app's record.
using app::ChatMetrics;

// The options of one chat call; every field is optional.
struct ChatOptions {
  std::optional<double> temperature;     // any JSON number
  std::optional<std::uint64_t> num_ctx;  // context size; the local runtime only
  std::optional<bool> think;             // thinking on or off; the local runtime only

  // From {"temperature": .., "num_ctx": .., "think": ..} (missing and null mean absent, other
  // keys are ignored) or from [temperature, num_ctx, think] (exactly three elements, null for
  // absent). Throws json::DecodeError on anything else: a negative or fractional num_ctx, a
  // temperature that is not a number, a think that is not a boolean.
  static ChatOptions from_json(const json::Ordered& v);
  // The object form with only the fields that are set.
  json::Ordered to_json() const;
};

// Reads options from JSON text, refusing an object that names a key twice.
Result<ChatOptions> parse_chat_options(std::string_view text);

// One piece of a streamed answer.
struct StreamEvent {
  enum class Kind { token, thinking, done, error };

  // What happened and its text or figures (see each member).
  Kind kind = Kind::token;
  std::string text;     // token and thinking: the piece; error: the sentence
  ChatMetrics metrics;  // done only

  // The four events; an error's message is a whole sentence for the page.
  static StreamEvent token(std::string text) { return {Kind::token, std::move(text), {}}; }
  static StreamEvent thinking(std::string text) { return {Kind::thinking, std::move(text), {}}; }
  static StreamEvent done(ChatMetrics metrics) { return {Kind::done, {}, std::move(metrics)}; }
  static StreamEvent error(std::string message) { return {Kind::error, std::move(message), {}}; }

  // Done and error end a stream: nothing follows them.
  bool is_final() const { return kind == Kind::done || kind == Kind::error; }

  // {"type":"token","text":..}, {"type":"thinking","text":..}, {"type":"done","metrics":..},
  // {"type":"error","message":..}.
  json::Ordered to_json() const;
  // Appends json::write(to_json()) to `out`, without building the tree for a piece or an error.
  void append_json(std::string& out) const;
};

// ---- cancel keys -------------------------------------------------------------------------------
// A chat from the chat page is registered under the chat's own id.

// "remote:<device id>:<chat id>": a chat from a paired phone.
std::string remote_cancel_key(std::string_view device_id, std::string_view chat_id);
// "idea:<id>": an idea generation.
std::string idea_cancel_key(std::string_view id);
// "arena:<run id>:<contender index>": one contender of the model arena.
std::string arena_cancel_key(std::string_view run_id, std::size_t contender);
// "lab:<id>": the lab's model probe.
std::string lab_cancel_key(std::string_view id);
// "library:<question key>": a document answer.
std::string library_cancel_key(std::string_view question_key);
// "library:index:<collection>": the indexing of a collection.
std::string library_index_cancel_key(std::string_view collection);
// "pull:<model>": a model download.
std::string pull_cancel_key(std::string_view model);

// Registers a new cancel flag under key, replacing any flag stored there; the guard removes the
// key's entry again when it is dropped.
app::CancelGuard register_cancel_key(app::AppState& state, const std::string& key);

}  // namespace mv::ollama
