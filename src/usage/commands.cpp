// The usage and price commands of the front end.

#include "usage/commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "usage/prices.hpp"
#include "usage/summary.hpp"

namespace mv::usage {

namespace {

// The home page asks for the summary every few seconds: it runs on a blocking worker, so the
// serial command thread never waits for its scan.
app::Later<UsageSummary> usage_summary_cmd(const std::shared_ptr<app::AppState>& state, app::AppHandle& app) {
  return app.runtime().on_blocking([state] { return usage_summary(*state); });
}

}  // namespace

void register_usage_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("usage_summary", usage_summary_cmd, state<AppState>(), app_handle());
  table.sync("usage_by_ref", usage_by_ref, state<AppState>(), arg<std::vector<std::string>>("refs"));
  table.sync("usage_prices", usage_prices, state<AppState>());
  table.sync("usage_set_price", usage_set_price, state<AppState>(), arg<std::string>("model"), opt<double>("input"),
             opt<double>("output"));
  table.sync("usage_set_lookup", usage_set_lookup, state<AppState>(), arg<bool>("enabled"));
}

}  // namespace mv::usage
