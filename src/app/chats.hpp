#pragma once
// Saved chats: one row per conversation, the whole message list as one JSON text. The front end
// owns ids, titles and times; the back end stores, lists, returns and deletes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace mv::app {

class AppState;

// What the model reported for one answer; absent figures were not reported.
struct ChatMetrics {
  std::optional<std::uint64_t> eval_count;
  std::optional<double> tokens_per_second;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_tokens;

  static ChatMetrics from_json(const json::Ordered& v);  // throws json::DecodeError
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(ChatMetrics, (),
                      (eval_count, tokens_per_second, time_to_first_token_ms, total_ms, prompt_tokens, cost,
                       cached_tokens))
// The first four are always written (null when unknown); the later ones only when known. A
// number that is not finite is written as null.
constexpr json::Form json_form(const ChatMetrics*) {
  return {.what = "struct ChatMetrics", .omitted = "prompt_tokens cost cached_tokens"};
}

// One message of a chat; `images` are base64 texts.
struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<ChatMetrics> metrics;
  std::optional<std::vector<std::string>> images;

  static ChatMessage from_json(const json::Ordered& v);  // throws json::DecodeError
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (role, content, metrics, images))
constexpr json::Form json_form(const ChatMessage*) {
  return {.what = "struct ChatMessage", .omitted = "metrics images"};
}

// A chat as stored and as the page reads it.
struct Chat {
  std::string id;
  std::string title;
  std::string model;
  std::vector<ChatMessage> messages;
  std::string created_at;
  std::string updated_at;

  static Chat from_json(const json::Ordered& v);  // throws json::DecodeError
  json::Ordered to_json() const;
};
// As a row: every member but `messages`, which is stored as its JSON text.
BOOST_DESCRIBE_STRUCT(Chat, (), (id, title, model, messages, created_at, updated_at))
constexpr json::Form json_form(const Chat*) { return {.what = "struct Chat"}; }

// A chat in the list, without its messages.
struct ChatSummary {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t message_count = 0;
  std::string updated_at;

  // Its listed members, as written: {id, title, model, message_count, updated_at}.
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(ChatSummary, (), (id, title, model, message_count, updated_at))

// The stored form of a message list: compact JSON, keys role, content, metrics, images.
std::string messages_to_json(const std::vector<ChatMessage>& messages);

// Command bodies.
Result<std::vector<ChatSummary>> list_chats(AppState& state);
Result<std::optional<Chat>> get_chat(AppState& state, const std::string& id);
Status save_chat(AppState& state, const Chat& chat);
Status delete_chat(AppState& state, const std::string& id);

}  // namespace mv::app
