#pragma once
// One non-streamed chat completion with a cloud provider that speaks the OpenAI-style
// /chat/completions protocol, with tool schemas, and the reading of its reply.
//
// The provider's reply is turned into the shape of the local runtime's chat reply, so callers
// read local and cloud replies alike:
//
//   {"message": {"role": "assistant", "content": "...", "thinking": "...", "tool_calls": [...]},
//    "usage": {"prompt_tokens": .., "completion_tokens": .., "cost": .., "cached_tokens": ..}}
//
// ("tool_calls" only when the provider gave an array, "usage" only when it gave an object).
// A time-out has its own code (the caller decides whether to ask again); every failure is one
// sentence naming the provider, with credentials redacted. Nothing is logged and nothing
// retried here. The caller records the finished call's usage.
//
// chat() blocks: run it on the blocking pool. It may be abandoned through its cancel token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "providers/config.hpp"

namespace mv::llm {

// The request body: "model", "messages" (each copied unchanged), "stream": false,
// "temperature": 0.2, and "tools" only when a tool list is given (an empty one included).
json::Ordered chat_body(std::string_view model, const std::vector<json::Ordered>& messages,
                        const std::optional<std::vector<json::Ordered>>& tools = std::nullopt);

// POSTs body to the provider's "<base_url>/chat/completions" with its Authorization (when it
// has a key) and headers, under `timeout` for the whole exchange. The value is the normalised
// reply; a failure's code tells a time-out (timed_out: "<name> did not respond in time.") and a
// cancel (cancelled) from the rest (unavailable: no connection or the provider refused;
// invalid: a reply that cannot be read).
Result<json::Ordered> chat(http::Duration timeout, const http::Client& client,
                           const providers::ResolvedProvider& provider, const json::Ordered& body,
                           std::optional<CancelToken> cancel = std::nullopt);
// The same with the body already written (a caller that keeps the written parts of a growing
// conversation).
Result<json::Ordered> chat_written(http::Duration timeout, const http::Client& client,
                                   const providers::ResolvedProvider& provider, std::string body,
                                   std::optional<CancelToken> cancel = std::nullopt);

// The normalised reply of a provider's parsed reply body (steps after the status check).
Result<json::Ordered> normalise_reply(std::string_view provider_name, const json::Ordered& reply,
                                      std::optional<std::string_view> api_key = std::nullopt);

// ---- reading a reply ----------------------------------------------------------------------------

// One tool call the model asked for. It has no id: the caller gives ids to those it keeps.
struct ToolCall {
  std::string name;
  json::Ordered arguments = json::Ordered::object();  // always an object
};

// An argument value as an object: an object as it is, a string holding a JSON object parsed,
// anything else an empty object.
json::Ordered tool_arguments_object(const json::Ordered& value);

// The tool calls of a normalised reply's "message", in order; elements without a string
// "function" -> "name" are skipped.
std::vector<ToolCall> tool_calls_of(const json::Ordered& message);

// A tool call of the caller's, as it is sent back in the conversation.
struct AssistantToolCall {
  std::string id;
  std::string name;
  json::Ordered arguments = json::Ordered::object();
};

// The assistant message appended after a turn: role and content; with tool calls also the
// reasoning (as "reasoning_content", only when it is not blank) and the calls.
json::Ordered assistant_message(std::string_view content, std::string_view reasoning,
                                const std::vector<AssistantToolCall>& tool_calls);

// What a model call reported of its use; the counts are 0 when the provider sent none.
struct TokenUsage {
  std::optional<double> cost;  // the provider's reported charge, unconverted
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// The token counts of a normalised cloud reply ("usage") or of the local runtime's chat reply
// ("prompt_eval_count" / "eval_count"); nothing when it carries none.
std::optional<TokenUsage> usage_of(const json::Ordered& reply);

}  // namespace mv::llm
