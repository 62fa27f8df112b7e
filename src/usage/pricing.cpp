/*
 * Finds what a model's tokens cost and builds the price table. The host of a model id's provider
 * picks a family, and list_price looks the model name up under that family in the built-in list,
 * then in the external list its caller passes in. price_list joins the result with the user's own
 * prices and the counts of unpriced calls, while the cost functions only do arithmetic on a price
 * already found. Family names tie the steps together: the host table, the prefix table and the
 * keys of the built-in list must spell them alike.
 */
#include "usage/pricing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "app/settings.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "providers/config.hpp"
#include "usage/local_time.hpp"

namespace mv::usage {

ModelPrice ModelPrice::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  ModelPrice p;
  p.input = f.req<double>("input");
  p.output = f.req<double>("output");
  p.set_at = f.opt_or<std::int64_t>("set_at", 0);
  return p;
}

json::Ordered ModelPrice::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["input"] = input;
  o["output"] = output;
  o["set_at"] = set_at;
  return o;
}

std::map<std::string, ModelPrice> user_prices(app::Connection& db) {
  const auto text = app::settings_select_text(db, "usage_prices");
  if (!text) return {};
  // Entry by entry, from the stored text: an unreadable entry (a number out of range, a negative
  // price; kept in the setting as stored) is skipped alone, so one damaged price never hides the
  // user's other prices. A name given twice counts as its last entry, as a reading of the whole
  // object would.
  auto members = json::object_members(*text);
  if (!members) return {};
  std::map<std::string, ModelPrice> out;
  for (const auto& m : *members) {
    // Dropped before the new value is checked, so an unusable later entry also cancels an earlier
    // good one: 3 followed by -1 for the same name leaves no price. It also leaves the name free
    // for emplace, which would not overwrite.
    out.erase(m.name);
    auto value = json::parse(m.value);
    if (!value) continue;
    try {
      ModelPrice p = ModelPrice::from_json(*value);
      if (std::isfinite(p.input) && p.input >= 0 && std::isfinite(p.output) && p.output >= 0) out.emplace(m.name, p);
    } catch (const json::DecodeError&) {}
  }
  return out;
}

}  // namespace mv::usage

namespace mv::usage::pricing {

// ---- the built-in list ----

BuiltinPriceList BuiltinPriceList::parse(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc) return {};
  try {
    const json::Fields top(*doc);
    // Filled locally and returned only when complete; a fault in any provider or model throws and
    // discards what was read so far.
    BuiltinPriceList list;
    list.as_of = top.req<std::string>("as_of");
    const json::Ordered providers = top.req<json::Ordered>("providers");
    if (!providers.is_object()) json::throw_invalid_type(providers, "a map");
    for (auto it = providers.begin(); it != providers.end(); ++it) {
      const json::Fields pf(it.value());
      BuiltinProvider provider;
      provider.source = pf.req<std::string>("source");
      const json::Ordered models = pf.req<json::Ordered>("models");
      if (!models.is_array()) json::throw_invalid_type(models, "a sequence");
      for (const auto& m : models) {
        const json::Fields mf(m);
        BuiltinModel model;
        model.id = mf.req<std::string>("id");
        model.aliases = mf.opt_or<std::vector<std::string>>("aliases", {});
        model.input = mf.req<double>("input");
        model.output = mf.req<double>("output");
        model.cache_read = mf.opt<double>("cache_read");
        provider.models.push_back(std::move(model));
      }
      list.providers[it.key()] = std::move(provider);
    }
    return list;
  } catch (const json::DecodeError&) { return {}; }
}

const BuiltinPriceList& builtin_prices() {
  // Initialisation of a local static runs once even when several threads arrive together.
  // list_price uses pointers into this list, so it must stay unchanged afterwards.
  static const BuiltinPriceList list = BuiltinPriceList::parse(builtin_price_document());
  return list;
}

// ---- families ----

namespace {

struct HostFamily {
  std::string_view host;
  std::string_view family;
};

// Hosts are compared whole and byte for byte, so a subdomain or an upper-case letter does not
// match. Several hosts may share one family. A new family also needs an entry in the built-in list
// or in kPrefixes before list_price can find a price for it.
constexpr HostFamily kHosts[] = {
    {"api.anthropic.com", "anthropic"},
    {"api.openai.com", "openai"},
    {"generativelanguage.googleapis.com", "gemini"},
    {"api.deepseek.com", "deepseek"},
    {"api.moonshot.ai", "moonshot"},
    {"api.moonshot.cn", "moonshot"},
    {"api.kimi.com", "moonshot"},
    {"api.mistral.ai", "mistral"},
    {"api.x.ai", "xai"},
    {"api.groq.com", "groq"},
};

struct FamilyPrefix {
  std::string_view family;
  std::string_view prefix;
};

// The closing slash is part of the prefix, so a longer vendor name that merely starts the same way
// does not match.
constexpr FamilyPrefix kPrefixes[] = {
    {"anthropic", "anthropic/"}, {"openai", "openai/"},     {"gemini", "google/"}, {"deepseek", "deepseek/"},
    {"moonshot", "moonshotai/"}, {"mistral", "mistralai/"}, {"xai", "x-ai/"},
};

// True for empty text as well; the callers pass slices of fixed, non-zero length.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without its date suffix ("-20250929" or "-2025-09-29"), or nullopt when it has none
// or nothing would remain.
std::optional<std::string_view> cut_date_suffix(std::string_view name) {
  // A dash and eight digits make 9 characters. Only the shape is checked, not whether the digits
  // form a real date.
  if (name.size() >= 9) {
    const std::string_view tail = name.substr(name.size() - 9);
    if (tail[0] == '-' && all_digits(tail.substr(1))) {
      const std::string_view rest = name.substr(0, name.size() - 9);
      if (!rest.empty()) return rest;
      // The name is nothing but a suffix, and an empty name must not go into the look-up.
      return std::nullopt;
    }
  }
  // The dashed form has 11 characters, with dashes at 0, 5 and 8 of the tail: "m-2025-09-29"
  // leaves "m". The compact test above cannot catch it, because its last nine characters start
  // with a digit.
  if (name.size() >= 11) {
    const std::string_view tail = name.substr(name.size() - 11);
    if (tail[0] == '-' && all_digits(tail.substr(1, 4)) && tail[5] == '-' && all_digits(tail.substr(6, 2)) &&
        tail[8] == '-' && all_digits(tail.substr(9, 2))) {
      const std::string_view rest = name.substr(0, name.size() - 11);
      if (!rest.empty()) return rest;
    }
  }
  return std::nullopt;
}

// Ids are tried across all models before any alias, so a model's own id wins over the same text
// used as an alias by an earlier model. The result points into `provider` and lives no longer than
// it.
const BuiltinModel* find_builtin(const BuiltinProvider& provider, std::string_view name) {
  for (const auto& m : provider.models)
    if (m.id == name) return &m;
  for (const auto& m : provider.models)
    for (const auto& a : m.aliases)
      if (a == name) return &m;
  return nullptr;
}

}  // namespace

std::optional<std::string> family_of_host(std::string_view host) {
  for (const auto& h : kHosts)
    if (h.host == host) return std::string(h.family);
  return std::nullopt;
}

std::optional<std::string> external_prefix(std::string_view family) {
  for (const auto& p : kPrefixes)
    if (p.family == family) return std::string(p.prefix);
  return std::nullopt;
}

std::string match_key(std::string_view text) {
  std::string out = mv::text::ascii_lower(text);
  // Lets names that differ only in dots and dashes meet: "Model-4.5" and "model-4-5" both become
  // "model-4-5".
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

std::optional<Family> provider_family(app::Connection& db, std::string_view model_id) {
  const auto split = providers::split_model_id(model_id);
  if (!split) return std::nullopt;
  const auto setting = app::settings_select(db, "providers");
  if (!setting) return std::nullopt;
  auto list = providers::from_setting(*setting);
  if (!list) return std::nullopt;
  for (const auto& p : *list) {
    // The first provider with this id decides; if its address gives no host or no family, the
    // search ends there without trying later entries.
    if (p.id != split->provider) continue;
    const auto host = providers::url_host(unicode::trim(p.base_url));
    if (!host) return std::nullopt;
    // The host table is in lower case and compared exactly, so the host is lowered first.
    auto family = family_of_host(mv::text::ascii_lower(*host));
    if (!family) return std::nullopt;
    return Family{std::move(*family), split->model};
  }
  return std::nullopt;
}

std::optional<ListPrice> list_price(app::Connection& db, std::string_view model_id, const OrCache* external) {
  const auto family = provider_family(db, model_id);
  if (!family) return std::nullopt;
  const BuiltinPriceList& builtin = builtin_prices();
  if (auto it = builtin.providers.find(family->family); it != builtin.providers.end() && !it->second.models.empty()) {
    const BuiltinModel* found = find_builtin(it->second, family->model);
    if (!found) {
      // Cut only after the full name has missed, so a dated model with an entry of its own keeps
      // its own price.
      if (auto cut = cut_date_suffix(family->model)) found = find_builtin(it->second, *cut);
    }
    if (found) return ListPrice{found->input, found->output, found->cache_read, ListSource::builtin, builtin.as_of};
  }
  // Reached when the family has no built-in models as well as when the name was not among them, so
  // the external list fills both gaps.
  if (!external) return std::nullopt;
  const auto prefix = external_prefix(family->family);
  if (!prefix) return std::nullopt;
  // Made from the full name: a date suffix is not cut here, so a dated name matches only an
  // external id with the same date.
  const std::string key = match_key(family->model);
  for (const auto& m : external->models) {
    const std::string id = mv::text::ascii_lower(m.id);
    if (id.size() < prefix->size() || id.compare(0, prefix->size(), *prefix) != 0) continue;
    // The prefix is removed before the comparison, so "openai/model-4.5" matches the key
    // "model-4-5". The first match returns, so of several matching ids the earliest in the list
    // sets the price.
    if (match_key(std::string_view(id).substr(prefix->size())) != key) continue;
    return ListPrice{m.input, m.output, m.cache_read, ListSource::external,
                     local_date(external->fetched_at).value_or("")};
  }
  return std::nullopt;
}

// ---- costs ----

double user_price_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output) {
  // For example, 2,000 input tokens at 3 and 500 output tokens at 15 give (6,000 + 7,500) /
  // 1,000,000 = 0.0135 dollars.
  return (static_cast<double>(input) * price.input + static_cast<double>(output) * price.output) / 1'000'000.0;
}

double list_price_cost(const ListPrice& price, std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  // The limit to `input` keeps the unsigned `input - c` below from wrapping round. With 1,000
  // input tokens, 400 of them cached, prices 3 and 0.3, and 200 output tokens at 15, the sum is
  // 3,000 + 1,800 + 120 = 4,920, or 0.00492 dollars. Without a cache-read price c is 0 and all
  // input is charged at the full rate.
  const std::uint64_t c = price.cache_read ? std::min(cached, input) : 0;
  const double cache_part = price.cache_read ? static_cast<double>(c) * *price.cache_read : 0.0;
  return (static_cast<double>(output) * price.output + (static_cast<double>(input - c) * price.input + cache_part)) /
         1'000'000.0;
}

CostSource list_cost_source(const ListPrice& price) {
  return price.source == ListSource::external ? CostSource::openrouter : CostSource::listed;
}

// ---- the switch ----

bool lookup_enabled(app::Connection& db) {
  const auto v = app::settings_select(db, kLookupSetting);
  // A missing setting, or a value of another type such as the string "false", leaves the look-up
  // on.
  return !(v && v->is_boolean() && !v->get<bool>());
}

SharedOrCache external_list(app::Connection& db, app::AppState& state) {
  // Tested before load_cache, so a switched-off look-up does not read the cache file.
  if (!lookup_enabled(db)) return nullptr;
  return load_cache(state);
}

// ---- the price table ----

json::Ordered ListPrice::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["input"] = input;
  o["output"] = output;
  o["cache_read"] = json::or_null(cache_read);
  o["source"] = source == ListSource::external ? "openrouter" : "list";
  o["as_of"] = as_of;
  return o;
}

json::Ordered PriceRow::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["model"] = model;
  o["price"] = json::or_null(price);
  o["list"] = json::or_null(list);
  o["unpriced_calls"] = unpriced_calls;
  return o;
}

std::vector<PriceRow> price_list(app::Connection& db, const OrCache* external) {
  const auto prices = user_prices(db);
  std::set<std::string> ids;
  for (const auto& [id, _] : prices) ids.insert(id);
  try {
    SQLite::Statement st(db, "SELECT DISTINCT model FROM usage WHERE cost_source != 'local'");
    // Collected apart from `ids`, so a query that fails halfway adds none of its models instead of
    // some of them.
    std::set<std::string> found;
    while (st.executeStep()) found.insert(app::column_text(st, 0));
    ids.insert(found.begin(), found.end());
  } catch (const std::exception&) {
    // Only the user's keys are listed.
  }
  std::vector<PriceRow> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    PriceRow row;
    row.model = id;
    if (auto it = prices.find(id); it != prices.end()) row.price = it->second;
    // Runs for user-priced models too, so a row can show both prices. Each call reads the
    // "providers" setting again through provider_family, so the work grows with the number of ids.
    row.list = list_price(db, id, external);
    // Caught per row: a failed count leaves this row at 0 and the remaining rows are still built.
    try {
      SQLite::Statement st(db, "SELECT COUNT(*) FROM usage WHERE model = ?1 AND cost_source = 'unpriced'");
      st.bind(1, id);
      if (st.executeStep()) {
        const std::int64_t n = st.getColumn(0).getInt64();
        // A negative number cast to unsigned would become a huge count, so it is raised to 0
        // first.
        row.unpriced_calls = n < 0 ? 0 : static_cast<std::uint64_t>(n);
      }
    } catch (const std::exception&) { row.unpriced_calls = 0; }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace mv::usage::pricing
