#pragma once
// The model arena: one prompt to two to six models, one after another, each answer streamed
// with its timing; and the log of saved fights (setting "arena_log", newest first, at most 60).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}
namespace mv::ollama {
class StreamingState;
}

namespace mv::lab::arena {

// A fight takes 2 to 6 models; the log keeps 60 entries.
inline constexpr std::size_t kMinModels = 2;
inline constexpr std::size_t kMaxModels = 6;
inline constexpr std::size_t kLogCap = 60;

// The models trimmed, blanks dropped, order kept.
std::vector<std::string> cleaned_models(const std::vector<std::string>& models);
// "Write a prompt first.", "Pick at least 2 models.", "The arena holds at most 6 models.",
// "<model> is picked twice.", in that order; nothing when the fight may start.
std::optional<std::string> start_error(const std::string& prompt, const std::vector<std::string>& cleaned);

// Sends one fight event to the page; called on the fight's thread.
using Send = std::function<void(const json::Ordered&)>;
// Runs a checked fight to its end, sending every event; `cancel` stops it (the model streaming
// is stopped through its own cancel key by cancel_fight). Blocking.
void run_fight(app::AppState& state, const ollama::StreamingState* streaming, const std::string& run_id,
               const std::vector<std::string>& models, const std::string& prompt, const CancelToken& cancel,
               const Send& send);
// The per-model keys of indexes 0 to 5, whatever the fight's size.
void cancel_models(app::AppState& state, const std::string& run_id);

// One log line of a fight.
struct LogEntry {
  std::string model;
  std::string text;
  std::string state;
  double seconds = 0;
  double tokens_per_second = 0;
  static LogEntry from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};

// A fight as the history keeps it.
struct ArenaRecord {
  std::string id;
  std::string at;
  std::string prompt;
  std::vector<LogEntry> entries;
  std::optional<std::string> winner;
  // An object (winner may be missing or null) or an array of the five values in order.
  static ArenaRecord from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};

// The stored log; missing, not an array, or any unreadable element: empty.
std::vector<ArenaRecord> read_log(app::AppState& state);
json::Ordered log_json(const std::vector<ArenaRecord>& log);
// Replaces the records of the same id, puts the record first, keeps 60. The whole list after.
Result<json::Ordered> save(app::AppState& state, const ArenaRecord& record);
// Removes every record of the id (all of them with none).
Result<json::Ordered> remove(app::AppState& state, const std::optional<std::string>& id);

}  // namespace mv::lab::arena
