/*
 * Binds two command names to the approval queue: one lists what waits, the other answers an entry
 * by its queue id.
 */
#include "runs/commands.hpp"

#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "runs/approvals.hpp"

namespace mv::runs {

namespace {

std::vector<PendingApproval> approvals_list(LiveRuns& runs, FlowDecisions& decisions) {
  return pending_list(runs, decisions);
}

Status approvals_resolve(LiveRuns& runs, FlowDecisions& decisions, const std::string& id, bool allow) {
  // The queue is built afresh for each answer, so an id answered since the page listed it is
  // refused as not found.
  return resolve(pending_list(runs, decisions), id, allow, runs, decisions);
}

}  // namespace

void register_runs_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.sync("approvals_list", approvals_list, state<LiveRuns>("runs"), state<FlowDecisions>("decisions"));
  table.sync("approvals_resolve", approvals_resolve, state<LiveRuns>("runs"), state<FlowDecisions>("decisions"),
             arg<std::string>("id"), arg<bool>("allow"));
}

}  // namespace mv::runs
