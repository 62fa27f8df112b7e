/*
 * Turns a finished model call into one priced row of the usage table. A call is built from a model
 * id or handed over ready, stamped with the current second before the database lock is taken, then
 * dated, priced and inserted under that lock. Whether a price refresh is wanted leaves the locked
 * part as a flag, and the refresh is asked for only after the lock is released. Long-running work
 * goes the same way through a callable that holds the application weakly.
 */
#include "usage/recording.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/ids.hpp"
#include "providers/config.hpp"
#include "usage/local_time.hpp"
#include "usage/pricing.hpp"
#include "usage/refresh.hpp"
#include "usage/rows.hpp"

namespace mv::usage {

namespace {

// Prices the row from the call by the recording rules.
void price_new_row(app::Connection& db, const UsageCall& call, const pricing::OrCache* external, UsageRow& row) {
  // This test comes first, so a local call costs 0 even when it carries a reported cost or the
  // user has set a price for its model.
  if (call.local) {
    row.cost = 0.0;
    row.cost_source = CostSource::local;
    return;
  }
  // A NaN, infinite or negative report is passed over and the price rules below get their turn.
  // Negative zero gets through, because it is not below zero, and the next line stores it as plain
  // 0.
  if (call.reported_cost && std::isfinite(*call.reported_cost) && !(*call.reported_cost < 0.0)) {
    row.cost = *call.reported_cost == 0.0 ? 0.0 : *call.reported_cost;
    row.cost_source = CostSource::reported;
    return;
  }
  // The user's prices are read from the database for each call that gets this far, so a changed
  // price applies from the next call on.
  const auto prices = user_prices(db);
  if (auto it = prices.find(call.model); it != prices.end()) {
    row.cost = pricing::user_price_cost(it->second, call.input, call.output);
    row.cost_source = CostSource::computed;
    return;
  }
  if (auto lp = pricing::list_price(db, call.model, external)) {
    row.cost = pricing::list_price_cost(*lp, call.input, call.output, call.cached);
    row.cost_source = pricing::list_cost_source(*lp);
    row.price_as_of = lp->as_of;
    return;
  }
  // An absent cost with this source is what reprice_unpriced later looks for; a stored 0 would
  // read as a free call.
  row.cost.reset();
  row.cost_source = CostSource::unpriced;
}

}  // namespace

StampedCall stamp(UsageCall call) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return {std::move(call), secs.count()};
}

Status record_stamped(app::Connection& db, app::AppState& state, const StampedCall& stamped, bool& want_refresh) {
  want_refresh = false;
  const UsageCall& call = stamped.call;
  if (nothing_to_record(call)) return {};
  // The shared pointer has to outlive price_new_row, which gets only the raw pointer from it.
  const pricing::SharedOrCache external = pricing::external_list(db, state);
  // The zone is looked up here, by the writer: it rereads the zone file.
  const LocalNow at = local_at(stamped.unix_seconds);
  UsageRow row;
  row.id = uuid_v4();
  row.at = at.unix_seconds;
  row.day = day_text(local_day_number(at));
  row.source = call.source;
  row.provider = call.provider;
  row.model = call.model;
  row.input = call.input;
  row.output = call.output;
  row.api_equivalent = call.api_equivalent && !call.local;
  row.ref = call.ref;
  // Keeps the row's rule that cached tokens are part of the input: with input 1200 and cached
  // 1500, the row stores 1200.
  row.cached = std::min(call.cached, call.input);
  price_new_row(db, call, external.get(), row);
  if (Status s = insert(db, row); !s) return s;
  // Reached only after a successful insert, so a refresh is never requested for a row that was not
  // written.
  if (row.cost_source != CostSource::unpriced || call.local) return {};
  if (!pricing::lookup_enabled(db)) return {};
  const auto family = pricing::provider_family(db, call.model);
  want_refresh = family && pricing::external_prefix(family->family).has_value();
  return {};
}

void record(app::AppState& state, UsageCall call) {
  // Returns before the lock is taken; record_stamped tests again for callers that come to it
  // directly.
  if (nothing_to_record(call)) return;
  // Stamped before waiting for the lock, so a long wait cannot move the call to a later second or
  // day.
  const StampedCall stamped = stamp(std::move(call));
  bool want_refresh = false;
  // Not a Status: a failed insert is dropped here, as the header says, not weighed by with().
  state.db.with([&](app::Connection& db) { (void)record_stamped(db, state, stamped, want_refresh); });
  if (want_refresh) pricing::refresh_if_stale(state);
}

void record_model_call(app::AppState& state, std::string_view source, std::string_view model_id, TokenCounts tokens,
                       std::uint64_t cached, std::string_view ref) {
  UsageCall call;
  call.source = std::string(source);
  call.model = std::string(model_id);
  call.ref = std::string(ref);
  call.input = tokens.input;
  call.output = tokens.output;
  call.cached = cached;
  // No split means a local call, and tokens.reported_cost is then left out of the call.
  const auto split = providers::split_model_id(model_id);
  if (!split) {
    call.local = true;
    call.provider = "Ollama";
  } else {
    call.reported_cost = tokens.reported_cost;
    call.provider = split->provider;
    // The provider id set above stays as the label when the setting is absent, cannot be parsed or
    // has no entry with that id.
    if (const auto setting = state.settings_get("providers")) {
      if (auto list = providers::from_setting(*setting)) {
        for (const auto& p : *list) {
          if (p.id == split->provider) {
            call.provider = p.name;
            break;
          }
        }
      }
    }
  }
  record(state, std::move(call));
}

Recorder recorder(const app::AppHandlePtr& app) {
  // Weakly: a recorder lives inside states the handle owns (a live run's usage slot), and a
  // strong hold would keep the whole application alive through them.
  return [weak = std::weak_ptr<app::AppHandle>(app)](UsageCall call) {
    // The locked pointer keeps the handle alive until this one call is recorded, then lets it go.
    auto app = weak.lock();
    if (!app) return;
    if (auto state = app->state<app::AppState>()) record(*state, std::move(call));
  };
}

}  // namespace mv::usage
