#pragma once
// The price commands: the price table, the user's own price of one model (with re-pricing of
// that model's rows), and the switch of the external price list. Each holds the database lock
// for all of its work and answers the whole table.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "usage/pricing.hpp"

namespace mv::app {
class AppState;
}

namespace mv::usage {

// The sentences of a price the user typed that is refused (ErrorCode::invalid).
inline constexpr const char* kEnterModelId = "Enter a model id.";
inline constexpr const char* kPricesMustBeNumbers =
    "Prices must be numbers of zero or more (US dollars per million tokens).";

// `usage_prices`: the table, with the external list unless the switch is off. Never fails.
std::vector<pricing::PriceRow> usage_prices(app::AppState& state);

// `usage_set_price`: sets (either price given; a missing one counts as 0) or clears (neither
// given) the user's price of the trimmed model id, then re-prices that model's rows that are not
// `local` or `reported`. Other entries of the stored prices are kept exactly as stored, even one
// that cannot be read.
Result<std::vector<pricing::PriceRow>> usage_set_price(app::AppState& state, const std::string& model,
                                                       std::optional<double> input, std::optional<double> output);

// `usage_set_lookup`: stores the switch; when switched on, re-prices the unpriced rows and, after
// releasing the lock, asks for a refresh when some unpriced model could be priced by the list.
Result<std::vector<pricing::PriceRow>> usage_set_lookup(app::AppState& state, bool enabled);

}  // namespace mv::usage
