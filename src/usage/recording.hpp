#pragma once
// Usage recording: every finished model call becomes one row of the `usage` table, priced at the
// moment it is recorded.
//
// What callers use:
//
//   // A finished call whose model id is known (shipping drafts, the lab's probe, a flow step,
//   // and the streaming chat's wrapper when the final event carries token counts):
//   usage::record_model_call(state, "chat", "anthropic::claude-sonnet-4-5",
//                            {.reported_cost = std::nullopt, .input = 1200, .output = 300},
//                            /*cached=*/200, /*ref=*/cancel_key);
//
//   // Long-running work (the flow host) holds a recorder for its whole life (an agent run hands
//   // its rows to its store instead: stamp and record_stamped below):
//   usage::Recorder rec = usage::recorder(app_handle);
//   rec(usage::UsageCall{...});
//
// Recording never fails and never reports: a call with no tokens and no reported cost leaves no
// row, and a failed write is dropped. It takes the database lock itself, so never call it while
// holding that lock. It may be called from any thread. When the call stays unpriced and its
// model belongs to a family the external price list covers, it asks for a price refresh after
// releasing the lock (refresh.hpp).
//
// Cost, first rule that applies: a local call costs 0 (`local`); a reported cost that is finite
// and not below zero (`reported`); the user's own price for the whole model id, cached tokens at
// the full input price (`computed`); a list price, cached tokens at its cache-read price
// (`listed` / `openrouter`, with the list's date in price_as_of); else no cost (`unpriced`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/database.hpp"
#include "app/states.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::usage {

// One finished call, as a caller hands it over.
struct UsageCall {
  std::optional<double> reported_cost;  // US dollars, as the provider reported it
  std::string source;                   // "agent", "ship", "lab", "chat", "flow", ...
  std::string provider;                 // the provider label shown to the user
  std::string model;                    // the model id as the call used it
  std::string ref;                      // the caller's reference (run id, ...); may be empty
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;     // prompt tokens served from the provider's cache; 0 when unknown
  bool local = false;           // the call went to the local runtime
  bool api_equivalent = false;  // the cost is what API prices would charge, not money spent
};

// A call with no tokens and no reported cost: nothing to record, and no row is written for it.
inline bool nothing_to_record(const UsageCall& call) {
  return call.input == 0 && call.output == 0 && !call.reported_cost;
}

// Records one call (see above).
void record(app::AppState& state, UsageCall call);

// The same recording in two parts, for a writer that puts the row among writes of its own under
// the database lock it holds (an agent run's store): stamp() takes the moment of the call (UTC
// seconds) on the caller's thread; record_stamped() finds its local day, prices and inserts the
// row under the lock, giving the insert's failure (io, the statement undone) and whether a price
// refresh is to be asked for once the lock is let go (pricing::refresh_if_stale). A call with
// nothing to record writes no row and succeeds. Any thread; record_stamped under the lock only.
struct StampedCall {
  UsageCall call;
  std::int64_t unix_seconds = 0;
};
StampedCall stamp(UsageCall call);
Status record_stamped(app::Connection& db, app::AppState& state, const StampedCall& stamped, bool& want_refresh);

// The token counts of a finished call.
struct TokenCounts {
  std::optional<double> reported_cost;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Records a call by its model id: a bare id (or one with nothing before or after its first "::")
// is a local call labelled "Ollama"; otherwise the label is the configured provider's name, or
// the provider id when no provider has that id. A local call's reported cost is dropped;
// api_equivalent is false.
void record_model_call(app::AppState& state, std::string_view source, std::string_view model_id, TokenCounts tokens,
                       std::uint64_t cached, std::string_view ref);

// A callable for long-running work: each call looks up the application's AppState through the
// handle and records the call (nothing when no AppState is registered, or once the handle is
// gone: the handle is held weakly). Any thread, any number of times.
using Recorder = std::function<void(UsageCall)>;
Recorder recorder(const app::AppHandlePtr& app);

}  // namespace mv::usage
