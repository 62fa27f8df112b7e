#include "usage/prices.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/json_scan.hpp"
#include "base/unicode.hpp"
#include "usage/refresh.hpp"
#include "usage/rows.hpp"

namespace mv::usage {

namespace {

constexpr const char* kPricesSetting = "usage_prices";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool valid_price(double v) { return std::isfinite(v) && !(v < 0.0); }

// Re-prices one row by the price commands' rules; `local` and `reported` rows are left alone.
// Returns false when the row is left as it is.
bool reprice_row(UsageRow& row, const std::optional<ModelPrice>& user, const std::optional<pricing::ListPrice>& list) {
  if (row.cost_source == CostSource::local || row.cost_source == CostSource::reported) return false;
  if (user) {
    row.cost = pricing::user_price_cost(*user, row.input, row.output);
    row.cost_source = CostSource::computed;
    row.price_as_of.clear();
  } else if (list) {
    row.cost = pricing::list_price_cost(*list, row.input, row.output, row.cached);
    row.cost_source = pricing::list_cost_source(*list);
    row.price_as_of = list->as_of;
  } else {
    row.cost.reset();
    row.cost_source = CostSource::unpriced;
    row.price_as_of.clear();
  }
  return true;
}

// The stored prices with the id's entry replaced by `price` (or removed), rewritten member by
// member from the stored text: the entries of other models stay exactly as they were written,
// readable or not (1e999, a negative price), so one damaged entry never costs the user the rest.
// A stored text that cannot be split into entries at all, or cannot be read from the database,
// is never written over.
Result<std::string> prices_with(app::Connection& db, const std::string& id, const std::optional<ModelPrice>& price) {
  bool failed = false;
  const auto stored = app::settings_select_text(db, kPricesSetting, &failed);
  if (failed) return fail(ErrorCode::io, "The stored prices could not be read, so nothing was changed.");
  std::vector<std::pair<std::string, std::string>> entries;  // name as JSON, value as written
  if (stored && unicode::trim(*stored) != "null") {
    auto members = json::object_members(*stored);
    if (!members)
      return fail(ErrorCode::invalid, "The stored prices cannot be read (" + members.error() +
                                          "), so they were left as they are and nothing was changed.");
    for (const auto& m : *members)
      if (m.name != id) entries.emplace_back(m.name, std::string(m.value));
  }
  if (price) {
    // In name order among entries kept in name order, as a whole object is written.
    auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first > id; });
    entries.emplace(at, id, json::write(json::to_sorted(price->to_json())));
  }
  std::string out = "{";
  for (const auto& [name, value] : entries) {
    if (out.size() > 1) out += ",";
    out += json::write(json::Value(name)) + ":" + value;
  }
  return out + "}";
}

}  // namespace

std::vector<pricing::PriceRow> usage_prices(app::AppState& state) {
  return state.db.with([&](app::Connection& db) {
    const auto external = pricing::external_list(db, state);
    return pricing::price_list(db, external.get());
  });
}

Result<std::vector<pricing::PriceRow>> usage_set_price(app::AppState& state, const std::string& model,
                                                       std::optional<double> input, std::optional<double> output) {
  return state.db.with([&](app::Connection& db) -> Result<std::vector<pricing::PriceRow>> {
    const auto external = pricing::external_list(db, state);
    const std::int64_t now = now_seconds();
    const std::string id(unicode::trim(model));
    if (id.empty()) return fail(ErrorCode::invalid, kEnterModelId);

    // The id's own price is the one just set: the rows are re-priced by it directly.
    std::optional<ModelPrice> user;
    if (input || output) {
      user = ModelPrice{input.value_or(0.0), output.value_or(0.0), now};
      if (!valid_price(user->input) || !valid_price(user->output))
        return fail(ErrorCode::invalid, kPricesMustBeNumbers);
    }
    auto written = prices_with(db, id, user);
    if (!written) return std::move(written).take_error();
    if (auto st = app::settings_upsert_text(db, kPricesSetting, *written); !st) return std::move(st).take_error();
    const auto list = pricing::list_price(db, id, external.get());

    std::vector<UsageRow> rows;
    try {
      SQLite::Statement st(db, std::string("SELECT ") + kColumns + " FROM usage WHERE model = ?1");
      st.bind(1, id);
      auto read = query(st);
      if (!read) return std::move(read).take_error();
      rows = std::move(*read);
    } catch (const std::exception& e) { return app::db_failure(e.what()); }
    for (auto& row : rows) {
      if (!reprice_row(row, user, list)) continue;
      if (auto st = insert(db, row); !st) return std::move(st).take_error();
    }
    return pricing::price_list(db, external.get());
  });
}

Result<std::vector<pricing::PriceRow>> usage_set_lookup(app::AppState& state, bool enabled) {
  auto table = state.db.with([&](app::Connection& db) -> Result<std::vector<pricing::PriceRow>> {
    if (auto st = app::settings_upsert(db, pricing::kLookupSetting, json::Value(enabled)); !st)
      return std::move(st).take_error();
    const auto external = pricing::external_list(db, state);
    if (enabled) {
      if (auto n = reprice_unpriced(db, external.get()); !n) return std::move(n).take_error();
    }
    return pricing::price_list(db, external.get());
  });
  if (!table) return table;
  if (enabled && state.db.with([](app::Connection& db) { return has_unpriced(db); })) pricing::refresh_if_stale(state);
  return table;
}

}  // namespace mv::usage
