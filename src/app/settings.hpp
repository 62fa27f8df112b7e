#pragma once
// The settings store: key -> one JSON value kept as compact JSON text with object members sorted
// by key. The store knows no key; each reader brings its own default.

#include <cstdint>
#include <optional>
#include <string>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

class AppState;

// The caller holds the database lock. Reading never fails: a missing key, an unreadable row or
// a text that is not JSON all give nullopt.
std::optional<json::Value> settings_select(Connection& db, const std::string& key);
// The two halves of settings_select: the stored text (the caller holds the lock), and its value
// (no lock needed), so a reader holds the database lock only for the query.
std::optional<std::string> settings_select_text(Connection& db, const std::string& key);
std::optional<json::Value> settings_parse(const std::optional<std::string>& text);
// Fails only on a database failure ("Database error: ...") or a value that cannot be written
// as JSON (a non-finite number), in which case nothing is stored.
Status settings_upsert(Connection& db, const std::string& key, const json::Value& value);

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
