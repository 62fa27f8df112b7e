#pragma once
// Scripts for the HTTP stand-in (tests/fakes/http_standin.py) that speak the wire formats of
// model servers: the local runtime's POST /api/chat (newline-delimited JSON) and an
// OpenAI-style POST /chat/completions, streamed (server-sent events) or whole (with tools).
//
//   Standin server(models::script({models::ollama_chat({models::ndjson_content("Hi"),
//                                                      models::ndjson_done(3, 1, 1000)})}));
//
// Bodies are given as pieces of raw bytes, each with an optional delay before it, so a test
// can split a character or a line anywhere (split_every), hold the head back, stall or close
// mid-body, or leave out the last newline.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace mv::testing::models {

// One piece of a streamed body: raw bytes (any bytes, not only UTF-8) after a delay in seconds.
struct Piece {
  std::string bytes;
  double delay = 0;
};

// Pieces of at most n bytes each, cut without regard for characters or lines.
std::vector<Piece> split_every(std::string_view body, std::size_t n, double delay = 0);
// The pieces as they are, with no delay.
std::vector<Piece> pieces(std::vector<std::string> texts);

// A scripted reply whose body comes in pieces.
struct StreamReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  double head_delay = 0;      // seconds before the status line
  std::string end = "normal"; // after the last piece: "normal", "close" (cut the connection), "hang"
  std::string framing;        // "" (chunked), "length" or "close"

  json::Ordered to_json() const;
};

// ---- the local runtime's /api/chat lines (each ends with "\n") -----------------------------------

std::string ndjson_content(std::string_view content);
std::string ndjson_thinking(std::string_view thinking);
// The final line: {"done":true,...} with the given figures (eval_duration in nanoseconds).
std::string ndjson_done(std::uint64_t prompt_eval_count, std::uint64_t eval_count, std::uint64_t eval_duration_ns);
std::string ndjson_error(std::string_view message);

StreamReply ollama_chat(std::vector<std::string> lines);
StreamReply ollama_chat(std::vector<Piece> body);

// ---- OpenAI-style server-sent events (each ends with "\n\n") ---------------------------------------

std::string sse_content(std::string_view content);
std::string sse_reasoning(std::string_view reasoning);
std::string sse_finish(std::string_view reason = "stop");
std::string sse_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                      std::optional<double> cost = std::nullopt, std::optional<std::uint64_t> cached = std::nullopt);
std::string sse_error(std::string_view message);
std::string sse_done();  // "data: [DONE]"

StreamReply sse_stream(std::vector<std::string> events);
StreamReply sse_stream(std::vector<Piece> body);

// ---- whole replies ------------------------------------------------------------------------------------

// A reply with a whole JSON body.
json::Ordered json_reply(int status, const json::Ordered& body,
                         std::vector<std::pair<std::string, std::string>> headers = {});
// A reply with a whole text body.
json::Ordered text_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

// A non-streamed chat completion: one choice with this message, and usage when given.
json::Ordered completion(const json::Ordered& message, std::optional<json::Ordered> usage = std::nullopt);
// An assistant message asking for tool calls, arguments given as JSON text the way providers do.
json::Ordered tool_call_message(std::vector<std::pair<std::string, std::string>> name_and_arguments,
                                std::string content = "");

// ---- scripts -----------------------------------------------------------------------------------------

struct Route {
  std::string method;
  std::string path;
  std::vector<json::Ordered> replies;
};

inline constexpr std::string_view kCompletionsPath = "/v1/chat/completions";

Route ollama_route(std::vector<json::Ordered> replies);       // POST /api/chat
Route completions_route(std::vector<json::Ordered> replies);  // POST /v1/chat/completions

std::string script(const std::vector<Route>& routes);

}  // namespace mv::testing::models
