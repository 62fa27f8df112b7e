#include "usage/prices.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/unicode.hpp"
#include "usage/refresh.hpp"
#include "usage/rows.hpp"

namespace mv::usage {

namespace {

constexpr const char* kPricesSetting = "usage_prices";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

    // The stored object, member by member: entries of other models stay exactly as they are,
    // readable or not, so one damaged entry never costs the user the rest.
    json::Value stored = json::Value::object();
    if (auto current = app::settings_select(db, kPricesSetting); current && current->is_object())
      stored = std::move(*current);
    // The id's own price is the one just set: the rows are re-priced by it directly.
    std::optional<ModelPrice> user;
    if (input || output) {
      user = ModelPrice{input.value_or(0.0), output.value_or(0.0), now};
      if (!valid_price(user->input) || !valid_price(user->output)) return fail(ErrorCode::invalid, kPricesMustBeNumbers);
      stored[id] = json::to_sorted(user->to_json());
    } else {
      stored.erase(id);
    }
    if (auto st = app::settings_upsert(db, kPricesSetting, stored); !st) return std::move(st).take_error();
    const auto list = pricing::list_price(db, id, external.get());

    std::vector<UsageRow> rows;
    try {
      SQLite::Statement st(db, std::string("SELECT ") + kColumns + " FROM usage WHERE model = ?1");
      st.bind(1, id);
      auto read = query(st);
      if (!read) return std::move(read).take_error();
      rows = std::move(*read);
    } catch (const std::exception& e) {
      return app::db_failure(e.what());
    }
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
  if (enabled && state.db.with([](app::Connection& db) { return has_unpriced(db); }))
    pricing::refresh_if_stale(state);
  return table;
}

}  // namespace mv::usage
