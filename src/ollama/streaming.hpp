#pragma once
// Streamed chat with a model: one conversation out, the answer back piece by piece.
//
// A model id "<provider id>::<model>" (text on both sides of its first "::") goes to that cloud
// provider's OpenAI-style /chat/completions as server-sent events; any other id is a model of
// the local runtime and goes to its /api/chat as newline-delimited JSON. Both deliver the same
// events to the caller's sink: Token and Thinking pieces as they arrive, then exactly one Done
// (with the figures; also on cancel, with the figures so far) or one Error (one sentence).
// Failures are also written to the activity log (source "chat"); cloud texts pass through the
// credential redaction first, and no text names a credential written into a base address.
//
// The exchange is registered in the cancel registry under the caller's key for as long as it
// runs; cancel_by_key(key) ends it at once (the key's token wakes the HTTP transfer). The reply
// must start within limits.start and may then fall silent for at most limits.idle (300 s each).
//
// A cloud provider that refuses "stream_options" (HTTP 400/422 naming it or an unknown
// argument) is asked once more without it; nothing else is retried.
//
// chat_stream blocks until the final event has been emitted and the key removed: run it on the
// blocking pool.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chats.hpp"
#include "base/http_client.hpp"
#include "ollama/stream_events.hpp"
#include "ollama/stream_parsers.hpp"

namespace mv::app {
class AppState;
}

namespace mv::ollama {

// A stream's sink; called on the thread that reads the stream.
using EmitFn = std::function<void(const StreamEvent&)>;

// The limit every model exchange uses: for the reply to start, and for silence mid-body.
inline constexpr http::Duration kStreamLimit{300'000};

// A streamed call's waits.
struct StreamLimits {
  http::Duration start = kStreamLimit;  // for the reply head to arrive
  http::Duration idle = kStreamLimit;   // silence while the body streams
};

// ---- usage recording ---------------------------------------------------------------------------

// A finished streamed call, as the usage recorder is told about it.
struct FinishedCall {
  std::string source;                   // "chat", "idea", "arena", "lab", "library"
  std::string provider;                 // the provider's display name; "Ollama" for the local runtime
  std::string model_id;                 // the whole model id as the caller gave it
  std::string ref;                      // the call's cancel key
  std::uint64_t input = 0;              // prompt tokens
  std::uint64_t output = 0;             // generated tokens (0 when not reported)
  std::uint64_t cached = 0;             // cached prompt tokens (0 when not reported)
  std::optional<double> reported_cost;  // the provider's own charge, when it gave one
};

// Records one finished call; called on the thread that streamed it.
using UsageRecorder = std::function<void(app::AppState&, const FinishedCall&)>;

// The streaming module's own state, registered in the states registry at start-up: the recorder
// that every finished streamed call is handed to (the usage module's, wired in by start-up).
// Without one nothing is recorded. Thread-safe.
class StreamingState {
 public:
  explicit StreamingState(UsageRecorder recorder = nullptr) : recorder_(std::move(recorder)) {}
  void set_usage_recorder(UsageRecorder recorder) {
    std::lock_guard lk(m_);
    recorder_ = std::move(recorder);
  }
  UsageRecorder usage_recorder() const {
    std::lock_guard lk(m_);
    return recorder_;
  }

 private:
  // Guards recorder_.
  mutable std::mutex m_;
  UsageRecorder recorder_;
};

// The wrapper around a caller's sink: a Done whose figures carry prompt tokens is handed to the
// usage recorder of `streaming` (when given) first; every event then goes to the sink unchanged.
class RecordUsage {
 public:
  RecordUsage(app::AppState& state, const StreamingState* streaming, std::string source, std::string model_id,
              std::string ref, EmitFn emit);
  void set_provider(std::string provider) { provider_ = std::move(provider); }
  void operator()(const StreamEvent& event) const;

 private:
  // Borrowed: the state and the streaming state outlive the call; used by its thread alone.
  app::AppState& state_;
  const StreamingState* streaming_;
  std::string source_;
  std::string model_id_;
  std::string ref_;
  std::string provider_ = "Ollama";
  EmitFn emit_;
};

// ---- the call ------------------------------------------------------------------------------------

// True when the id names a cloud provider's model (text on both sides of its first "::").
bool is_cloud_model_id(std::string_view model_id);

// Streams one answer. usage_source is the usage record's source word; cancel_key the registry
// key (also the usage record's reference). Only role and content of each message are sent.
// The finished call goes to the recorder of `streaming` (nullptr: recorded nowhere).
void chat_stream(app::AppState& state, const StreamingState* streaming, std::string_view usage_source,
                 const std::string& cancel_key, std::string_view model_id,
                 const std::vector<app::ChatMessage>& messages, const ChatOptions& options, const EmitFn& emit,
                 const StreamLimits& limits = {});

}  // namespace mv::ollama
