#pragma once
// Model download: asks the local runtime to pull a model, follows its stream of progress lines,
// forwards progress to the page on the call's channel, stops on cancel_pull ("pull:<name>" in
// the cancel registry) and watches two limits: the reply head must arrive within `head`, and the
// body must never stay silent for `idle`. There is no limit on the whole download.
//
// The outcome reaches the page only as channel events; every start, end and failure is written
// to the activity log (source "models").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/invoke.hpp"
#include "base/json.hpp"

namespace mv::app {
class AppState;
}

namespace mv::ollama {

// One event on the onProgress channel.
struct PullProgress {
  enum class Type { progress, done, error };

  // The event's kind and its figures or sentence (see each member).
  Type type = Type::progress;
  std::string status;                      // progress
  std::optional<std::uint64_t> completed;  // progress
  std::optional<std::uint64_t> total;      // progress
  std::string message;                     // error

  // The three events.
  static PullProgress progress(std::string status, std::optional<std::uint64_t> completed,
                               std::optional<std::uint64_t> total);
  static PullProgress done();
  static PullProgress error(std::string message);

  // {"type":"progress","status":..,"completed":..,"total":..}, {"type":"done"},
  // {"type":"error","message":..}.
  json::Ordered serialize() const;
  json::Ordered to_json() const { return serialize(); }
};

// What one line of the runtime's stream means.
struct PullLine {
  enum class Kind { progress, done, error };

  // The line's kind and what it carries.
  Kind kind = Kind::progress;
  std::string status;  // progress
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::string message;  // error: "Ollama: {error}"
};

// nullopt for a line that is not a JSON object or has neither a string "error" nor a string
// "status". A string "error" wins over "status"; the status "success" is done.
std::optional<PullLine> parse_pull_line(std::string_view line);

// The pull's waits: for the reply head, and for silence while it streams.
struct PullLimits {
  std::chrono::milliseconds head{std::chrono::seconds(300)};
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
};

// Writes "Pull of {name} failed: {message}" (error) and sends the error event with message.
void pull_failed(app::AppState& state, const std::string& name, app::Channel& channel, const std::string& message);
// Writes "Pull of {name} cancelled" (warn) and sends the error event "Download cancelled.".
void pull_cancelled(app::AppState& state, const std::string& name, app::Channel& channel);

// The whole download; blocks until it has ended, however it ended. Run it on the blocking pool.
void pull_model(app::AppState& state, const std::string& name, const app::ChannelPtr& channel, PullLimits limits = {});

}  // namespace mv::ollama
