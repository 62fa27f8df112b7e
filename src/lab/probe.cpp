/*
 * Measures one model with two short chats: one offers it a file-reading tool and notes how it
 * calls it, the other times its answer. The model's name is first resolved to a local endpoint or
 * a cloud provider, and each has its own path to the same `LabResult`. Locally both chats are
 * plain requests whose reply carries the timings; in the cloud the speed chat is streamed and the
 * timings come from its last event. A model that refuses tools still gets its speed test, while
 * other errors end the probe.
 */
#include "lab/probe.hpp"

#include <chrono>
#include <variant>

#include "agent/tools.hpp"
#include "app/app_state.hpp"
#include "base/ids.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "llm/chat_call.hpp"
#include "ollama/local_runtime.hpp"
#include "ollama/streaming.hpp"
#include "providers/config.hpp"
#include "usage/recording.hpp"

namespace mv::lab::probe {

namespace {

// Bounds each request as a whole, for both local chats and the cloud tool chat. The streamed cloud
// speed test is not given this limit.
constexpr http::Duration kCallLimit{600'000};
constexpr std::uint64_t kNumCtx = 4096;
constexpr std::uint64_t kNumPredict = 120;

json::Ordered user_message(const char* text) { return json::Ordered{{"role", "user"}, {"content", text}}; }

// A number of the reply's top level as a float; missing or not a number: 0.
double number_or_zero(const json::Ordered& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

// A reply without usage figures records nothing. The cached count is optional and counts as 0
// unless it is an unsigned number.
void record_usage(app::AppState& state, const std::string& model, const json::Ordered& reply) {
  auto u = llm::usage_of(reply);
  if (!u) return;
  std::uint64_t cached = 0;
  if (reply.is_object() && reply.contains("usage") && reply["usage"].is_object()) {
    const auto& usage = reply["usage"];
    if (usage.contains("cached_tokens") && usage["cached_tokens"].is_number_unsigned())
      cached = usage["cached_tokens"].get<std::uint64_t>();
  }
  usage::record_model_call(state, "lab", model,
                           {.reported_cost = u->cost, .input = u->prompt_tokens, .output = u->completion_tokens},
                           cached, "lab");
}

// Without a message the result is a JSON null, which leaves `classify_tool_call` with empty
// content.
json::Ordered message_of(const json::Ordered& reply) {
  if (reply.is_object()) {
    auto it = reply.find("message");
    if (it != reply.end()) return *it;
  }
  return json::Ordered();
}

// Both chats use temperature 0 and the same context size, to keep runs comparable. The tool chat
// comes first, and its outcome only changes `tool_call`, never the speed figures.
Result<LabResult> probe_local(app::AppState& state, const std::string& model, const std::string& endpoint,
                              const CancelToken& cancel) {
  std::string tool_call = "none";
  json::Ordered tool_body = json::Ordered::object();
  tool_body["model"] = model;
  tool_body["stream"] = false;
  tool_body["tools"] = read_file_tool();
  tool_body["options"] = json::Ordered{{"temperature", 0}, {"num_ctx", kNumCtx}};
  tool_body["messages"] = json::Ordered::array({user_message(kToolPrompt)});
  auto tool_reply = chat_with_timeout(state, endpoint, "/api/chat", tool_body, cancel);
  if (tool_reply) {
    record_usage(state, model, *tool_reply);
    tool_call = classify_tool_call(message_of(*tool_reply));
  } else if (cancel.cancelled() || !refuses_tools(tool_reply.error())) {
    return std::move(tool_reply).take_error();
  }

  json::Ordered speed_body = json::Ordered::object();
  speed_body["model"] = model;
  speed_body["stream"] = false;
  // Thinking is off so that the limited number of tokens goes to the answer itself.
  speed_body["think"] = false;
  speed_body["options"] = json::Ordered{{"temperature", 0}, {"num_predict", kNumPredict}, {"num_ctx", kNumCtx}};
  speed_body["messages"] = json::Ordered::array({user_message(kSpeedPrompt)});
  auto speed = chat_with_timeout(state, endpoint, "/api/chat", speed_body, cancel);
  if (!speed) return std::move(speed).take_error();
  record_usage(state, model, *speed);
  const double eval_count = number_or_zero(*speed, "eval_count");
  const double eval_duration = number_or_zero(*speed, "eval_duration");
  // Ollama reports durations in nanoseconds: 120 tokens in 2,000,000,000 ns give 60 tokens per
  // second. A missing or zero duration gives 0 instead of a division by zero.
  const double tps = eval_duration > 0 ? eval_count / eval_duration * 1e9 : 0;
  // The reply is not streamed, so the wait for the first token is worked out as loading plus
  // reading the prompt: 1.5 s and 0.5 s give 2.
  const double first = (number_or_zero(*speed, "load_duration") + number_or_zero(*speed, "prompt_eval_duration")) / 1e9;

  std::uint64_t context = 0;
  // The context length is an extra; if it cannot be read, the result is still made, with 0.
  if (auto details = ollama::show(state, model); details && details->context_length) context = *details->context_length;
  return LabResult::make(tool_call, tps, first, context);
}

Result<LabResult> probe_cloud(app::AppState& state, const ollama::StreamingState* streaming, const std::string& model,
                              const providers::ResolvedProvider& provider, const CancelToken& cancel) {
  std::string tool_call = "none";
  if (cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
  if (!state.web_client) return fail(ErrorCode::unavailable, provider.name + " could not be reached.");
  // The request names the model as the provider knows it, while the usage record and the speed
  // stream below use the name the caller gave.
  const json::Ordered body = llm::chat_body(provider.model, {user_message(kToolPrompt)}, read_file_tool());
  auto reply = llm::chat(kCallLimit, *state.web_client, provider, body, cancel);
  if (reply) {
    record_usage(state, model, *reply);
    tool_call = classify_tool_call(message_of(*reply));
  } else if (cancel.cancelled() || reply.code() == ErrorCode::cancelled) {
    return fail(ErrorCode::cancelled, "Cancelled.");
  } else if (reply.code() == ErrorCode::timed_out) {
    return fail(ErrorCode::timed_out, provider.name + " took too long to answer.");
  } else if (!refuses_tools(reply.error())) {
    return std::move(reply).take_error();
  }

  // The speed test streams; the run's token ends the stream through its cancel key.
  const std::string key = ollama::lab_cancel_key(random_hex(16));
  // The callback copies the key but refers to `state`. The random key keeps this stream apart from
  // other probes, so a cancel stops only this one.
  auto stop = cancel.subscribe([&state, key] { state.cancel_by_key(key); });
  ollama::ChatOptions options;
  options.temperature = 0;
  options.think = false;
  std::optional<app::ChatMetrics> metrics;
  std::optional<std::string> error;
  ollama::chat_stream(state, streaming, "lab", key, model,
                      {app::ChatMessage{"user", kSpeedPrompt, std::nullopt, std::nullopt}}, options,
                      [&](const ollama::StreamEvent& e) {
                        if (e.kind == ollama::StreamEvent::Kind::done) metrics = e.metrics;
                        if (e.kind == ollama::StreamEvent::Kind::error) error = e.text;
                      });
  // Dropped as soon as the stream is over, so a later cancel of the run no longer acts on a
  // finished key.
  stop.reset();
  // Tested before `error`, so a stream stopped by the user is reported as cancelled even if it
  // also sent an error.
  if (cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
  if (error) return fail(ErrorCode::unavailable, *error);
  double tps = 0, first = 0;
  if (metrics) {
    // The reported speed is preferred. The fallback divides by the total time, which includes the
    // wait for the first token and so tends to read lower: 120 tokens in 4000 ms give 30.
    if (metrics->tokens_per_second) {
      tps = *metrics->tokens_per_second;
    } else if (metrics->eval_count && metrics->total_ms && *metrics->total_ms > 0) {
      tps = static_cast<double>(*metrics->eval_count) / (static_cast<double>(*metrics->total_ms) / 1000.0);
    }
    if (metrics->time_to_first_token_ms) first = static_cast<double>(*metrics->time_to_first_token_ms) / 1000.0;
  }
  // This path does not ask for a context length, hence the 0.
  return LabResult::make(tool_call, tps, first, 0);
}

}  // namespace

// Takes the definition from the agent's built-in tools, so the probe offers the same tool the
// agent uses. If none has that name, the list is empty.
std::vector<json::Ordered> read_file_tool() {
  std::vector<json::Ordered> out;
  for (const auto& spec : agent::builtin_tool_specs()) {
    if (spec.is_object() && spec.contains("function") && spec["function"].is_object() &&
        spec["function"].value("name", std::string()) == "read_file")
      out.push_back(json::to_ordered(spec));
  }
  return out;
}

std::string classify_tool_call(const json::Ordered& message) {
  // The arguments are searched as written JSON, so the name of the argument does not matter:
  // {"path":"./notes.txt"} counts. A call of another tool, or for another file, does not, and the
  // text check below decides.
  for (const auto& call : llm::tool_calls_of(message))
    if (call.name == "read_file" && json::write(call.arguments).find("notes.txt") != std::string::npos) return "native";
  std::string content;
  if (message.is_object()) {
    auto it = message.find("content");
    if (it != message.end() && it->is_string()) content = it->get<std::string>();
  }
  if (!agent::extract_json_tool_calls(content, false).empty()) return "text";
  return "none";
}

// Used on errors from both paths, so it goes by wording and ignores case. The last phrase is the
// broadest and also catches "does not support tool calling".
bool refuses_tools(const std::string& error) {
  const std::string lower = text::ascii_lower(error);
  return lower.find("does not support tools") != std::string::npos ||
         lower.find("tools are not supported") != std::string::npos ||
         lower.find("not support tool") != std::string::npos;
}

// Sends one POST and returns the decoded body, with failures turned into sentences fit to show.
// Credentials within the endpoint are stripped from the message about an unreachable server.
Result<json::Ordered> chat_with_timeout(app::AppState& state, const std::string& endpoint, const std::string& path,
                                        const json::Ordered& body, const CancelToken& cancel) {
  auto unreachable = [&] {
    return fail(ErrorCode::unavailable,
                text::strip_url_credentials("Could not reach Ollama at " + endpoint + ". Is it running?"));
  };
  if (cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
  if (!state.web_client) return unreachable();
  http::Request req;
  req.method = "POST";
  req.url = endpoint + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write(body);
  req.total_timeout = kCallLimit;
  req.max_redirects = 0;
  req.cancel = cancel;
  auto out = state.web_client->send(req);
  if (!out) {
    const Error& f = out.failure();
    const ErrorDetail& d = f.detail();
    // Cancel comes first, then connect faults ahead of timeouts, so a connection that times out is
    // reported as unreachable and not as a slow model.
    if (f.code == ErrorCode::cancelled || cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
    if (d.fault == Fault::connect) return unreachable();
    if (f.code == ErrorCode::timed_out) return fail(ErrorCode::timed_out, "The model took too long to answer.");
    const std::string cause = redact::error_text(d.cause.empty() ? f.text : d.cause, std::nullopt, endpoint);
    if (d.head_received) return fail(ErrorCode::unavailable, "Reading Ollama's reply failed: " + cause);
    return fail(ErrorCode::unavailable, "Request to Ollama failed: " + cause);
  }
  // Parsed before the status is checked because an error reply carries its reason in the body. A
  // body that does not parse becomes null; with a 2xx status that null is returned as a success,
  // and the callers read 0 and "none" from it.
  auto parsed = json::parse(out->body);
  json::Ordered value = parsed ? std::move(*parsed) : json::Ordered();
  if (out->status < 200 || out->status > 299) {
    if (value.is_object() && value.contains("error") && value["error"].is_string())
      return fail(ErrorCode::unavailable, value["error"].get<std::string>());
    return fail(ErrorCode::unavailable, "Ollama returned HTTP " + ollama::status_text(out->status) + ".");
  }
  return value;
}

Result<LabResult> probe_model(app::AppState& state, const ollama::StreamingState* streaming, const std::string& model,
                              const CancelToken& cancel) {
  auto target = providers::resolve_model_provider(state, model);
  if (!target) return std::move(target).take_error();
  if (const auto* local = std::get_if<providers::LocalTarget>(&*target))
    return probe_local(state, model, local->endpoint, cancel);
  // `std::get` throws if the target holds another alternative, so a new kind of target needs its
  // own branch above.
  return probe_cloud(state, streaming, model, std::get<providers::ResolvedProvider>(*target), cancel);
}

}  // namespace mv::lab::probe
