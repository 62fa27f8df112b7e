/*
 * Builds the JSON text that scripts fake model replies, from the innermost wire format outwards.
 * The ndjson and sse builders each return one finished line or event as a string. ollama_chat and
 * sse_stream gather those into a StreamReply, and its to_json turns the pieces into the same kind
 * of JSON reply that json_reply and text_reply build directly. Routes then hold replies in order,
 * and script writes all routes as one document. The functions share no state, so calls can be
 * mixed freely.
 */
#include "support/fake_model_servers.hpp"

namespace mv::testing::models {

namespace {

// Pieces may end in the middle of a UTF-8 character, which JSON text cannot carry, so their bytes
// travel as base64. Each three bytes become four characters of six bits, and a short tail is
// padded with '='. For example "Hi" (0x48 0x69) gives the indexes 18, 6 and 36, so "SGk=". Empty
// input gives an empty string.
std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes. The
  // loop leaves zero, one or two bytes for the branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would otherwise widen to a negative
    // number and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: its eight bits fill one character and two bits of the next, the rest being
  // zero. "M" (77) gives the indexes 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// An array of [name, value] pairs keeps the order of the headers and any repeated name, which an
// object keyed by name could not.
json::Ordered headers_json(const std::vector<std::pair<std::string, std::string>>& headers) {
  json::Ordered out = json::Ordered::array();
  for (const auto& [k, v] : headers) out.push_back(json::Ordered::array({k, v}));
  return out;
}

std::string line(const json::Ordered& v) { return json::write(v) + "\n"; }
std::string event(const json::Ordered& v) { return "data: " + json::write(v) + "\n\n"; }

// The key chooses which field of the delta carries the text, so answer text and reasoning share
// one chunk shape. finish_reason stays null here; sse_finish sends the chunk that sets it.
json::Ordered delta_chunk(const char* key, std::string_view text) {
  json::Ordered delta = json::Ordered::object();
  delta[key] = std::string(text);
  json::Ordered choice = json::Ordered::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = nullptr;
  return json::Ordered{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::Ordered::array({choice})}};
}

std::vector<Piece> as_pieces(std::vector<std::string> texts) {
  std::vector<Piece> out;
  for (auto& t : texts) out.push_back(Piece{std::move(t), 0});
  return out;
}

}  // namespace

// n must be at least 1, because it is the loop's step. A body of 5 bytes with n = 2 gives pieces
// of 2, 2 and 1 bytes, each with the same delay; an empty body gives no pieces.
std::vector<Piece> split_every(std::string_view body, std::size_t n, double delay) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < body.size(); i += n) out.push_back(Piece{std::string(body.substr(i, n)), delay});
  return out;
}

std::vector<Piece> pieces(std::vector<std::string> texts) { return as_pieces(std::move(texts)); }

// Each piece keeps its own delay beside its encoded bytes. head_delay and framing are written only
// when set, while status, headers, chunks and end are always present.
json::Ordered StreamReply::to_json() const {
  json::Ordered r = json::Ordered::object();
  r["status"] = status;
  r["headers"] = headers_json(headers);
  json::Ordered chunks = json::Ordered::array();
  for (const auto& p : body) chunks.push_back(json::Ordered{{"base64", base64(p.bytes)}, {"delay", p.delay}});
  r["chunks"] = std::move(chunks);
  if (head_delay > 0) r["head_delay"] = head_delay;
  r["end"] = end;
  if (!framing.empty()) r["framing"] = framing;
  return r;
}

// ---- local runtime -----------------------------------------------------------------------------

std::string ndjson_content(std::string_view content) {
  return line({{"model", "m"},
               {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
               {"done", false}});
}

std::string ndjson_thinking(std::string_view thinking) {
  return line({{"model", "m"},
               {"message", {{"role", "assistant"}, {"content", ""}, {"thinking", std::string(thinking)}}},
               {"done", false}});
}

// The counts sit at the top level of the line, beside a message with empty content, so a reader
// that appends content from every line adds nothing here.
std::string ndjson_done(std::uint64_t prompt_eval_count, std::uint64_t eval_count, std::uint64_t eval_duration_ns) {
  return line({{"model", "m"},
               {"message", {{"role", "assistant"}, {"content", ""}}},
               {"done", true},
               {"done_reason", "stop"},
               {"prompt_eval_count", prompt_eval_count},
               {"eval_count", eval_count},
               {"eval_duration", eval_duration_ns}});
}

std::string ndjson_error(std::string_view message) { return line({{"error", std::string(message)}}); }

// Plain lines become pieces with zero delay and go to the overload below, which sets the content
// type. Status, head delay and ending keep the StreamReply defaults, and a test can change them on
// the returned value.
StreamReply ollama_chat(std::vector<std::string> lines) { return ollama_chat(as_pieces(std::move(lines))); }

StreamReply ollama_chat(std::vector<Piece> body) {
  StreamReply r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.body = std::move(body);
  return r;
}

// ---- server-sent events ------------------------------------------------------------------------

std::string sse_content(std::string_view content) { return event(delta_chunk("content", content)); }
std::string sse_reasoning(std::string_view reasoning) { return event(delta_chunk("reasoning_content", reasoning)); }

// The delta is an empty object, so this event ends the choice without adding text.
std::string sse_finish(std::string_view reason) {
  json::Ordered choice = {{"index", 0}, {"delta", json::Ordered::object()}, {"finish_reason", std::string(reason)}};
  return event({{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::Ordered::array({choice})}});
}

// The choices array is empty, so a reader must not assume a first choice in every event. The total
// is computed here: 3 prompt and 5 completion tokens give 8. cost and cached tokens are left out
// when not given, but a given zero is still written.
std::string sse_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> cost,
                      std::optional<std::uint64_t> cached) {
  json::Ordered usage = {{"prompt_tokens", prompt_tokens},
                         {"completion_tokens", completion_tokens},
                         {"total_tokens", prompt_tokens + completion_tokens}};
  if (cost) usage["cost"] = *cost;
  if (cached) usage["prompt_tokens_details"] = {{"cached_tokens", *cached}};
  return event({{"id", "c1"}, {"choices", json::Ordered::array()}, {"usage", usage}});
}

// The 500 is only a field inside the event. The HTTP status is the one in the StreamReply, 200
// unless changed, so this is an error that arrives after a successful head.
std::string sse_error(std::string_view message) {
  return event({{"error", {{"message", std::string(message)}, {"code", 500}}}});
}

// The end marker is not JSON, so it is spelled out rather than passed through event.
std::string sse_done() { return "data: [DONE]\n\n"; }

StreamReply sse_stream(std::vector<std::string> events) { return sse_stream(as_pieces(std::move(events))); }

StreamReply sse_stream(std::vector<Piece> body) {
  StreamReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::move(body);
  return r;
}

// ---- whole replies -------------------------------------------------------------------------------

json::Ordered json_reply(int status, const json::Ordered& body, std::vector<std::pair<std::string, std::string>> headers) {
  // Added after the caller's headers without looking for an existing Content-Type; a caller who
  // passes one gets both in the list.
  headers.emplace_back("Content-Type", "application/json");
  return {{"status", status}, {"headers", headers_json(headers)}, {"body_json", body}};
}

// Unlike json_reply this adds no Content-Type; the headers are exactly those given, and the text
// goes under "body" instead of "body_json".
json::Ordered text_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return {{"status", status}, {"headers", headers_json(headers)}, {"body", std::move(body)}};
}

// finish_reason is "stop" whatever the message holds, including one made by tool_call_message.
json::Ordered completion(const json::Ordered& message, std::optional<json::Ordered> usage) {
  json::Ordered choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  json::Ordered body = {{"id", "cmpl-1"}, {"object", "chat.completion"}, {"choices", json::Ordered::array({choice})}};
  if (usage) body["usage"] = *usage;
  return body;
}

// Call ids follow the position in the list: call_0, call_1 and so on, starting again for each
// message. The arguments stay a string and are not parsed, so a test can also pass malformed JSON.
json::Ordered tool_call_message(std::vector<std::pair<std::string, std::string>> name_and_arguments,
                                std::string content) {
  json::Ordered calls = json::Ordered::array();
  int n = 0;
  for (auto& [name, args] : name_and_arguments) {
    calls.push_back({{"id", "call_" + std::to_string(n++)},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", args}}}});
  }
  json::Ordered m = {{"role", "assistant"}};
  // Empty content is sent as null rather than "", so a reader has to accept a message without
  // text.
  m["content"] = content.empty() ? json::Ordered(nullptr) : json::Ordered(content);
  m["tool_calls"] = std::move(calls);
  return m;
}

// ---- scripts -------------------------------------------------------------------------------------

Route ollama_route(std::vector<json::Ordered> replies) { return Route{"POST", "/api/chat", std::move(replies)}; }

Route completions_route(std::vector<json::Ordered> replies) {
  return Route{"POST", std::string(kCompletionsPath), std::move(replies)};
}

// Routes and their replies keep the given order, and two routes with the same method and path stay
// separate entries.
std::string script(const std::vector<Route>& routes) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : routes) {
    json::Ordered replies = json::Ordered::array();
    for (const auto& reply : r.replies) replies.push_back(reply);
    list.push_back({{"method", r.method}, {"path", r.path}, {"replies", std::move(replies)}});
  }
  return json::write(json::Ordered{{"routes", std::move(list)}});
}

}  // namespace mv::testing::models
