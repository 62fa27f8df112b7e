/*
 * Stores settings as JSON text in the settings table and keeps read texts in memory. A write
 * through settings_upsert is checked by unstorable, serialised, then handed to
 * settings_upsert_text; a read takes the row's text and parses it as a separate step.
 * SettingsCache sits beside this path: a reader takes generation() before its query and passes it
 * to keep() afterwards, while begin() and end() bracket a write and empty the map. The setting_*
 * readers turn a parsed value into a C++ type or the fallback.
 */
#include "app/settings.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"

namespace mv::app {

namespace {

// Why a value cannot be stored as it was given, or nullopt. Walks with a stack of its own, so
// no nesting exhausts the call stack; a value deeper than any reader takes back is refused.
std::optional<std::string> unstorable(const json::Value& root) {
  std::vector<std::pair<const json::Value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    // Copied, not bound by reference, because pop_back() destroys the element.
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>()))
      // Our writer would quietly write NaN or infinity as null.
      return "a number that is not finite (NaN or infinity) cannot be written as JSON";
    if (v->is_array() || v->is_object()) {
      // The root has depth 0, so with a limit of 128 the 128th nested container (depth 127) passes
      // and the 129th is refused.
      if (depth + 1 > json::kMaxDepth) return "the value is nested more than 128 levels deep";
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settings_select_text(Connection& db, const std::string& key, bool* failed) {
  try {
    auto q = db.statement("SELECT value FROM settings WHERE key = ?1");
    q->bind(1, key);
    if (!q->executeStep()) return std::nullopt;
    return column_text(*q, 0);
  } catch (const std::exception&) {
    // Set only on an exception and not cleared on success, so the caller must initialise it to
    // false; a missing row leaves it untouched.
    if (failed) *failed = true;
    return std::nullopt;
  }
}

std::optional<json::Value> settings_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse_sorted(*text);
  // A stored JSON null reads the same as a missing key.
  if (!parsed || parsed->is_null()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<json::Value> settings_select(Connection& db, const std::string& key) {
  return settings_parse(settings_select_text(db, key));
}

Status settings_upsert(Connection& db, const std::string& key, const json::Value& value) {
  // A setting must come back as it was given, so a value that would not is refused and the
  // stored one kept.
  if (auto why = unstorable(value)) return fail(ErrorCode::invalid, db_error_text(*why));
  return settings_upsert_text(db, key, json::write(value));
}

Status settings_upsert_text(Connection& db, const std::string& key, const std::string& text) {
  try {
    auto up = db.statement(
        "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    up->bind(1, key);
    up->bind(2, text);
    up->exec();
  } catch (const std::exception& e) { return db_failure(e.what()); }
  return {};
}

std::optional<std::uint64_t> SettingsCache::generation() const {
  std::shared_lock lk(m_);
  if (writing_) return std::nullopt;
  return generation_;
}

std::optional<std::optional<std::string>> SettingsCache::find(const std::string& key) const {
  std::shared_lock lk(m_);
  if (writing_) return std::nullopt;
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::nullopt;
  // A key known to be missing comes back as a filled outer optional holding nullopt, unlike the
  // plain nullopt above.
  return it->second;
}

void SettingsCache::keep(const std::string& key, const std::optional<std::string>& text, std::uint64_t generation) {
  std::unique_lock lk(m_);
  // If a text was read at generation 4 and a whole write then ran, begin() and end() have moved
  // the count to 6, so the possibly stale text is dropped.
  if (writing_ || generation != generation_) return;
  // Replacing a key already kept does not grow the map, so it clears nothing even at the limit.
  if (texts_.size() >= kMaxKeys && !texts_.contains(key)) texts_.clear();
  texts_.insert_or_assign(key, text);
}

void SettingsCache::begin() {
  std::unique_lock lk(m_);
  writing_ = true;
  ++generation_;
  texts_.clear();
}

void SettingsCache::end() {
  std::unique_lock lk(m_);
  writing_ = false;
  ++generation_;
  texts_.clear();
}

bool setting_bool(const std::optional<json::Value>& v, bool fallback) {
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string setting_text(const std::optional<json::Value>& v, const std::string& fallback) {
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::int64_t setting_int(const std::optional<json::Value>& v, std::int64_t fallback) {
  if (!v) return fallback;
  // Checked before the cast: 9223372036854775808 is one past the signed maximum and gives the
  // fallback instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : fallback;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return fallback;
}

double setting_number(const std::optional<json::Value>& v, double fallback) {
  return v && v->is_number() ? v->get<double>() : fallback;
}

std::optional<json::Value> get_setting(AppState& state, const std::string& key) { return state.settings_get(key); }

Status set_setting(AppState& state, const std::string& key, const json::Value& value) {
  return state.settings_set(key, value);
}

}  // namespace mv::app
