/*
 * Runs one chat call from start to finish, against the local runtime or a cloud provider, and
 * blocks until it has ended. chat_stream picks the side from the model id and wraps the caller's
 * emit in a RecordUsage sink, which reports finished calls to the usage recorder before passing
 * events on. LocalChat and CloudChat build the request, register the cancel key and send it
 * through stream_lines, whose lines the parsers turn into events. Afterwards they read the
 * returned Streamed record to decide which closing event is still owed, if the parser has not
 * already given one.
 */
#include "ollama/streaming.hpp"

#include <charconv>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "ollama/local_runtime.hpp"
#include "providers/config.hpp"

namespace mv::ollama {

namespace {

// ---- texts -----------------------------------------------------------------------------------

// The retry rule's words: a provider that does not know "stream_options".
bool refuses_stream_options(int status, std::string_view body) {
  // The words below are loose, "unknown" above all, so they are consulted just for the two
  // statuses that mean a rejected request body. A 401 with "unknown key" therefore causes no
  // retry.
  if (status != 400 && status != 422) return false;
  for (std::string_view w : {"stream_options", "include_usage", "unrecognized", "unknown", "additional properties",
                             "extra inputs", "not permitted"}) {
    if (text::icontains(body, w)) return true;
  }
  return false;
}

json::Ordered messages_json(const std::vector<app::ChatMessage>& messages) {
  json::Ordered out = json::Ordered::array();
  for (const auto& m : messages) {
    json::Ordered one = json::Ordered::object();
    one["role"] = m.role;
    one["content"] = m.content;
    out.push_back(std::move(one));
  }
  return out;
}

http::Request json_post(std::string url, http::Headers headers, const json::Ordered& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  // A content type supplied by the caller is kept, so the request does not carry two.
  if (!http::find_header(req.headers, "content-type")) req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::write(body);
  return req;
}

// ---- one streamed exchange ---------------------------------------------------------------------

// What a streamed request came to.
struct Streamed {
  int status = 0;  // 0 when no head arrived
  http::Headers headers;
  std::string refusal;  // a status outside 200-299: its body, up to http::kMaxWholeBodyBytes
  std::optional<Error> failure;
  bool stopped = false;  // on_line ended the exchange: the answer is complete
  // Ended at the limit the built-in agent reads a reply to (http::kMaxWholeBodyBytes): a declared
  // length past it, or a line that long with no line break.
  bool too_large = false;

  bool accepted() const { return status >= 200 && status <= 299; }
  // A failure that ended the exchange before a refusal's body was read counts as its end.
  bool refused() const { return status != 0 && !accepted(); }
};

// Sends one request on this thread and hands each line of an accepted reply to on_line until
// it answers false. The reply must start within limits.start and may then fall silent for at
// most limits.idle; the token ends it at once. An accepted reply ends too_large at the agent's
// reply limit: its declared length over it, or one line over it (the line buffer's own limit).
Streamed stream_lines(const http::Client& client, http::Request req, const StreamLimits& limits,
                      const CancelToken& cancel, LineBuffer& lines,
                      const std::function<bool(std::string_view)>& on_line) {
  // The callbacks below write into this record by reference. That works because send runs them
  // before it returns, while the record is still in scope.
  Streamed r;
  req.head_timeout = limits.start;
  req.idle_timeout = limits.idle;
  req.cancel = cancel;
  // One too_large answer covers both the declared length and a single long line, so the two limits
  // have to be the same number.
  static_assert(kMaxLineBytes == http::kMaxWholeBodyBytes, "a streamed line is held to a whole reply's limit");
  req.on_head = [&r](const http::Head& h) {
    r.status = h.status;
    r.headers = h.headers;
    const std::string* declared = http::find_header(h.headers, "content-length");
    // A refused reply is not judged by its declared length; on_body caps what is kept of it, so
    // the provider's explanation can still be shown.
    if (!r.accepted() || !declared) return http::Flow::proceed;
    const std::string_view v = text::trim_blanks(*declared);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    // A number too big for 64 bits is certainly over the limit. With the limit of 4194304 bytes, a
    // declared 5000000 stops the exchange before any body is read. Text that is not a number
    // leaves the decision to the line buffer.
    r.too_large = ec == std::errc::result_out_of_range || (ec == std::errc{} && length > http::kMaxWholeBodyBytes);
    return r.too_large ? http::Flow::stop : http::Flow::proceed;
  };
  req.on_body = [&](std::string_view chunk) {
    if (!r.accepted()) {
      // The refusal never exceeds the limit, so room cannot wrap below zero. With 100 bytes of
      // room, a chunk of 99 goes on, while one of 100 or more fills the text and stops the
      // exchange.
      const std::size_t room = http::kMaxWholeBodyBytes - r.refusal.size();
      r.refusal.append(chunk.substr(0, room));
      return chunk.size() < room ? http::Flow::proceed : http::Flow::stop;
    }
    const bool go_on = lines.each_line(chunk, on_line);
    // Looked at before go_on, so a reply with a dropped line is reported as too large even if a
    // line in the same chunk asked to stop.
    if (lines.dropped_lines() > 0) {
      r.too_large = true;
      return http::Flow::stop;
    }
    if (go_on) return http::Flow::proceed;
    r.stopped = true;
    return http::Flow::stop;
  };
  auto out = client.send(req);
  if (!out) {
    // Whatever the callbacks gathered stays in the record beside the failure, so the caller can
    // tell a refusal or a partly streamed answer from a request that got no reply.
    r.failure = out.failure();
    return r;
  }
  // Covers a reply whose status did not come through on_head, so that 0 keeps meaning that no head
  // arrived.
  if (r.status == 0) {
    r.status = out->status;
    r.headers = out->headers;
  }
  return r;
}

// ---- the local runtime -------------------------------------------------------------------------

class LocalChat {
 public:
  LocalChat(app::AppState& state, std::string model_id, const RecordUsage& emit)
      : state_(state), model_id_(std::move(model_id)), emit_(emit) {}

  // Logs the failure and ends the stream with it.
  void fail(const std::string& message) const {
    // The text goes both to the log and to the page, and a message may quote the endpoint's URL,
    // so any credentials in it are removed once, before either use.
    const std::string text = mv::text::strip_url_credentials(message);
    state_.activity_log("error", "chat", "Chat with " + model_id_ + " failed: " + text);
    emit_(StreamEvent::error(text));
  }

  void run(const std::string& cancel_key, const std::vector<app::ChatMessage>& messages, const ChatOptions& options,
           const StreamLimits& limits) {
    // The early exits come before the cancel key is registered, so a call that cannot start does
    // not replace a flag stored under that key.
    auto endpoint = providers::ollama_endpoint(state_);
    if (!endpoint.ok()) {
      emit_(StreamEvent::error(text::strip_url_credentials(endpoint.error())));
      return;
    }
    if (!state_.web_client) {
      emit_(StreamEvent::error("The program's HTTP client could not be set up."));
      return;
    }
    const std::string& base = *endpoint;
    // Has to live until the end of run: its token is what cancels the exchange, and dropping the
    // guard removes the key's entry.
    auto guard = register_cancel_key(state_, cancel_key);
    LocalStreamState st;

    json::Ordered body = json::Ordered::object();
    body["model"] = model_id_;
    body["messages"] = messages_json(messages);
    body["stream"] = true;
    json::Ordered opts = json::Ordered::object();
    if (options.temperature) opts["temperature"] = *options.temperature;  // written as null when not finite
    if (options.num_ctx) opts["num_ctx"] = *options.num_ctx;
    body["options"] = std::move(opts);
    body["keep_alive"] = "30m";
    // Sent just when the caller chose a value, and at the top level of the body, not among the
    // options.
    if (options.think) body["think"] = *options.think;

    // An error line from the runtime becomes an event inside the parser and does not pass through
    // fail, so it is logged here on its way out.
    const std::function<void(StreamEvent &&)> on_event = [&](StreamEvent&& e) {
      if (e.kind == StreamEvent::Kind::error)
        state_.activity_log("error", "chat", "Chat with " + model_id_ + " failed: " + e.text);
      emit_(e);
    };
    const auto on_line = [&](std::string_view line) {
      read_chat_line(st, line, on_event);
      // Answering false after the final event makes stream_lines end the exchange and set stopped,
      // so nothing can follow that event.
      return !st.done && !st.failed;
    };
    LineBuffer lines;
    const Streamed r = stream_lines(*state_.web_client, json_post(base + "/api/chat", {}, body), limits, guard.token(),
                                    lines, on_line);
    if (r.refused()) {
      fail(error_text(r.status, unicode::lossy(r.refusal)));
      return;
    }
    if (r.failure) {
      const Error& f = *r.failure;
      // Cancelling is not a failure to the page: the stream ends with done and the figures so far.
      // The branches after it go from the most specific cause to the least: no head in time, no
      // head for another reason, silence in mid-reply, then a dropped connection.
      if (f.code == ErrorCode::cancelled) emit_(StreamEvent::done(local_metrics_now(st)));
      else if (!f.detail().head_received && f.detail().timeout == http::TimeoutKind::head)
        fail(model_id_ + " did not start responding in time.");
      else if (!f.detail().head_received) fail(request_error_text(f, base));
      else if (f.code == ErrorCode::timed_out) fail(model_id_ + " stopped responding (no data for 5 minutes).");
      else fail("Connection to Ollama dropped: " + f.detail().cause);
      return;
    }
    if (r.too_large) {
      fail(llm::reply_too_large_text("Ollama"));
      return;
    }
    // The parser has already given the final event, so another one here would break the rule of
    // one ending per stream.
    if (r.stopped) return;
    // A body may end without a last line break, in which case its final object, possibly the done
    // line, is still in the buffer.
    if (auto rest = take_rest_line(lines)) {
      for (const auto& e : parse_chat_line(st, *rest)) emit_(e);
    }
    // An orderly close is not proof of a whole answer; without a done line the reply counts as cut
    // short.
    if (!st.done && !st.failed) fail("Ollama closed the connection before the reply finished.");
  }

 private:
  app::AppState& state_;
  std::string model_id_;
  // Held by reference, so the sink must outlive this object. chat_stream keeps it as a local for
  // the length of the call.
  const RecordUsage& emit_;
};

// ---- cloud providers -----------------------------------------------------------------------------

class CloudChat {
 public:
  CloudChat(app::AppState& state, providers::ResolvedProvider provider, const RecordUsage& emit)
      : state_(state), p_(std::move(provider)), emit_(emit) {}

  // Redacts, logs and ends the stream with the failure.
  void fail(const std::string& message) const {
    // A provider's error text can echo the request's key, so the key is handed to the redaction
    // before the message reaches the log or the page.
    std::optional<std::string_view> key;
    if (p_.api_key) key = *p_.api_key;
    const std::string text = redact::error_text(message, key);
    state_.activity_log("error", "chat", "Cloud chat with " + p_.name + " (" + p_.model + ") failed: " + text);
    emit_(StreamEvent::error(text));
  }

  void run(const std::string& cancel_key, const std::vector<app::ChatMessage>& messages, const ChatOptions& options,
           const StreamLimits& limits) {
    if (!state_.web_client) {
      emit_(StreamEvent::error("The program's HTTP client could not be set up."));
      return;
    }
    state_.activity_log("info", "chat", "Cloud chat started with " + p_.name + " (" + p_.model + ")");
    auto guard = register_cancel_key(state_, cancel_key);
    // Created outside the loop, so the timings of a retried call count from before the first
    // request and include the refused attempt.
    CloudStreamState st(p_.name);
    const auto on_line = [&](std::string_view line) { return handle_line(st, line); };

    // Runs at most twice: the one continue needs include_usage to be true and sets it to false
    // first.
    for (bool include_usage = true;;) {
      json::Ordered body = json::Ordered::object();
      body["model"] = p_.model;
      body["messages"] = messages_json(messages);
      body["stream"] = true;
      // Asks the provider to send token counts with the stream. Without them the output count
      // falls back to the number of pieces and the prompt count stays absent.
      if (include_usage) body["stream_options"] = json::Ordered{{"include_usage", true}};
      if (options.temperature) body["temperature"] = *options.temperature;

      auto req =
          json_post(providers::request_url(p_.base_url, "/chat/completions"), providers::request_headers(p_), body);
      // A new buffer for each attempt, because a LineBuffer belongs to a single body.
      LineBuffer lines;
      const Streamed r = stream_lines(*state_.web_client, std::move(req), limits, guard.token(), lines, on_line);
      if (r.refused()) {
        const std::string text = unicode::lossy(r.refusal);
        // Asked once more without "stream_options" when the provider does not know it.
        if (include_usage && refuses_stream_options(r.status, text)) {
          include_usage = false;
          continue;
        }
        const auto retry_after = http::retry_after_of(r.headers);
        // The view points into retry_after, which must stay in scope until the error text has been
        // built.
        std::optional<std::string_view> ra;
        if (retry_after) ra = *retry_after;
        fail(llm::provider_error_text(p_.name, static_cast<std::uint16_t>(r.status), text, ra, p_.model));
        return;
      }
      if (r.failure) {
        const Error& f = *r.failure;
        // As with the local runtime, a cancelled reply ends with done and the figures so far,
        // taken without marking the state as finished.
        if (f.code == ErrorCode::cancelled) emit_(StreamEvent::done(cloud_metrics_now(st)));
        else if (!f.detail().head_received && f.detail().timeout == http::TimeoutKind::head)
          fail(p_.name + " did not start responding in time.");
        else if (!f.detail().head_received) fail(llm::http_error_text(p_.name, f));
        else if (f.code == ErrorCode::timed_out) fail(p_.name + " stopped responding (no data for 5 minutes).");
        else fail("Connection to " + p_.name + " dropped: " + f.detail().cause);
        return;
      }
      if (r.too_large) {
        fail(llm::reply_too_large_text(p_.name));
        return;
      }
      if (r.stopped) return;
      if (auto rest = take_rest_line(lines)) {
        // False means that the last line itself brought the final event, so the end-of-body check
        // below must not add a second one.
        if (!handle_line(st, *rest)) return;
      }
      // Some replies end without "[DONE]". One that gave a finish reason is complete and gets its
      // figures; any other counts as cut off.
      if (auto m = cloud_metrics_at_end(st)) {
        emit_(StreamEvent::done(std::move(*m)));
      } else {
        fail(p_.name + " closed the connection before the reply finished.");
      }
      return;
    }
  }

 private:
  // One line of the body; false when the stream has ended (its final event was given).
  bool handle_line(CloudStreamState& st, std::string_view line) const {
    auto payload = sse_data_payload(line);
    // Blank lines, comments and other fields carry no data and simply let the stream go on.
    if (!payload) return true;
    for (const auto& e : parse_sse_event(st, *payload)) {
      // Provider errors take the way through fail instead of emit_, so that they are redacted and
      // logged as well as sent.
      if (e.kind == StreamEvent::Kind::error) {
        fail(e.text);
        return false;
      }
      emit_(e);
    }
    // After "[DONE]" the done event has been emitted in the loop above, and false ends the
    // exchange.
    return !st.done;
  }

  app::AppState& state_;
  providers::ResolvedProvider p_;
  const RecordUsage& emit_;
};

}  // namespace

// ---- usage -------------------------------------------------------------------------------------

RecordUsage::RecordUsage(app::AppState& state, const StreamingState* streaming, std::string source,
                         std::string model_id, std::string ref, EmitFn emit)
    : state_(state),
      streaming_(streaming),
      source_(std::move(source)),
      model_id_(std::move(model_id)),
      ref_(std::move(ref)),
      emit_(std::move(emit)) {}

// Reports usage on a done event whose prompt count is known, then forwards every event, so the
// recorder has run by the time the page sees the end. A cancelled cloud call is recorded too if
// its usage had already arrived; errors are not. Absent output and cached counts are recorded as
// 0, while an absent cost stays absent.
void RecordUsage::operator()(const StreamEvent& event) const {
  if (event.kind == StreamEvent::Kind::done && event.metrics.prompt_tokens && streaming_) {
    if (const UsageRecorder recorder = streaming_->usage_recorder()) {
      FinishedCall call;
      call.source = source_;
      call.provider = provider_;
      call.model_id = model_id_;
      call.ref = ref_;
      call.input = *event.metrics.prompt_tokens;
      call.output = event.metrics.eval_count.value_or(0);
      call.cached = event.metrics.cached_tokens.value_or(0);
      call.reported_cost = event.metrics.cost;
      recorder(state_, call);
    }
  }
  if (emit_) emit_(event);
}

// ---- the call ------------------------------------------------------------------------------------

bool is_cloud_model_id(std::string_view model_id) { return providers::split_model_id(model_id).has_value(); }

// Each way out goes through the sink, including failures found before any request is sent, so the
// caller learns the outcome from events and not from a return value.
void chat_stream(app::AppState& state, const StreamingState* streaming, std::string_view usage_source,
                 const std::string& cancel_key, std::string_view model_id,
                 const std::vector<app::ChatMessage>& messages, const ChatOptions& options, const EmitFn& emit,
                 const StreamLimits& limits) {
  // The cancel key also serves as the reference under which the usage is recorded.
  RecordUsage sink(state, streaming, std::string(usage_source), std::string(model_id), cancel_key, emit);
  if (!is_cloud_model_id(model_id)) {
    LocalChat(state, std::string(model_id), sink).run(cancel_key, messages, options, limits);
    return;
  }
  auto target = providers::resolve_model_provider(state, model_id);
  if (!target.ok()) {
    sink(StreamEvent::error(text::strip_url_credentials(target.error())));
    return;
  }
  // The resolver can answer with something other than a cloud provider, which ends the call with
  // an error instead of a request.
  auto* provider = std::get_if<providers::ResolvedProvider>(&*target);
  if (!provider) {
    sink(StreamEvent::error("Not a cloud model."));
    return;
  }
  // Must come before the next statement, which moves the provider and its name away. Usage
  // recorded at the end of the stream needs that name.
  sink.set_provider(provider->name);
  CloudChat(state, std::move(*provider), sink).run(cancel_key, messages, options, limits);
}

// ---- texts -----------------------------------------------------------------------------------

}  // namespace mv::ollama
