#pragma once
// Keeping the external price list current, and pricing the usage rows recorded without a price.
//
// refresh_if_stale starts at most one background download of the router's public model list
// when the stored list is missing or a day old, and not within an hour of a failed attempt. The
// task writes the cache file, publishes the new shared list and re-prices the unpriced rows on a
// database connection of its own. It reports nothing.
//
// What the setup hook does with these, holding the database lock:
//   auto list = pricing::external_list(db, state.data_dir);   // honours the switch
//   (void)usage::reprice_unpriced(db, list.get());
//   bool ask = pricing::lookup_enabled(db) && usage::has_unpriced(db);
// and then, after releasing the lock, when `ask`: pricing::refresh_if_stale(state).
// The refresh's state (its options, whether a task runs, the last failure) is a module state of
// the application state. The composition root registers the options (a RefreshOptions with the
// run time's spawn) in the application handle's registry; the setup hook hands them to the
// state with configure_refresh before the first refresh can start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/database.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "usage/external_prices.hpp"

namespace mv::app {
class AppState;
}

namespace mv::usage::pricing {

// The router's public API; the list is GET {base}/api/v1/models.
inline constexpr std::string_view kRouterBaseUrl = "https://openrouter.ai";
inline constexpr std::string_view kModelsPath = "/api/v1/models";

// A fetched list is refreshed after a day; a failed fetch is tried again after an hour.
inline constexpr std::int64_t kStaleAfterSeconds = 86'400;
inline constexpr std::int64_t kRetryAfterFailureSeconds = 3'600;

// Where and when the router's list is fetched.
struct RefreshOptions {
  // Where the list is fetched from (tests point it at a stand-in).
  std::string base_url = std::string(kRouterBaseUrl);
  // UTC Unix seconds; empty: the system clock.
  std::function<std::int64_t()> clock;
  // Runs the task on the asynchronous run time; empty: a thread of its own.
  std::function<void(std::function<void()>)> spawn;
};

// Sets the state's options (call before any refresh can start).
void configure_refresh(app::AppState& state, RefreshOptions options);

// Starts the background refresh when it is due (see above) and returns at once. Takes no
// database lock (callers release theirs first); reads only the cache through load_cache on the
// caller's thread. Uses the state's data folder and shared HTTP client; does nothing without a
// client. Does not read the look-up switch: its callers do.
void refresh_if_stale(app::AppState& state);

// One element of the router's `data` array as a model, or nullopt when it is skipped (no string
// id, or a prompt or completion price that is missing, unparsable, negative or not finite).
std::optional<OrModel> parse_or_model(const json::Ordered& element);

// The refresh's state: a task is running; when the last attempt failed (0: none has).
bool refresh_running(app::AppState& state);
std::int64_t last_failed_refresh_at(app::AppState& state);

}  // namespace mv::usage::pricing

namespace mv::usage {

// Re-prices the rows still marked `unpriced` with the user's prices and the list prices
// (`external`: the external list, or nullptr), writing each back in place. Returns the number
// of rows rewritten; a row whose model still has no price stays as it is and is not counted.
// Stops at the first database failure ("Database error: ..."). The caller holds the lock.
Result<std::uint64_t> reprice_unpriced(app::Connection& db, const pricing::OrCache* external);

// True when some unpriced row's model belongs to a family the external list covers; false also
// when the query fails. The caller holds the lock.
bool has_unpriced(app::Connection& db);

}  // namespace mv::usage
