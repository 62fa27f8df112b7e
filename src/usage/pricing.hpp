#pragma once
// Prices: the user's own prices (setting "usage_prices"), the built-in price list, and the
// list-price look-up over the built-in list and the external list (external_prices.hpp). Every
// price is US dollars per million tokens; a call's cost is tokens x price / 1,000,000.
//
// Nothing here reports an error: an unreadable setting, an unknown provider, an unparsable base
// address or an unreadable built-in document all end in "no price". Functions taking a
// connection run under the database lock that the caller holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"
#include "usage/external_prices.hpp"
#include "usage/rows.hpp"

namespace mv::usage {

// A price the user set for one model id.
struct ModelPrice {
  double input = 0;
  double output = 0;
  std::int64_t set_at = 0;  // Unix seconds; 0 when absent

  // {"input","output","set_at"}; throws json::DecodeError unless input and output are numbers
  // and set_at, when present, an integer.
  static ModelPrice from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};

// The user's prices by model id (the whole id, "<provider id>::" included). Empty when the
// setting is missing, is not an object, or any one entry is not a valid price.
std::map<std::string, ModelPrice> user_prices(app::Connection& db);

}  // namespace mv::usage

namespace mv::usage::pricing {

// Where a list price comes from: the built-in list or the router's.
enum class ListSource { builtin, external };

// A list price found by list_price.
struct ListPrice {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  ListSource source = ListSource::builtin;
  std::string as_of;  // the built-in list's date, or the local date of the external list's fetch

  // {"input","output","cache_read" (or null),"source" ("list" / "openrouter"),"as_of"}.
  json::Ordered to_json() const;
};

// ---- the built-in list ----

// One model of the built-in list; prices in US dollars per million tokens.
struct BuiltinModel {
  std::string id;
  std::vector<std::string> aliases;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
};

// One provider of the built-in list.
struct BuiltinProvider {
  std::string source;  // the provider's price page; informative
  std::vector<BuiltinModel> models;
};

// The built-in list as read from its embedded file, once.
struct BuiltinPriceList {
  std::string as_of;
  std::unordered_map<std::string, BuiltinProvider> providers;  // by family name

  // Reads a price document; any fault (not JSON, a required key missing, trailing text) gives
  // the empty list with as_of ''.
  static BuiltinPriceList parse(std::string_view document);
};

// The document built into the program.
std::string_view builtin_price_document();
// The built-in list, parsed once per process on first use (run-once guard), then read-only.
const BuiltinPriceList& builtin_prices();

// ---- families and the look-up ----

// A model id's price family and model name.
struct Family {
  std::string family;  // "anthropic", "openai", "gemini", "deepseek", "moonshot", ...
  std::string model;   // the model part of the id (after the first "::"), unchanged
};

// The price family of a cloud model id, decided by the host of its provider's base address
// (setting "providers"); nullopt for a bare id, an unknown provider, an unparsable address or a
// host of no family (a model router, a self-hosted server).
std::optional<Family> provider_family(app::Connection& db, std::string_view model_id);
// The family for a host (lower case); nullopt for any other host.
std::optional<std::string> family_of_host(std::string_view host);
// The family's id prefix in the external list ("anthropic/", "google/", ...); nullopt for groq
// and for any text that is not a family name.
std::optional<std::string> external_prefix(std::string_view family);
// ASCII lower case with every "." replaced by "-".
std::string match_key(std::string_view text);

// The list price of a model id: the built-in list first (id, then aliases, then both again with
// a date suffix cut), then `external` when given (nullptr: none).
std::optional<ListPrice> list_price(app::Connection& db, std::string_view model_id, const OrCache* external);

// ---- costs ----

// (input x in + output x out) / 1e6; cached tokens get no discount.
double user_price_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output);
// (output x out + ((input - c) x in + c x cache_read)) / 1e6, c = min(cached, input) when the
// price has a cache-read price, else 0.
double list_price_cost(const ListPrice& price, std::uint64_t input, std::uint64_t output, std::uint64_t cached);
// `listed` for the built-in list, `openrouter` for the external one.
CostSource list_cost_source(const ListPrice& price);

// ---- the external look-up switch ----

// The setting that turns the router's prices off.
inline constexpr const char* kLookupSetting = "usage_openrouter_lookup";

// The switch "usage_openrouter_lookup": off only when the stored value is the JSON value false.
bool lookup_enabled(app::Connection& db);
// The shared external list (load_cache) when the switch is on, else nullptr.
SharedOrCache external_list(app::Connection& db, app::AppState& state);

// ---- the price table ----

// One row of the price table: the user's price, the list's, and calls with neither.
struct PriceRow {
  std::string model;
  std::optional<ModelPrice> price;  // the user's own price
  std::optional<ListPrice> list;
  std::uint64_t unpriced_calls = 0;
  json::Ordered to_json() const;
};

// One row per model id that has a user price or non-local usage, in ascending byte order. Never
// fails: a failing query shortens the table or counts 0.
std::vector<PriceRow> price_list(app::Connection& db, const OrCache* external);

}  // namespace mv::usage::pricing
