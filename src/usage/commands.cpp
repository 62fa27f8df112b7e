// The usage and price commands of the front end.

#include "usage/commands.hpp"

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "usage/prices.hpp"
#include "usage/summary.hpp"

namespace mv::usage {

void register_usage_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("usage_summary", usage_summary, state<AppState>());
  table.sync("usage_by_ref", usage_by_ref, state<AppState>(), arg<std::vector<std::string>>("refs"));
  table.sync("usage_prices", usage_prices, state<AppState>());
  table.sync("usage_set_price", usage_set_price, state<AppState>(), arg<std::string>("model"), opt<double>("input"),
             opt<double>("output"));
  table.sync("usage_set_lookup", usage_set_lookup, state<AppState>(), arg<bool>("enabled"));
}

}  // namespace mv::usage
