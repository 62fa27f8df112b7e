/*
 * Builds a chat request, sends it, and turns the answer or the failure into a result the caller
 * can read or show. The written body goes through chat_written, which gathers the reply in
 * callbacks, sorts failures by how far the exchange got, and hands a parsed 2xx body to
 * normalise_reply. The readers work on what that returns: tool_calls_of takes its "message",
 * usage_of the whole reply. assistant_message goes the other way and builds a message for the next
 * chat_body. Lookups go through member, so a reply of an unexpected shape reads as absent values.
 */
#include "llm/chat_call.hpp"

#include <utility>

#include "base/json_scan.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"

namespace mv::llm {

namespace {

// The pointer leads into v, so it holds only while v lives unchanged. A v that is not an object
// gives null, which lets callers look into a nested value without checking its type first. A key
// whose value is JSON null still gives a non-null pointer.
const json::Ordered* member(const json::Ordered& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// A value of another type, JSON null included, reads the same as a missing key.
const std::string* string_member(const json::Ordered& v, std::string_view key) {
  const json::Ordered* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

using json::count_of;

// A count as json::count_of reads it, else null: a negative or fractional count is unknown.
json::Ordered count_or_null(const json::Ordered& obj, std::string_view key) {
  const auto n = count_of(member(obj, key));
  return n ? json::Ordered(*n) : json::Ordered(nullptr);
}
// A cost that is a number no less than zero, else null.
json::Ordered cost_or_null(const json::Ordered& obj) {
  const json::Ordered* m = member(obj, "cost");
  // The JSON number itself is returned, not the double used for the test, so it keeps the form the
  // provider sent. Zero passes: a free call is a known cost, unlike null.
  return m && m->is_number() && !(m->get<double>() < 0) ? *m : json::Ordered(nullptr);
}

}  // namespace

json::Ordered chat_body(std::string_view model, const std::vector<json::Ordered>& messages,
                        const std::optional<std::vector<json::Ordered>>& tools) {
  json::Ordered body = json::Ordered::object();
  body["model"] = std::string(model);
  // Starting from an explicit array keeps "messages" a list, [], even when there are no messages.
  json::Ordered list = json::Ordered::array();
  for (const auto& m : messages) list.push_back(m);
  body["messages"] = std::move(list);
  // chat_written parses the whole body as one JSON document, so the reply must not come as a
  // stream of events.
  body["stream"] = false;
  body["temperature"] = 0.2;
  if (tools) {
    json::Ordered t = json::Ordered::array();
    for (const auto& s : *tools) t.push_back(s);
    body["tools"] = std::move(t);
  }
  return body;
}

Result<json::Ordered> chat(http::Duration timeout, const http::Client& client,
                           const providers::ResolvedProvider& provider, const json::Ordered& body,
                           std::optional<CancelToken> cancel) {
  return chat_written(timeout, client, provider, json::write(body), std::move(cancel));
}

Result<json::Ordered> chat_written(http::Duration timeout, const http::Client& client,
                                   const providers::ResolvedProvider& provider, std::string body,
                                   std::optional<CancelToken> cancel) {
  // Without a key this stays empty, and clean still runs the redaction, only with no key to look
  // for.
  std::optional<std::string_view> key;
  if (provider.api_key) key = *provider.api_key;
  const auto clean = [&](const std::string& t) { return redact::error_text(t, key); };
  const std::string& name = provider.name;

  http::Request req;
  req.method = "POST";
  req.url = providers::request_url(provider.base_url, "/chat/completions");
  req.headers = providers::request_headers(provider);
  // Added only when the provider's own headers have not set one, so a configured content type wins
  // and the header is not sent twice.
  if (!http::find_header(req.headers, "content-type")) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.total_timeout = timeout;
  req.cancel = std::move(cancel);

  // The body is read up to the cap: a success body past it fails to read, an error body is cut.
  int status = 0;
  std::string bytes;
  bool too_large = false;
  // The status is needed while the body is still arriving, before send returns: on_body uses it to
  // tell an oversized success from an oversized error.
  req.on_head = [&status](const http::Head& h) {
    status = h.status;
    return http::Flow::proceed;
  };
  req.on_body = [&](std::string_view piece) {
    // This cannot wrap below zero, because bytes never grows past the cap. With 10 bytes of room,
    // a 12-byte piece adds its first 10 and stops the read; a piece of exactly 10 is kept whole
    // and reading goes on.
    const std::size_t room = http::kMaxWholeBodyBytes - bytes.size();
    if (piece.size() <= room) {
      bytes.append(piece);
      return http::Flow::proceed;
    }
    bytes.append(piece.substr(0, room));
    if (status >= 200 && status <= 299) too_large = true;
    return http::Flow::stop;
  };

  auto sent = client.send(req);
  // The order of these checks decides the code the caller sees. A cancel comes first; then a
  // time-out once past connecting, which is the only failure here given timed_out. A connect
  // time-out falls through and ends as unavailable. After that, head_received separates a reply
  // that broke off from a request that got no answer.
  if (!sent.ok()) {
    const Error& f = sent.failure();
    if (f.code == ErrorCode::cancelled) return fail(ErrorCode::cancelled, "The request to " + name + " was cancelled.");
    if (f.code == ErrorCode::timed_out && f.detail().timeout != http::TimeoutKind::connect)
      return fail(ErrorCode::timed_out, name + " did not respond in time.");
    if (f.detail().head_received)
      return fail(ErrorCode::unavailable, clean("Reading " + name + "'s reply failed: " + f.detail().cause));
    return fail(ErrorCode::unavailable, clean(http_error_text(name, f)));
  }
  // Checked before parsing, since the kept bytes are only the front of the reply and would
  // otherwise be reported as not JSON. Only a 2xx status sets the flag, so a cut error body goes
  // on to the status check below.
  if (too_large) return fail(ErrorCode::invalid, clean(reply_too_large_text(name)));
  status = sent->status;
  // Invalid UTF-8 is replaced first, so a stray byte, or a character split where an error body was
  // cut, does not upset the JSON parser or the error text.
  const std::string text = unicode::lossy(bytes);
  if (status < 200 || status > 299) {
    const auto retry_after = http::retry_after_of(sent->headers);
    std::optional<std::string_view> ra;
    if (retry_after) ra = *retry_after;
    return fail(ErrorCode::unavailable,
                clean(provider_error_text(name, static_cast<std::uint16_t>(status), text, ra, provider.model)));
  }
  // A count out of a double's range is valid JSON: it reads as unknown, not as a broken reply.
  auto parsed = json::parse_reply(text);
  if (!parsed.ok()) return fail(ErrorCode::invalid, name + " sent a reply that is not JSON.");
  return normalise_reply(name, *parsed, key);
}

Result<json::Ordered> normalise_reply(std::string_view provider_name, const json::Ordered& reply,
                                      std::optional<std::string_view> api_key) {
  const std::string name(provider_name);
  const auto clean = [&](const std::string& t) { return redact::error_text(t, api_key); };

  // Looked at before the choices, because an error can arrive under a 2xx status and would
  // otherwise read as "no choices". A null "error" counts as none. An error that is neither a
  // string nor an object with a string "message" is reported as "unknown error".
  if (const json::Ordered* err = member(reply, "error"); err && !err->is_null()) {
    std::string message = "unknown error";
    if (err->is_string()) message = err->get<std::string>();
    else if (const std::string* m = string_member(*err, "message")) message = *m;
    return fail(ErrorCode::unavailable, clean(name + ": " + message));
  }
  const json::Ordered* choices = member(reply, "choices");
  const json::Ordered* message = nullptr;
  // Only the first choice is used. The empty check must come before the index, and a first element
  // that is not an object leaves message null.
  if (choices && choices->is_array() && !choices->empty()) message = member((*choices)[0], "message");
  if (!message) return fail(ErrorCode::invalid, clean(name + " sent a reply with no choices."));

  json::Ordered msg = json::Ordered::object();
  msg["role"] = "assistant";
  // A null or missing content becomes an empty string, so "content" is always a string for the
  // caller, also when the model sent only tool calls.
  const std::string* content = string_member(*message, "content");
  msg["content"] = content ? *content : std::string();
  const std::string* thinking = string_member(*message, "reasoning_content");
  // The second name is tried only when the first holds no string. An empty "reasoning_content"
  // counts as found, and "reasoning" is then ignored.
  if (!thinking) thinking = string_member(*message, "reasoning");
  msg["thinking"] = thinking ? *thinking : std::string();
  // Copied as received, ids included; arguments sent as a JSON string stay a string until
  // tool_calls_of reads them.
  if (const json::Ordered* calls = member(*message, "tool_calls"); calls && calls->is_array())
    msg["tool_calls"] = *calls;

  json::Ordered out = json::Ordered::object();
  out["message"] = std::move(msg);
  if (const json::Ordered* usage = member(reply, "usage"); usage && usage->is_object()) {
    json::Ordered u = json::Ordered::object();
    u["prompt_tokens"] = count_or_null(*usage, "prompt_tokens");
    u["completion_tokens"] = count_or_null(*usage, "completion_tokens");
    u["cost"] = cost_or_null(*usage);
    std::optional<std::uint64_t> cached;
    if (const json::Ordered* details = member(*usage, "prompt_tokens_details"))
      cached = count_of(member(*details, "cached_tokens"));
    // A cached count of 0 in the details is a known value and is kept; the fallback runs only when
    // no count could be read there.
    if (!cached) cached = count_of(member(*usage, "prompt_cache_hit_tokens"));
    u["cached_tokens"] = cached ? json::Ordered(*cached) : json::Ordered(nullptr);
    out["usage"] = std::move(u);
  }
  return out;
}

json::Ordered tool_arguments_object(const json::Ordered& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    // Arguments often arrive as JSON text: the string {"a":1} gives an object with a = 1, while
    // the string [1] or broken JSON gives {}. The model's mistake thus reaches the caller as
    // missing arguments, not as an error.
    auto parsed = json::parse(value.get_ref<const std::string&>());
    if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
  }
  return json::Ordered::object();
}

// Expects the inner "message" object, not the whole reply; given the whole reply it would find no
// "tool_calls" and return an empty list.
std::vector<ToolCall> tool_calls_of(const json::Ordered& message) {
  std::vector<ToolCall> out;
  const json::Ordered* calls = member(message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& element : *calls) {
    const json::Ordered* function = member(element, "function");
    if (!function || !function->is_object()) continue;
    const std::string* name = string_member(*function, "name");
    if (!name) continue;
    const json::Ordered* args = member(*function, "arguments");
    out.push_back(ToolCall{*name, args ? tool_arguments_object(*args) : json::Ordered::object()});
  }
  return out;
}

json::Ordered assistant_message(std::string_view content, std::string_view reasoning,
                                const std::vector<AssistantToolCall>& tool_calls) {
  json::Ordered m = json::Ordered::object();
  m["role"] = "assistant";
  m["content"] = std::string(content);
  // Without tool calls the message ends here, and the reasoning is dropped even when it is not
  // blank.
  if (tool_calls.empty()) return m;
  if (!unicode::trim(reasoning).empty()) m["reasoning_content"] = std::string(reasoning);
  json::Ordered calls = json::Ordered::array();
  for (const auto& c : tool_calls) {
    json::Ordered function = json::Ordered::object();
    function["name"] = c.name;
    // The protocol carries arguments as JSON text, so the object is written into a string, the
    // reverse of tool_arguments_object.
    function["arguments"] = json::write(c.arguments);
    json::Ordered call = json::Ordered::object();
    call["id"] = c.id;
    call["type"] = "function";
    call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  m["tool_calls"] = std::move(calls);
  return m;
}

std::optional<TokenUsage> usage_of(const json::Ordered& reply) {
  // A "usage" object settles the answer even when its counts are null: they become 0 and the
  // result is still present. The local fields are read only without it.
  if (const json::Ordered* usage = member(reply, "usage"); usage && usage->is_object()) {
    TokenUsage u;
    u.prompt_tokens = count_of(member(*usage, "prompt_tokens")).value_or(0);
    u.completion_tokens = count_of(member(*usage, "completion_tokens")).value_or(0);
    if (const json::Ordered* cost = member(*usage, "cost"); cost && cost->is_number()) u.cost = cost->get<double>();
    return u;
  }
  const auto prompt = count_of(member(reply, "prompt_eval_count"));
  const auto eval = count_of(member(reply, "eval_count"));
  // Either local count is enough. An eval_count of 7 alone gives 0 prompt and 7 completion tokens;
  // a prompt_eval_count of 12 alone gives 12 and 0.
  if (eval) return TokenUsage{std::nullopt, prompt.value_or(0), *eval};
  if (prompt) return TokenUsage{std::nullopt, *prompt, 0};
  return std::nullopt;
}

}  // namespace mv::llm
