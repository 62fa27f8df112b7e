#pragma once
// The settings store: key -> one JSON value kept as compact JSON text with object members sorted
// by key. The store knows no key; each reader brings its own default.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

class AppState;

// The caller holds the database lock. Reading never fails: a missing key, an unreadable row or
// a text that is not JSON all give nullopt.
std::optional<json::Value> settings_select(Connection& db, const std::string& key);
// The two halves of settings_select: the stored text (the caller holds the lock), and its value
// (no lock needed), so a reader holds the database lock only for the query.
// A failed query gives nullopt too, and sets *failed when given.
std::optional<std::string> settings_select_text(Connection& db, const std::string& key, bool* failed = nullptr);
std::optional<json::Value> settings_parse(const std::optional<std::string>& text);
// Fails only on a database failure ("Database error: ...") or a value that cannot be written
// as JSON (a non-finite number), in which case nothing is stored.
Status settings_upsert(Connection& db, const std::string& key, const json::Value& value);
// Stores a text that is JSON already, as it stands: for a caller that rewrote a stored value
// member by member because it could not read all of it, and must keep the rest as it was.
// Fails only on a database failure.
Status settings_upsert_text(Connection& db, const std::string& key, const std::string& json_text);

// The stored texts of the settings read so far (a missing key too), so a read of a setting that
// did not change since needs no database transaction. Filled by readers, emptied by every write
// to the table (a TableWatch of the main connection): from the first changed row until the
// write's end nothing is kept or handed out, and a text read while a write began or ended is not
// kept, as it may be the one from before. Thread-safe.
class SettingsCache : public TableWatch {
 public:
  // What a reader needs to keep what it reads: the texts' generation, or nullopt while a write
  // is under way.
  std::optional<std::uint64_t> generation() const;
  // The stored text of `key` (nullopt inside: no such setting), or nullopt when it is not kept.
  std::optional<std::optional<std::string>> find(const std::string& key) const;
  // Keeps `text` as read at `generation` unless a write began since.
  void keep(const std::string& key, const std::optional<std::string>& text, std::uint64_t generation);

  // The TableWatch hooks, called on the writing thread under the database lock.
  void begin() override;
  void end() override;

  // At most this many keys are kept; one more empties the cache (the program has a few dozen).
  static constexpr std::size_t kMaxKeys = 1024;

 private:
  // Guards every field below.
  mutable std::shared_mutex m_;
  std::uint64_t generation_ = 0;
  bool writing_ = false;
  std::unordered_map<std::string, std::optional<std::string>> texts_;
};

// Typed readers with the readers' convention: a missing value or one of another JSON kind gives
// the default; a boolean counts only JSON true or false.
bool setting_bool(const std::optional<json::Value>& v, bool fallback);
std::string setting_text(const std::optional<json::Value>& v, const std::string& fallback);
// A whole number: a JSON number written without fraction or exponent that fits 64 bits.
std::int64_t setting_int(const std::optional<json::Value>& v, std::int64_t fallback);
// Any JSON number.
double setting_number(const std::optional<json::Value>& v, double fallback);

// Command bodies.
std::optional<json::Value> get_setting(AppState& state, const std::string& key);
Status set_setting(AppState& state, const std::string& key, const json::Value& value);

}  // namespace mv::app
