#pragma once
// The dispatcher of the built-in agent's tool calls: the offered check, the approval the access
// mode asks for (with its preview), the tool body, and the bookkeeping around a file write
// (checkpoint before, checkpoint and file_changed after, or the checkpoint taken back).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checkpoints.hpp"
#include "agent/runner.hpp"
#include "base/json.hpp"

namespace mv::agent {

// A tool call's result as the model sees it: `text` is its answer ("Error: ..." when !ok);
// `stopped` when the run's stop token ended it.
struct ToolOutcome {
  bool stopped = false;
  bool ok = false;
  std::string text;
};

// Runs one call on the run's thread: a tool not offered, a refused approval or a failed body
// becomes an "Error: ..." outcome, never a throw.
ToolOutcome dispatch_tool(RunContext& ctx, const std::vector<std::string>& offered, const CallRequest& call);

// The character budget of the web tool for a known context window.
std::size_t fetch_budget(std::optional<std::uint64_t> window);

}  // namespace mv::agent
