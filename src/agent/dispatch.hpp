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

// Whether the access mode asks before this built-in tool.
bool needs_approval(runs::AccessMode access, std::string_view tool);
// The text shown with an approval question; empty for tools without one.
std::string approval_preview(const std::filesystem::path& root, std::string_view tool, const json::Value& args);

// The file's state before a write of `path_arg` below root; fails with the sentence the model
// gets for a path outside the project. Used around every write.
Result<WriteSnapshot> snapshot_before_write(const std::filesystem::path& root, std::string_view path_arg);
// Hands the checkpoint to the run's store before the write, unless the run has one for the file.
bool checkpoint_before_write(runs::LiveRun& run, const WriteSnapshot& snapshot, const std::string& rel);
void drop_pre_write_checkpoint(runs::LiveRun& run, const std::filesystem::path& abs);

// The character budget of the web tool for a known context window.
std::size_t fetch_budget(std::optional<std::uint64_t> window);

}  // namespace mv::agent
