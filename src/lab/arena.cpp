/*
 * Puts one prompt to several models in turn, passing their output on as JSON events, and keeps a
 * log of past fights in a single setting. Model names go through cleaned_models first, because
 * start_error compares the cleaned names, and run_fight expects a list that has passed both.
 * run_fight does not touch the log; save and remove do, each holding the arena_log lock from
 * reading the setting to writing it back.
 */
#include "lab/arena.hpp"

#include <chrono>
#include <mutex>

#include "app/app_state.hpp"
#include "base/unicode.hpp"
#include "lab/runs.hpp"
#include "ollama/streaming.hpp"

namespace mv::lab::arena {

namespace {

constexpr const char* kLogKey = "arena_log";

// Used for the array form of a record, where a value's place gives its meaning and a missing one
// would shift the rest. The exception is caught in read_log.
void refuse_length(const json::Ordered& v, std::size_t n) {
  if (v.size() != n)
    throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(n) +
                            " elements");
}

// The caller must hold the arena_log lock. Returns the list just stored, so the caller need not
// read the setting again.
Result<json::Ordered> write_log(app::AppState& state, const std::vector<ArenaRecord>& log) {
  const json::Ordered list = log_json(log);
  if (Status s = state.settings_set(kLogKey, json::to_sorted(list)); !s) return std::move(s).take_error();
  return list;
}

}  // namespace

// Order and repeats are kept. Trimming turns " a" and "a" into the same name, which start_error
// can then report as picked twice.
std::vector<std::string> cleaned_models(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    const std::string_view t = unicode::trim(m);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<std::string> start_error(const std::string& prompt, const std::vector<std::string>& cleaned) {
  if (unicode::trim(prompt).empty()) return "Write a prompt first.";
  if (cleaned.size() < kMinModels) return "Pick at least " + std::to_string(kMinModels) + " models.";
  if (cleaned.size() > kMaxModels) return "The arena holds at most " + std::to_string(kMaxModels) + " models.";
  // Compares each name with those before it: for a, b, a the match is found at i = 2, j = 0. The
  // size check above keeps the number of pairs small.
  for (std::size_t i = 1; i < cleaned.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (cleaned[i] == cleaned[j]) return cleaned[i] + " is picked twice.";
  return std::nullopt;
}

void run_fight(app::AppState& state, const ollama::StreamingState* streaming, const std::string& run_id,
               const std::vector<std::string>& models, const std::string& prompt, const CancelToken& cancel,
               const Send& send) {
  state.activity_log("info", "arena", "Arena: " + std::to_string(models.size()) + " models, one at a time");
  bool left_early = false;
  ollama::ChatOptions options;
  options.temperature = 0.7;
  options.num_ctx = 8192;
  options.think = false;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Checked only between models. A model that is already answering is stopped through its own
    // key, by cancel_models.
    if (cancel.cancelled()) {
      left_early = true;
      break;
    }
    send(json::Ordered{{"type", "start"}, {"index", i}, {"model", models[i]}});
    const auto start = std::chrono::steady_clock::now();
    // The callback holds i, start and send by reference, so it must not be called after
    // chat_stream has returned.
    ollama::chat_stream(
        state, streaming, "arena", ollama::arena_cancel_key(run_id, i), models[i],
        {app::ChatMessage{"user", prompt, std::nullopt, std::nullopt}}, options, [&](const ollama::StreamEvent& e) {
          switch (e.kind) {
            case ollama::StreamEvent::Kind::token:
              send(json::Ordered{{"type", "token"}, {"index", i}, {"text", e.text}});
              break;
            case ollama::StreamEvent::Kind::thinking: break;
            // An error is reported for this model only; the loop goes on to the next one.
            case ollama::StreamEvent::Kind::error:
              send(json::Ordered{{"type", "error"}, {"index", i}, {"message", e.text}});
              break;
            case ollama::StreamEvent::Kind::done: {
              const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              const std::uint64_t tokens = e.metrics.eval_count.value_or(0);
              // The rate reported with the metrics wins. Otherwise it is tokens over the whole
              // time measured here: 120 tokens in 4 seconds give 30. With no time elapsed it stays
              // 0, which avoids dividing by zero.
              double tps = 0;
              if (e.metrics.tokens_per_second) tps = *e.metrics.tokens_per_second;
              else if (seconds > 0) tps = static_cast<double>(tokens) / seconds;
              // Milliseconds become seconds, 350 giving 0.35; a missing value is sent as 0.
              const double first = e.metrics.time_to_first_token_ms
                                       ? static_cast<double>(*e.metrics.time_to_first_token_ms) / 1000.0
                                       : 0.0;
              json::Ordered done = json::Ordered::object();
              done["type"] = "done";
              done["index"] = i;
              done["seconds"] = seconds;
              done["tokens_per_second"] = tps;
              done["tokens"] = tokens;
              done["first_token"] = first;
              send(done);
              break;
            }
          }
        });
  }
  // The second test catches a cancel that came while the last model was running, after which the
  // loop ends without another check.
  send(json::Ordered{{"type", "finished"}, {"cancelled", left_early || cancel.cancelled()}});
}

// The number of models in the run is not known here, so every index start_error could have let
// through is tried. This does not set the token run_fight checks between models; that has to be
// cancelled separately.
void cancel_models(app::AppState& state, const std::string& run_id) {
  for (std::size_t i = 0; i < kMaxModels; ++i) state.cancel_by_key(ollama::arena_cancel_key(run_id, i));
}

LogEntry LogEntry::from_json(const json::Ordered& v) {
  LogEntry e;
  // An entry may be an array of its five values in the order to_json writes them, or an object.
  // Only the object form is written, so changing the field order affects the reading of arrays
  // alone.
  if (v.is_array()) {
    refuse_length(v, 5);
    e.model = json::decode<std::string>(v[0]);
    e.text = json::decode<std::string>(v[1]);
    e.state = json::decode<std::string>(v[2]);
    e.seconds = json::decode<double>(v[3]);
    e.tokens_per_second = json::decode<double>(v[4]);
    return e;
  }
  json::Fields f(v, "a log entry");
  e.model = f.req<std::string>("model");
  e.text = f.req<std::string>("text");
  e.state = f.req<std::string>("state");
  e.seconds = f.req<double>("seconds");
  e.tokens_per_second = f.req<double>("tokens_per_second");
  return e;
}

json::Ordered LogEntry::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["model"] = model;
  o["text"] = text;
  o["state"] = state;
  o["seconds"] = seconds;
  o["tokens_per_second"] = tokens_per_second;
  return o;
}

ArenaRecord ArenaRecord::from_json(const json::Ordered& v) {
  ArenaRecord r;
  if (v.is_array()) {
    refuse_length(v, 5);
    r.id = json::decode<std::string>(v[0]);
    r.at = json::decode<std::string>(v[1]);
    r.prompt = json::decode<std::string>(v[2]);
    r.entries = json::decode<std::vector<LogEntry>>(v[3]);
    // In the array form the winner's place must be there even when nobody won, as the length is
    // fixed; the object form treats the key as optional.
    r.winner = json::decode<std::optional<std::string>>(v[4]);
    return r;
  }
  json::Fields f(v, "an arena record");
  r.id = f.req<std::string>("id");
  r.at = f.req<std::string>("at");
  r.prompt = f.req<std::string>("prompt");
  r.entries = f.req<std::vector<LogEntry>>("entries");
  r.winner = f.opt<std::string>("winner");
  return r;
}

json::Ordered ArenaRecord::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["at"] = at;
  o["prompt"] = prompt;
  json::Ordered list = json::Ordered::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  o["entries"] = std::move(list);
  o["winner"] = json::or_null(winner);
  return o;
}

std::vector<ArenaRecord> read_log(app::AppState& state) {
  const auto v = state.settings_get(kLogKey);
  if (!v || !v->is_array()) return {};
  std::vector<ArenaRecord> out;
  // One record that does not decode makes the whole log read as empty; the records decoded before
  // it are dropped too.
  try {
    for (const auto& e : *v) out.push_back(ArenaRecord::from_json(json::to_ordered(e)));
  } catch (const json::DecodeError&) { return {}; }
  return out;
}

json::Ordered log_json(const std::vector<ArenaRecord>& log) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : log) list.push_back(r.to_json());
  return list;
}

Result<json::Ordered> save(app::AppState& state, const ArenaRecord& record) {
  // The lock covers reading, changing and writing. Without it, two saves at once could start from
  // the same list, and the later write would lose the other's record.
  std::lock_guard lk(setting_locks(state).arena_log);
  auto log = read_log(state);
  if (record.winner) state.activity_log("info", "arena", "Arena winner \u00b7 " + *record.winner);
  // Saving an id again, for instance once a winner is chosen, replaces the old record and moves it
  // to the front. It is removed before the cap is applied, so a repeat does not push out another
  // fight.
  std::erase_if(log, [&](const ArenaRecord& r) { return r.id == record.id; });
  log.insert(log.begin(), record);
  // New records go in at the front, so cutting the end drops the ones saved longest ago.
  if (log.size() > kLogCap) log.resize(kLogCap);
  return write_log(state, log);
}

Result<json::Ordered> remove(app::AppState& state, const std::optional<std::string>& id) {
  std::lock_guard lk(setting_locks(state).arena_log);
  auto log = read_log(state);
  // No id means the whole log is cleared. An id that is not in the log removes nothing, and the
  // unchanged list is still written and returned.
  if (!id) log.clear();
  else std::erase_if(log, [&](const ArenaRecord& r) { return r.id == *id; });
  return write_log(state, log);
}

}  // namespace mv::lab::arena
