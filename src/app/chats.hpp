#pragma once
// Saved chats: one row per conversation, the whole message list as one JSON text. The front end
// owns ids, titles and times; the back end stores, lists, returns and deletes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace mv::app {

class AppState;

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

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<ChatMetrics> metrics;
  std::optional<std::vector<std::string>> images;

  static ChatMessage from_json(const json::Ordered& v);  // throws json::DecodeError
  json::Ordered to_json() const;
};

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

struct ChatSummary {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t message_count = 0;
  std::string updated_at;

  json::Ordered to_json() const;
};

// The stored form of a message list: compact JSON, keys role, content, metrics, images.
std::string messages_to_json(const std::vector<ChatMessage>& messages);

// Command bodies.
Result<std::vector<ChatSummary>> list_chats(AppState& state);
Result<std::optional<Chat>> get_chat(AppState& state, const std::string& id);
Status save_chat(AppState& state, const Chat& chat);
Status delete_chat(AppState& state, const std::string& id);

}  // namespace mv::app
