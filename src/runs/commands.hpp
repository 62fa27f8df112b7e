#pragma once
// The commands of this module: approvals_list, approvals_resolve.

namespace mv::app {
class CommandTable;
}

namespace mv::runs {

// Adds approvals_list and approvals_resolve (states LiveRuns, FlowDecisions) to the table.
void register_runs_commands(app::CommandTable& table);

}  // namespace mv::runs
