#pragma once
// The usage and price commands of the front end.

namespace mv::app {
class CommandTable;
}

namespace mv::usage {

// usage_summary, usage_by_ref, usage_prices, usage_set_price, usage_set_lookup.
void register_usage_commands(app::CommandTable& table);

}  // namespace mv::usage
